/*
 * Turns option texts and replay files into the specs the board runs from. Faults and typed input
 * share parse_seconds for their times, and read_replay_file hands the whole file to parse_replay.
 * Malformed text ends in an OptionError that quotes it, so a caller gets either a complete result
 * or an exception.
 */
#include "board/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace board {

namespace {

struct NamedFault {
    const char *name;
    FaultKind kind;
};
// The names accepted by parse_fault, whose error message repeats them by hand and must be kept in
// step. A kind without an entry here gets "?" from fault_name.
constexpr NamedFault kFaults[] = {
    {"open", FaultKind::SensorOpen},        {"short", FaultKind::SensorShorted},
    {"supply-low", FaultKind::SupplyLow},   {"supply-high", FaultKind::SupplyHigh},
    {"absent", FaultKind::ConverterAbsent}, {"spi-error", FaultKind::SpiError},
};

} // namespace

const char *fault_name(FaultKind kind) {
    for (const auto &f : kFaults)
        if (f.kind == kind)
            return f.name;
    return "?";
}

Time parse_seconds(const std::string &text, const std::string &what) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    double s = std::strtod(begin, &end);
    // Empty text needs its own test, because strtod then stops where it began and the end check
    // would pass. NaN needs isfinite, since it compares false with both limits. The upper limit
    // also keeps the product with 1e9 well inside 64 bits.
    if (text.empty() || end != begin + text.size() || errno != 0 || !std::isfinite(s) || s < 0 ||
        s > 1.0e7)
        throw OptionError(what + ": '" + text + "' is not a number of seconds from 0 to 1e7");
    // Time counts nanoseconds: "0.0015" becomes 1500000.
    return static_cast<Time>(std::llround(s * 1e9));
}

FaultSpec parse_fault(const std::string &text) {
    std::string name = text, when;
    // The name is cut off at the '@' before any dash is looked for, because names such as
    // supply-low hold a dash themselves. "supply-low@1-2.5" starts at 1 s and ends at 2.5 s;
    // "open@3" starts at 3 s with has_end left unset.
    auto at = text.find('@');
    if (at != std::string::npos) {
        name = text.substr(0, at);
        when = text.substr(at + 1);
    }
    FaultSpec parsed{FaultKind::SensorOpen};
    bool known = false;
    for (const auto &f : kFaults)
        if (name == f.name) {
            parsed.kind = f.kind;
            known = true;
        }
    if (!known)
        throw OptionError("fault '" + text +
                          "': unknown name (open, short, supply-low, supply-high, absent, "
                          "spi-error)");
    if (at != std::string::npos) {
        auto dash = when.find('-');
        std::string what = "fault '" + text + "'";
        parsed.start = parse_seconds(when.substr(0, dash), what);
        if (dash != std::string::npos) {
            parsed.end = parse_seconds(when.substr(dash + 1), what);
            parsed.has_end = true;
            if (parsed.end <= parsed.start)
                throw OptionError(what + ": the end must come after the start");
        }
    }
    return parsed;
}

InputSpec parse_input(const std::string &text) {
    // The last '@' separates the time, so the text may contain others: "a@b@2" types "a@b" at 2 s.
    auto at = text.rfind('@');
    if (at == std::string::npos)
        throw OptionError("input '" + text + "': expected TEXT@SECONDS");
    InputSpec parsed;
    parsed.at = parse_seconds(text.substr(at + 1), "input '" + text + "'");
    const std::string raw = text.substr(0, at);
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            parsed.text.push_back(c);
            continue;
        }
        // Steps onto the character after the backslash; the check must come before raw[i] is read.
        if (++i >= raw.size())
            throw OptionError("input '" + text + "': a lone backslash at the end");
        switch (raw[i]) {
        case 'n':
            parsed.text.push_back('\n');
            break;
        case 'r':
            parsed.text.push_back('\r');
            break;
        case 't':
            parsed.text.push_back('\t');
            break;
        case '\\':
            parsed.text.push_back('\\');
            break;
        case 'x': {
            // At the end of the text substr gives fewer than two characters, which the size check
            // below catches.
            std::string hex = raw.substr(i + 1, 2);
            char *end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() != 2 || end != hex.c_str() + 2)
                throw OptionError("input '" + text + "': \\x needs two hex digits");
            parsed.text.push_back(static_cast<char>(v));
            // Skips the two digits, and the loop's own step then leaves the second one: "\x41B"
            // gives 'A' and then 'B'.
            i += 2;
            break;
        }
        default:
            throw OptionError("input '" + text + "': unknown escape \\" + std::string(1, raw[i]));
        }
    }
    if (parsed.text.empty())
        throw OptionError("input '" + text + "': no characters to send");
    return parsed;
}

std::vector<ReplayResult> parse_replay(const std::string &contents, const std::string &name) {
    std::vector<ReplayResult> results;
    std::istringstream in(contents);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and '#' lines are skipped, so the number in an error is the line's
        // place in the file.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream fields(line);
        std::string mode_text, hex_text, extra;
        fields >> mode_text >> hex_text;
        // Throws on every call, so the checks below can rely on the ones before them.
        auto fail = [&](const std::string &why) {
            throw OptionError(name + ":" + std::to_string(number) + ": " + why + ": '" + line +
                              "'");
        };
        if (hex_text.empty() || (fields >> extra))
            fail("expected MODE HEX");
        // The length is tested first, so that text such as "12" is refused instead of being read
        // as mode 1.
        if (mode_text.size() != 1 || mode_text[0] < '1' || mode_text[0] > '7')
            fail("mode must be 1 to 7");
        if (hex_text.size() > 4 ||
            hex_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail("result must be 1 to 4 hex digits");
        // Four hex digits at most have been let through, so the value fits 16 bits: "2 7FFF" gives
        // mode 2 and 0x7FFF.
        results.push_back(ReplayResult{mode_text[0] - '0',
                                       static_cast<uint16_t>(std::stoul(hex_text, nullptr, 16))});
    }
    return results;
}

std::vector<ReplayResult> read_replay_file(const std::string &path) {
    // Binary mode passes line ends through unchanged; parse_replay drops the '\r' itself.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw OptionError("replay file '" + path + "': cannot be read");
    std::ostringstream contents;
    contents << in.rdbuf();
    return parse_replay(contents.str(), path);
}

} // namespace board
