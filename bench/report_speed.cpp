// Records per second the report reader sustains: the serial text of a file (or, without one,
// of 50 cycles of the simulated board with noise) is cut into lines and parsed over and over
// for about a second, then also turned into CSV and JSON records as rtdprobe-monitor writes
// them. A board sends about 35 lines a cycle; 115200 baud carries at most about 155 lines of
// this text a second.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "child_run.h"
#include "records.h"
#include "report.h"
#include "run.h"

namespace {

std::string simulated_text(uint64_t cycles) {
    auto noisy_run = [cycles](int out) {
        board::BoardOptions options;
        options.conditions.noise_lsb = 2;
        board::Board *bd = new board::Board(options);
        bd->terminal.keep = true;
        run::RunLength length;
        length.cycles = cycles;
        run::run_firmware(*bd, length, [out, bd] {
            bench::write_all(out, bd->terminal.text());
            _exit(0);
        });
    };
    return bench::run_in_child(noisy_run).bytes;
}

// Runs `pass` until a second has gone by; returns lines per second.
template <typename Pass> double rate(const std::string &text, Pass pass) {
    using clock = std::chrono::steady_clock;
    uint64_t lines = 0;
    const auto start = clock::now();
    double seconds = 0;
    while (seconds < 1.0) {
        lines += pass(text);
        seconds = std::chrono::duration<double>(clock::now() - start).count();
    }
    return static_cast<double>(lines) / seconds;
}

} // namespace

int main(int argc, char **argv) {
    std::string text;
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "report_speed: cannot read %s\n", argv[1]);
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        text = simulated_text(50);
    }
    uint64_t sink = 0;
    auto parse_only = [&sink](const std::string &t) {
        uint64_t n = 0;
        report::LineSplitter s([&](std::string_view line, bool ended) {
            report::Line l = ended ? report::parse_line(line) : report::parse_unended(line);
            sink += static_cast<uint64_t>(l.kind) + l.sample_hex.size();
            ++n;
        });
        s.feed(t);
        s.finish();
        return n;
    };
    auto with_records = [&sink](const std::string &t) {
        uint64_t n = 0;
        report::LineSplitter s([&](std::string_view line, bool ended) {
            monitor::Record r;
            r.line = ended ? report::parse_line(line) : report::parse_unended(line);
            r.text = line;
            r.time = monitor::now_iso8601();
            sink += monitor::csv_line(r).size() + monitor::json_line(r).size();
            ++n;
        });
        s.feed(t);
        s.finish();
        return n;
    };
    const uint64_t lines = parse_only(text);
    const double parsed = rate(text, parse_only);
    const double recorded = rate(text, with_records);
    const double bytes_per_line = static_cast<double>(text.size()) / static_cast<double>(lines);
    std::printf("input        %zu bytes, %llu lines (%s)\n", text.size(),
                static_cast<unsigned long long>(lines),
                argc > 1 ? argv[1] : "50 simulated cycles, noise 2 LSB");
    std::printf("parse        %.0f records per second (%.1f MB/s)\n", parsed,
                parsed * bytes_per_line / 1e6);
    std::printf("records      %.0f records per second with CSV and JSON lines built\n", recorded);
    // 115200 baud, 10 bits a character.
    std::printf("line speed   %.0f records per second at most at 115200 baud; the reader keeps up "
                "with %.0f times that\n",
                11520.0 / bytes_per_line, parsed / (11520.0 / bytes_per_line));
    return sink == 0;
}
