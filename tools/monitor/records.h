// Records of the board's lines, as CSV and as JSON lines.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "report.h"

namespace monitor {

struct Record {
    std::string time; // host clock, ISO 8601 in UTC with milliseconds
    double board_s = std::numeric_limits<double>::quiet_NaN(); // board time, NaN: not known
    uint64_t cycle = 0; // 0 before the first PT100 header the monitor saw
    report::Line line;
    std::string_view text; // the line as received, without its line ending
};

// "2026-12-22T10:03:14.123Z"
std::string now_iso8601();

// The host clock in milliseconds since the epoch.
int64_t now_ms();

// now_iso8601's text of a time, the date and the time of day worked out once a second: a
// record's time stamp costs a few bytes' copy.
class StampText {
  public:
    std::string_view of(int64_t ms);

  private:
    int64_t second_ = -1;
    char text_[40] = {};
    size_t length_ = 0; // of the text up to the seconds
};

// The line's text with every byte outside printable ASCII and tab written as \xHH, and a
// backslash as "\\", so a record shows what came down the line.
std::string escaped_text(std::string_view text);

extern const char kCsvHeader[];
// The record's line appended to `out`, with its line feed.
void append_csv(std::string &out, const Record &r);
void append_json(std::string &out, const Record &r);
std::string csv_line(const Record &r);
std::string json_line(const Record &r);

} // namespace monitor
