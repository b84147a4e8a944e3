// libFuzzer target for what a user hands the tools: the board options as rtdprobe-sim and
// rtdprobe-emu take them, replay files and scenarios, and for what a serial line hands
// rtdprobe-monitor: the board's reports (and the judge of expectations on them), and for what a
// debugger hands rtdprobe-emu: GDB's packets. The first byte picks the parser ('0' options, '1'
// replay, '2' scenario, '3' reports, '4' GDB packets; any byte counts from '0' modulo 5); the input
// is what follows the first line, for the options one argument a line. The parsers refuse bad input
// with OptionError (or CLI11's ParseError); any other exception, a crash, a hang, a sanitizer
// report or a broken check of the report reader is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "scenario.h"
#include "cli.h"
#include "expect.h"
#include "gdb_remote.h"
#include "report.h"

namespace {

void parse_options(const std::string &text) {
    std::vector<std::string> args{"rtdprobe-sim"};
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    CLI::App app{"fuzz", "rtdprobe-sim"};
    run::RawOptions raw;
    run::add_board_options(app, raw);
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError &) {
        return;
    }
    // The files' contents are fuzzed on their own; the paths would only reach the file system.
    raw.replay.reset();
    raw.scenario.reset();
    run::finish(raw);
}

void parse_scenario(const std::string &text) {
    const run::Scenario scenario = run::parse_scenario(text, "fuzz.scn");
    board::BoardOptions options;
    scenario.add_to(options);
    run::order_faults(options.faults);
}

// The line a form of the profile prints with the values the reader took from a line.
std::string reprinted(const char *pattern, const report::Line &l) {
    std::string out;
    for (const char *p = pattern; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        char field[32] = "";
        switch (*++p) {
        case 'R':
            out += l.ohm;
            break;
        case 'T':
            out += l.degc;
            break;
        case 'V':
            out += l.volt;
            break;
        case 'D':
            std::snprintf(field, sizeof field, "%+4.0f", static_cast<double>(l.sample));
            break;
        case 'H':
            std::snprintf(field, sizeof field, "%4x", static_cast<unsigned>(l.sample));
            break;
        }
        out += field;
    }
    return out;
}

// A report line as the reader hands it on and reads it: bounded and without its line end,
// its values inside it, the printed ones numbers, and a channel it judges has a window. A
// report or error line it accepts is exactly what one of its channel's forms prints with the
// values it took: no other text reads as a report.
void read_line(std::string_view text, bool ended) {
    if (text.empty() || text.size() > report::LineSplitter::kMaxLine ||
        text.find_first_of("\n\r") != std::string_view::npos)
        std::abort();
    const report::Line line = ended ? report::parse_line(text) : report::parse_unended(text);
    auto inside = [text](std::string_view v) {
        return v.empty() ||
               (v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size());
    };
    if (!inside(line.sample_hex))
        std::abort();
    for (std::string_view printed : {line.ohm, line.degc, line.volt})
        if (!inside(printed) || (!printed.empty() && !std::isfinite(report::number(printed))))
            std::abort();
    const report::Window window = report::window_of(line.channel);
    if (!report::main_value(line).empty() && !(window.low < window.high))
        std::abort();
    if ((line.kind == report::Kind::Report || line.kind == report::Kind::Error) &&
        line.channel != report::kNoChannel) {
        const profile::Mode &m = report::mode_of(line.channel);
        bool found = false;
        for (const auto &f : line.kind == report::Kind::Report ? m.reports : m.errors)
            found = found || reprinted(f.pattern, line) == text;
        if (!found)
            std::abort();
    }
}

void judge(const std::string &text);

// The serial bytes cut into lines at once and in pieces of 1 to 64 bytes that the text itself
// sets: a line is the same however the bytes arrive.
void read_reports(const std::string &text) {
    using Lines = std::vector<std::pair<std::string, bool>>;
    auto into = [](Lines &lines) {
        return [&lines](std::string_view t, bool ended) {
            read_line(t, ended);
            lines.emplace_back(t, ended);
        };
    };
    Lines whole, pieces;
    report::LineSplitter at_once(into(whole));
    at_once.feed(text);
    at_once.finish();
    report::LineSplitter in_pieces(into(pieces));
    for (size_t at = 0, k = 0; at < text.size(); ++k) {
        const size_t n = 1 + static_cast<unsigned char>(text[k % text.size()]) % 64;
        in_pieces.feed(std::string_view(text).substr(at, n));
        at += n;
    }
    in_pieces.finish();
    if (whole != pieces)
        std::abort();
    judge(text);
}

// The judge of expectations on the same bytes, a millisecond apart: a text is met, or fails
// one not to be seen, exactly when the bytes hold it, and at the end every expectation has its
// verdict.
void judge(const std::string &text) {
    std::vector<expect::Expectation> list(4);
    list[0].kind = expect::Kind::Serial;
    list[0].text = "POWER ON";
    list[1].kind = expect::Kind::NoSerial;
    list[1].text = " Ohm\t";
    list[2].kind = expect::Kind::Report;
    list[2].channel = report::channel_named("pt100");
    list[2].min = 20;
    list[2].max = 30;
    list[3].kind = expect::Kind::Verdict;
    list[3].channel = report::channel_named("supply");
    for (expect::Expectation &e : list) {
        e.until_end = true; // judged over the whole text, as --expect-text and --fail-text
        e.to = chip::kNever - 1;
    }
    expect::Judge judge(list);
    for (size_t i = 0; i < text.size(); ++i)
        judge.on_byte(text[i], i * chip::kMs);
    judge.finish(text.size() * chip::kMs, "the end");
    if (!judge.all_decided() ||
        (judge.results()[0].state == expect::State::Met) !=
            (text.find("POWER ON") != std::string::npos) ||
        (judge.results()[1].state == expect::State::Failed) !=
            (text.find(" Ohm\t") != std::string::npos))
        std::abort();
}

// The bytes as a debugger's connection delivers them: every packet handed on is bounded by the
// size the server announces, and its payload goes through the decoding the commands use.
void read_packets(const std::string &bytes) {
    gdb::PacketReader reader;
    size_t since_start = 0;
    for (char c : bytes) {
        since_start = c == '$' ? 0 : since_start + 1;
        const gdb::PacketReader::Event e = reader.feed(c);
        if (e == gdb::PacketReader::Event::Overlong && since_start <= gdb::kPacketSize)
            std::abort();
        if (e != gdb::PacketReader::Event::Packet)
            continue;
        const std::string &payload = reader.packet();
        if (payload.size() > gdb::kPacketSize)
            std::abort();
        std::string decoded;
        if (gdb::unescape(payload, decoded) && decoded.size() > payload.size())
            std::abort();
        if (gdb::from_hex(payload, decoded) && decoded.size() * 2 != payload.size())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    const size_t newline = text.find('\n');
    const int parser = static_cast<uint8_t>(data[0] - '0') % 5;
    text.erase(0, newline == std::string::npos ? 1 : newline + 1);
    try {
        if (parser == 0)
            parse_options(text);
        else if (parser == 1)
            run::parse_replay(text, "fuzz.replay");
        else if (parser == 2)
            parse_scenario(text);
        else if (parser == 3)
            read_reports(text);
        else
            read_packets(text);
    } catch (const run::OptionError &) {
    }
    return 0;
}
