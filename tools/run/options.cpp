/*
 * Turns typed text into checked board settings: numbers first, then faults, inputs and replay
 * results built from them. The two number parsers report failure by returning false and the escape
 * decoder by returning a reason, so that their callers can word an OptionError naming the whole
 * option or line. Fault texts are parsed one at a time, with no knowledge of each other; conflicts
 * between them are found only when the complete list is put in order.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "input_file.h"
#include "profile.h"

namespace run {

namespace {

struct NamedFault {
    const char *name;
    board::FaultKind kind;
};
// This one table serves parsing, naming and the list in the error message, whose order is the
// order here. SpiFrame has no entry, since its text carries a frame number or a byte and is parsed
// separately; fault_name adds its name by hand.
constexpr NamedFault kFaults[] = {
    {"open", board::FaultKind::SensorOpen},          {"short", board::FaultKind::SensorShorted},
    {"supply-low", board::FaultKind::SupplyLow},     {"supply-high", board::FaultKind::SupplyHigh},
    {"absent", board::FaultKind::ConverterAbsent},   {"spi-error", board::FaultKind::SpiError},
    {"pll-no-lock", board::FaultKind::PllNoLock},    {"usart-no-ack", board::FaultKind::UsartNoAck},
    {"line-framing", board::FaultKind::LineFraming}, {"line-noise", board::FaultKind::LineNoise},
    {"line-overrun", board::FaultKind::LineOverrun},
};

} // namespace

std::string fault_names() {
    std::string names;
    for (const auto &f : kFaults)
        names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

const char *fault_name(board::FaultKind kind) {
    for (const auto &f : kFaults)
        if (f.kind == kind)
            return f.name;
    return kind == board::FaultKind::SpiFrame ? "spi-frame" : "?";
}

bool parse_decimal(const std::string &text, double &value) {
    // The character set keeps out forms strtod would accept: leading spaces, "0x10", "inf" and
    // "nan".
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    // strtod must have used the whole text: for "1-2" it stops after the 1, so the text is
    // refused. errno catches a number out of range, such as "1e999".
    return end == begin + text.size() && errno == 0 && std::isfinite(value);
}

bool parse_whole(const std::string &text, uint64_t max, uint64_t &value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = 0;
    for (char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. With max 99, "99" reaches value 9 and
        // digit 9: (99 - 9) / 10 is 9, not less than value, so it passes. In "100" the last digit
        // meets value 10 against 99 / 10 = 9 and is refused.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

chip::Time parse_seconds(const std::string &text, const std::string &what) {
    double s = 0;
    if (!parse_decimal(text, s) || s < 0 || s > 1.0e7)
        throw OptionError(what + ": '" + text + "' is not a number of seconds from 0 to 1e7");
    // Board time is in whole nanoseconds. Rounding matters because most decimal fractions have no
    // exact double, and truncating could lose a nanosecond. The upper limit of 1e7 s gives 1e16,
    // well within 64 bits.
    return static_cast<chip::Time>(std::llround(s * 1e9));
}

board::FaultSpec parse_fault(const std::string &text) {
    // Must come before the split at '@': what follows this name is '#' or '=', so the table lookup
    // could not match it.
    if (text.rfind("spi-frame", 0) == 0)
        return parse_frame_fault(text);
    std::string name = text, when;
    auto at = text.find('@');
    if (at != std::string::npos) {
        name = text.substr(0, at);
        when = text.substr(at + 1);
    }
    board::FaultSpec parsed{board::FaultKind::SensorOpen};
    bool known = false;
    for (const auto &f : kFaults)
        if (name == f.name) {
            parsed.kind = f.kind;
            known = true;
        }
    if (!known)
        throw OptionError("fault '" + text + "': unknown name (" + fault_names() +
                          "; or spi-frame#N, spi-frame=HH[@START])");
    // "open@2-5" gives start 2 s and end 5 s; "open@2" leaves has_end alone. An '@' with nothing
    // after it fails in parse_seconds, and a window of no length is refused.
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

std::string decode_escape(const std::string &text, size_t &i, std::string &out,
                          const char *literal) {
    if (++i >= text.size())
        return "a lone backslash at the end";
    const char c = text[i];
    switch (c) {
    case 'n':
        out.push_back('\n');
        return "";
    case 'r':
        out.push_back('\r');
        return "";
    case 't':
        out.push_back('\t');
        return "";
    case '\\':
        out.push_back('\\');
        return "";
    case 'x': {
        // i is still inside the text here, so i + 1 is at most its size and substr returns a short
        // string rather than throwing. Both digits are checked because strtol would also take a
        // sign or a space.
        const std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return "\\x needs two hex digits";
        out.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
        // Steps from the x to the second digit: for \x41 with the backslash at 0, i goes from 1 to
        // 3, and the caller's own increment moves past the escape.
        i += 2;
        return "";
    }
    default:
        if (c != '\0' && std::string(literal).find(c) != std::string::npos) {
            out.push_back(c);
            return "";
        }
        return std::string("unknown escape \\") + c;
    }
}

// A frame is what the converter takes as one command: see Board's frame count.
board::FaultSpec parse_frame_fault(const std::string &text) {
    const std::string what = "fault '" + text + "'";
    // The text must begin with "spi-frame", which parse_fault has tested. sizeof counts the
    // terminating zero, hence the - 1.
    const std::string rest = text.substr(sizeof "spi-frame" - 1);
    board::FaultSpec parsed{board::FaultKind::SpiFrame};
    auto digits_only = [](const std::string &s, const char *set) {
        return !s.empty() && s.find_first_not_of(set) == std::string::npos;
    };
    if (!rest.empty() && rest[0] == '#') {
        const std::string n = rest.substr(1);
        // At most 15 digits keeps stoull from overflowing. Refusing a leading zero rules out frame
        // 0 as well as forms like "07".
        if (!digits_only(n, "0123456789") || n.size() > 15 || n[0] == '0')
            throw OptionError(what + ": expected spi-frame#N, N a frame number from 1");
        parsed.frame = std::stoull(n);
        return parsed;
    }
    if (!rest.empty() && rest[0] == '=') {
        const auto at = rest.find('@');
        // For "=9A@3" the '@' is at 3, so two characters are taken from position 1. Without an
        // '@', npos takes everything that is left.
        const std::string hex = rest.substr(1, at == std::string::npos ? at : at - 1);
        if (hex.size() != 2 || !digits_only(hex, "0123456789abcdefABCDEF"))
            throw OptionError(what + ": expected spi-frame=HH with two hex digits");
        parsed.command = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
        if (at != std::string::npos)
            parsed.start = parse_seconds(rest.substr(at + 1), what);
        return parsed;
    }
    throw OptionError(what + ": expected spi-frame#N or spi-frame=HH[@SECONDS]");
}

board::InputSpec parse_input(const std::string &text) {
    // The last '@' separates the time, so the text may hold others: "a@b@2" sends "a@b" at 2 s.
    auto at = text.rfind('@');
    if (at == std::string::npos)
        throw OptionError("input '" + text + "': expected TEXT@SECONDS");
    board::InputSpec parsed;
    parsed.at = parse_seconds(text.substr(at + 1), "input '" + text + "'");
    const std::string raw = text.substr(0, at);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            parsed.text.push_back(raw[i]);
            continue;
        }
        const std::string why = decode_escape(raw, i, parsed.text);
        if (!why.empty())
            throw OptionError("input '" + text + "': " + why);
    }
    if (parsed.text.empty())
        throw OptionError("input '" + text + "': no characters to send");
    return parsed;
}

std::vector<board::ReplayResult> parse_replay(const std::string &contents,
                                              const std::string &name) {
    std::vector<board::ReplayResult> results;
    std::istringstream in(contents);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline leaves the carriage return of a CRLF line end in place; it is dropped so that
        // such files read the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream fields(line);
        std::string mode_text, hex_text, extra;
        fields >> mode_text >> hex_text;
        auto fail = [&](const std::string &why) {
            throw OptionError(name + ":" + std::to_string(number) + ": " + why + ": '" + line +
                              "'");
        };
        // A second field implies a first, so mode_text[0] below is a real character. A third field
        // is refused, and that includes a comment after the result: '#' counts only at the start
        // of a line.
        if (hex_text.empty() || (fields >> extra))
            fail("expected MODE HEX");
        uint64_t mode = 0;
        // parse_whole would let a leading zero through, so it is refused here. The bound of 99
        // makes the cast to int lossless.
        if (mode_text[0] == '0' || !parse_whole(mode_text, 99, mode) ||
            !profile::mode(static_cast<int>(mode)))
            fail("mode must be " + profile::numbers_text());
        // Four hex digits are at most FFFF, which just fits the uint16_t.
        if (hex_text.size() > 4 ||
            hex_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail("result must be 1 to 4 hex digits");
        results.push_back(board::ReplayResult{
            static_cast<int>(mode), static_cast<uint16_t>(std::stoul(hex_text, nullptr, 16))});
    }
    return results;
}

std::vector<board::ReplayResult> read_replay_file(const std::string &path) {
    return parse_replay(read_input_file(path, "replay file"), path);
}

namespace {

// Seconds as a person writes them: no trailing zeros, no exponent.
std::string seconds_text(chip::Time t) {
    std::string s = std::to_string(t / chip::kSecond);
    chip::Time ns = t % chip::kSecond;
    if (ns != 0) {
        // For 1050000000 ns the remainder is "50000000", padded to nine digits as "050000000" and
        // trimmed to "05", giving "1.05". Without the padding it would read 1.5.
        std::string frac = std::to_string(ns);
        frac.insert(0, 9 - frac.size(), '0');
        frac.erase(frac.find_last_not_of('0') + 1);
        s += "." + frac;
    }
    return s;
}

std::string window_text(const board::FaultSpec &f) {
    std::string s = std::string(fault_name(f.kind)) + "@" + seconds_text(f.start);
    return f.has_end ? s + "-" + seconds_text(f.end) : s;
}

} // namespace

void order_faults(std::vector<board::FaultSpec> &faults) {
    // Sorting has to be finished before the map below takes pointers into the vector, since it
    // moves the elements. Being stable, it keeps faults with equal starts in the order given.
    std::stable_sort(
        faults.begin(), faults.end(),
        [](const board::FaultSpec &a, const board::FaultSpec &b) { return a.start < b.start; });
    // The latest window of each fault so far; with the windows in order of their start, a
    // window overlaps an earlier one only if it overlaps this one.
    std::map<board::FaultKind, const board::FaultSpec *> last;
    // The end is exclusive, so 1-2 and 2-3 do not overlap. A spi-error without an end lasts one
    // nanosecond, so only a second one at the same instant clashes; other faults without an end
    // run for ever and clash with any later window of their kind.
    auto end_of = [](const board::FaultSpec &f) {
        if (f.has_end)
            return f.end;
        return f.kind == board::FaultKind::SpiError ? f.start + 1 : chip::kNever;
    };
    for (const auto &f : faults) {
        if (f.kind == board::FaultKind::SpiFrame)
            continue; // each takes one frame: several may be armed at once
        auto it = last.find(f.kind);
        if (it != last.end() && f.start < end_of(*it->second))
            throw OptionError("fault " + window_text(f) + " overlaps " + window_text(*it->second) +
                              ": the windows of one fault may not overlap");
        last[f.kind] = &f;
    }
}

} // namespace run
