// Records of the board's lines, as CSV and as JSON lines, appended to files whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report.h"

namespace monitor {

struct Record {
    std::string time;   // host clock, ISO 8601 in UTC with milliseconds
    uint64_t cycle = 0; // 0 before the first PT100 header the monitor saw
    report::Line line;
    std::string_view text; // the line as received, without its line ending
};

// "2026-12-22T10:03:14.123Z"
std::string now_iso8601();

// The line's text with every byte outside printable ASCII and tab written as \xHH, and a
// backslash as "\\", so a record shows what came down the line.
std::string escaped_text(std::string_view text);

extern const char kCsvHeader[];
std::string csv_line(const Record &r);
std::string json_line(const Record &r);

// A file records are appended to, each with one write. A file that ends in a cut record (the
// monitor killed while writing) is cut back to its last whole line first.
class RecordFile {
  public:
    RecordFile() = default;
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;
    ~RecordFile();
    // "-" is stdout. `header` goes first into a new or empty file. Returns false with `error`.
    bool open(const std::string &path, const char *header, std::string &error);
    bool is_open() const { return fd_ >= 0; }
    bool is_stdout() const { return fd_ == 1; }
    // False when the write failed; error() then gives the system's reason.
    bool write(const std::string &line);
    const std::string &error() const { return error_; }

  private:
    int fd_ = -1;
    std::string error_;
};

} // namespace monitor
