// libFuzzer target for what a user hands the tools: the board options as rtdprobe-sim and
// rtdprobe-emu take them, replay files and scenarios. The first byte picks the parser (its
// value modulo 3: options, replay, scenario); the input is what follows the first line, for the
// options one argument a line. The parsers refuse bad input with OptionError (or CLI11's
// ParseError); any other exception, a crash, a hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/options.h"
#include "board/scenario.h"
#include "cli.h"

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
    sim::RawOptions raw;
    sim::add_board_options(app, raw);
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError &) {
        return;
    }
    // The files' contents are fuzzed on their own; the paths would only reach the file system.
    raw.replay.reset();
    raw.scenario.reset();
    sim::finish(raw);
}

void parse_scenario(const std::string &text) {
    const board::Scenario scenario = board::parse_scenario(text, "fuzz.scn");
    board::BoardOptions options;
    scenario.add_to(options);
    board::order_faults(options.faults);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    const size_t newline = text.find('\n');
    const int parser = data[0] % 3;
    text.erase(0, newline == std::string::npos ? 1 : newline + 1);
    try {
        if (parser == 0)
            parse_options(text);
        else if (parser == 1)
            board::parse_replay(text, "fuzz.replay");
        else
            parse_scenario(text);
    } catch (const board::OptionError &) {
    }
    return 0;
}
