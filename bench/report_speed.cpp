// Records per second the report reader sustains: the serial text of a file (or, without one,
// of 50 cycles of the simulated board with noise) is cut into lines and parsed over and over
// for about a second, then also turned into CSV and JSON records as rtdprobe-monitor writes
// them. Then rtdprobe-monitor itself, as a program, reads that text repeated to about a
// million records, once with no output and once each with --csv, --jsonl and both. A board
// sends about 35 lines a cycle; 115200 baud carries at most about 155 lines of this text a
// second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
        bd->terminal.set_keep(true);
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

struct Timing {
    double wall = 0, cpu = 0; // seconds; cpu: user and system, which a busy machine spares
};

// The monitor run with `args`, its output to /dev/null.
Timing monitor_run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(RTDPROBE_MONITOR));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout); // not printed twice by the child
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seconds = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "report_speed: rtdprobe-monitor failed\n");
        std::exit(1);
    }
    return t;
}

// The best of three runs.
Timing monitor_best(const std::vector<std::string> &args) {
    Timing best{1e9, 1e9};
    for (int i = 0; i < 3; ++i) {
        const Timing t = monitor_run(args);
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    }
    return best;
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
    monitor::StampText stamps;
    monitor::Record r;
    std::string out;
    auto with_records = [&](const std::string &t) {
        uint64_t n = 0;
        report::LineSplitter s([&](std::string_view line, bool ended) {
            r.line = ended ? report::parse_line(line) : report::parse_unended(line);
            r.text = line;
            r.time.assign(stamps.of(monitor::now_ms()));
            out.clear();
            monitor::append_csv(out, r);
            monitor::append_json(out, r);
            sink += out.size();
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
    // The program: about a million records.
    const uint64_t copies = std::max<uint64_t>(1, 1000000 / std::max<uint64_t>(lines, 1));
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("report_speed-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string input = (dir / "serial.txt").string();
    {
        std::ofstream f(input, std::ios::binary);
        for (uint64_t i = 0; i < copies; ++i)
            f << text;
    }
    const uint64_t records = lines * copies;
    const std::string csv = (dir / "r.csv").string(), jsonl = (dir / "r.jsonl").string();
    struct Mode {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<Mode> modes = {
        {"", {input}},
        {" --csv", {"--csv", csv, input}},
        {" --jsonl", {"--jsonl", jsonl, input}},
        {" --csv --jsonl", {"--csv", csv, "--jsonl", jsonl, input}},
    };
    for (const Mode &m : modes) {
        const Timing t = monitor_best(m.args);
        fs::remove(csv);
        fs::remove(jsonl);
        std::printf("monitor%-15s %.0f records per second, %.0f a CPU second (%llu records, "
                    "best of 3)\n",
                    m.name, static_cast<double>(records) / t.wall,
                    static_cast<double>(records) / t.cpu, static_cast<unsigned long long>(records));
    }
    fs::remove_all(dir);
    return sink == 0;
}
