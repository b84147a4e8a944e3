#include "records.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>

namespace monitor {

std::string now_iso8601() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // Whole seconds and the remainder come from one reading of the clock, so they agree: 1500 ms
    // gives 00:00:01 and .500.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // strftime, not snprintf of the fields: the compiler cannot bound the fields' widths and
    // warns that the text may be cut.
    char out[40];
    const size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    // `n` excludes the terminating null, so the milliseconds overwrite it and continue the text.
    std::snprintf(out + n, sizeof out - n, ".%03uZ", static_cast<unsigned>(ms % 1000));
    return out;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string_view StampText::of(int64_t ms) {
    const int64_t second = ms / 1000;
    if (second != second_) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm tm{};
        gmtime_r(&t, &tm);
        length_ = std::strftime(text_, sizeof text_, "%Y-%m-%dT%H:%M:%S", &tm);
        second_ = second;
    }
    const unsigned m = static_cast<unsigned>(ms % 1000);
    char *p = text_ + length_;
    p[0] = '.';
    p[1] = static_cast<char>('0' + m / 100);
    p[2] = static_cast<char>('0' + m / 10 % 10);
    p[3] = static_cast<char>('0' + m % 10);
    p[4] = 'Z';
    return std::string_view(text_, length_ + 5);
}

namespace {

const char kHex[] = "0123456789abcdef";

// Printable ASCII but the backslash and the quote: every format writes these as they are, so
// runs of them are copied whole.
inline bool as_is(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
}

// escaped_text's bytes appended to `out`; `quote` (a CSV or JSON string's) is written as
// that format writes it inside its quotes.
template <typename Quote>
void append_escaped(std::string &out, std::string_view text, Quote quote) {
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        const char *run = p;
        while (p < end && as_is(static_cast<unsigned char>(*p)))
            ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        if (c == '\\') {
            quote(out, '\\');
            quote(out, '\\');
        } else if ((c >= 0x20 && c < 0x7f) || c == '\t') {
            quote(out, static_cast<char>(c));
        } else {
            quote(out, '\\');
            quote(out, 'x');
            quote(out, kHex[c >> 4]);
            quote(out, kHex[c & 15]);
        }
    }
}

const auto plain = [](std::string &out, char c) { out += c; };

const auto csv_char = [](std::string &out, char c) {
    if (c == '"')
        out += '"';
    out += c;
};

const auto json_char = [](std::string &out, char c) {
    if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
    } else if (c == '\t') {
        out += "\\t";
    } else {
        out += c; // escaped: printable ASCII only
    }
};

void append_number(std::string &out, uint64_t v) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;
    out.append(digits, end);
}

void append_number(std::string &out, int32_t v) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;
    out.append(digits, end);
}

void json_string(std::string &out, std::string_view v) {
    out += '"';
    const char *p = v.data(), *end = p + v.size();
    while (p < end) {
        const char *run = p;
        while (p < end && as_is(static_cast<unsigned char>(*p)))
            ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p < end)
            json_char(out, *p++);
    }
    out += '"';
}

void json_name_or_null(std::string &out, const char *s) {
    if (*s)
        json_string(out, s);
    else
        out += "null";
}

// JSON's grammar of a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?, no exponent needed here.
bool json_grammar(std::string_view n) {
    size_t i = n.size() > 0 && n[0] == '-' ? 1 : 0;
    auto digit = [&](size_t k) { return k < n.size() && n[k] >= '0' && n[k] <= '9'; };
    if (!digit(i))
        return false;
    if (n[i] == '0')
        ++i;
    else
        while (digit(i))
            ++i;
    if (i < n.size() && n[i] == '.') {
        if (!digit(++i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == n.size();
}

// A printed number as a JSON number: the same digits, without the plus sign JSON lacks. The
// reader takes only numbers in printf's forms; anything else would be null, not broken JSON.
void json_number(std::string &out, std::string_view printed) {
    if (!printed.empty() && printed.front() == '+')
        printed.remove_prefix(1);
    if (json_grammar(printed))
        out += printed;
    else
        out += "null";
}

} // namespace

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, plain);
    return out;
}

const char kCsvHeader[] = "time,board_s,cycle,channel,kind,verdict,ohm,degc,volt,sample_dec,"
                          "sample_hex,text\n";

namespace {

// Board seconds to the millisecond; nothing when not known.
void append_board_time(std::string &out, double s) {
    if (std::isnan(s))
        return;
    // printf's "%.3f", correctly rounded the same way, without printf's cost.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, s, std::chars_format::fixed, 3);
    (void)ec;
    out.append(text, end);
}

} // namespace

void append_csv(std::string &out, const Record &r) {
    const report::Line &l = r.line;
    out += r.time;
    out += ',';
    append_board_time(out, r.board_s);
    out += ',';
    append_number(out, r.cycle);
    out += ',';
    out += report::channel_name(l.channel);
    out += ',';
    out += report::kind_name(l.kind);
    out += ',';
    out += report::verdict_name(l.verdict);
    out += ',';
    out += l.ohm;
    out += ',';
    out += l.degc;
    out += ',';
    out += l.volt;
    out += ',';
    if (l.has_sample)
        append_number(out, l.sample);
    out += ',';
    out += l.sample_hex;
    out += ',';
    // Quoted only when the text holds a comma, a quote or a tab; a backslash escape holds none.
    if (r.text.find_first_of(",\"\t") == std::string_view::npos) {
        append_escaped(out, r.text, plain);
    } else {
        out += '"';
        append_escaped(out, r.text, csv_char);
        out += '"';
    }
    out += '\n';
}

void append_json(std::string &out, const Record &r) {
    const report::Line &l = r.line;
    out += "{\"time\":";
    json_string(out, r.time);
    out += ",\"board_s\":";
    if (std::isnan(r.board_s))
        out += "null";
    else
        append_board_time(out, r.board_s);
    out += ",\"cycle\":";
    append_number(out, r.cycle);
    out += ",\"channel\":";
    json_name_or_null(out, report::channel_name(l.channel));
    out += ",\"kind\":";
    json_string(out, report::kind_name(l.kind));
    out += ",\"verdict\":";
    json_name_or_null(out, report::verdict_name(l.verdict));
    out += ",\"ohm\":";
    json_number(out, l.ohm);
    out += ",\"degc\":";
    json_number(out, l.degc);
    out += ",\"volt\":";
    json_number(out, l.volt);
    out += ",\"sample_dec\":";
    if (l.has_sample)
        append_number(out, l.sample);
    else
        out += "null";
    out += ",\"sample_hex\":";
    if (l.has_sample)
        json_string(out, l.sample_hex);
    else
        out += "null";
    out += ",\"text\":\"";
    append_escaped(out, r.text, json_char);
    out += "\"}\n";
}

std::string csv_line(const Record &r) {
    std::string out;
    append_csv(out, r);
    return out;
}

std::string json_line(const Record &r) {
    std::string out;
    append_json(out, r);
    return out;
}

} // namespace monitor
