/*
 * Formats a record as one line of CSV or JSON and appends such lines to a file or to standard
 * output. Both formatters pass the record's text through escaped_text() first, so it cannot break
 * a line and the quoting helpers have few characters to handle. RecordFile::open() trims an
 * unfinished last line before reopening the file for appending, and write() then puts out each
 * line whole or leaves the reason in error_.
 */
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would be widened to int and print as ffffffxx instead of
    // two digits.
    for (unsigned char c : text) {
        // Doubled so that a backslash in the input cannot be mistaken for the start of an \x
        // escape.
        if (c == '\\') {
            out += "\\\\";
        } else if ((c >= 0x20 && c < 0x7f) || c == '\t') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

namespace {

std::string csv_field(std::string_view v) {
    // Line breaks need no test, as escaped_text() has already turned them into \x0a or \x0d. A
    // field say "hi" comes out as "say ""hi""".
    if (v.find_first_of(",\"\t") == std::string_view::npos)
        return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

std::string json_string(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        // The one control character escaped_text() lets through, and JSON forbids it raw inside a
        // string.
        case '\t':
            out += "\\t";
            break;
        default:
            out += c; // escaped_text left printable ASCII only
        }
    }
    return out + '"';
}

// A printed number as a JSON number: the same digits, without the plus sign JSON lacks.
std::string json_number(std::string_view printed) {
    if (printed.empty())
        return "null";
    if (printed.front() == '+')
        printed.remove_prefix(1);
    return std::string(printed);
}

} // namespace

// The order has to match csv_line(), which writes its fields by position.
const char kCsvHeader[] = "time,cycle,channel,kind,verdict,ohm,degc,volt,sample_dec,sample_hex,"
                          "text\n";

std::string csv_line(const Record &r) {
    const report::Line &l = r.line;
    std::string out = r.time;
    out += ',' + std::to_string(r.cycle);
    out += ',' + std::string(report::channel_name(l.channel));
    out += ',' + std::string(report::kind_name(l.kind));
    out += ',' + std::string(report::verdict_name(l.verdict));
    out += ',' + std::string(l.ohm);
    out += ',' + std::string(l.degc);
    out += ',' + std::string(l.volt);
    // has_sample tells a sample of 0 from no sample; the latter leaves the column empty.
    out += ',' + (l.has_sample ? std::to_string(l.sample) : std::string());
    out += ',' + std::string(l.sample_hex);
    out += ',' + csv_field(escaped_text(r.text));
    return out + '\n';
}

std::string json_line(const Record &r) {
    const report::Line &l = r.line;
    // An empty name stands for "does not apply" and becomes null rather than "".
    auto name_or_null = [](const char *s) { return *s ? json_string(s) : std::string("null"); };
    std::string out = "{\"time\":" + json_string(r.time);
    out += ",\"cycle\":" + std::to_string(r.cycle);
    out += ",\"channel\":" + name_or_null(report::channel_name(l.channel));
    out += ",\"kind\":" + json_string(report::kind_name(l.kind));
    out += ",\"verdict\":" + name_or_null(report::verdict_name(l.verdict));
    out += ",\"ohm\":" + json_number(l.ohm);
    out += ",\"degc\":" + json_number(l.degc);
    out += ",\"volt\":" + json_number(l.volt);
    out += ",\"sample_dec\":" + (l.has_sample ? std::to_string(l.sample) : std::string("null"));
    out += ",\"sample_hex\":" + (l.has_sample ? json_string(l.sample_hex) : std::string("null"));
    out += ",\"text\":" + json_string(escaped_text(r.text));
    return out + "}\n";
}

RecordFile::~RecordFile() {
    // Standard output is only borrowed, so descriptor 1 stays open.
    if (fd_ > 1)
        ::close(fd_);
}

bool RecordFile::open(const std::string &path, const char *header, std::string &error) {
    if (path == "-") {
        fd_ = 1;
        if (header != nullptr && !write(header)) {
            error = error_;
            return false;
        }
        return true;
    }
    // Reading is needed for the search below and writing for the cut. Without O_TRUNC the earlier
    // records survive.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Find the end of the last whole line: a record cut by a crash is dropped.
    off_t size = ::lseek(fd, 0, SEEK_END);
    off_t keep = size;
    char buf[4096];
    // Searches backwards in blocks for the last newline. With 5000 bytes and that newline at
    // offset 4499, the block starts at 904, the newline is at 3595 in it, and `keep` becomes 4500.
    while (keep > 0) {
        off_t from = keep > static_cast<off_t>(sizeof buf) ? keep - sizeof buf : 0;
        ssize_t n = ::pread(fd, buf, static_cast<size_t>(keep - from), from);
        if (n <= 0)
            break;
        const char *nl = static_cast<const char *>(memrchr(buf, '\n', static_cast<size_t>(n)));
        if (nl) {
            keep = from + (nl - buf) + 1;
            break;
        }
        // No newline in this block, so go one further back; a file without any ends at 0 and is
        // emptied.
        keep = from;
    }
    if (keep != size && ::ftruncate(fd, keep) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Only a file with no whole line gets the header, so appending to an earlier recording does
    // not repeat it.
    if (keep == 0 && header && !write(header)) {
        error = error_;
        return false;
    }
    return true;
}

bool RecordFile::write(const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
        // write() may take only part of the line, so the loop goes on from `done`; a signal before
        // any byte is simply retried.
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for the reason.
            error_ = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace monitor
