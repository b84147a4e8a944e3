// The board's serial reports as data: the one reader of the text the firmware prints.
//
// The line carries "POWER ON", the mode headers, value reports of the channels and their
// error lines, in the forms of the firmware's profile. Lines end in LF followed by one or two CRs
// (the start-up line in LF alone), so a line is the text between two line feeds with its carriage
// returns stripped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "profile.h"

namespace report {

// A channel is a measurement mode of the firmware's profile by its place in the cycle: 0 for
// the first (the one whose header opens a cycle) and up; kNoChannel for a line of none.
using Channel = int;
constexpr Channel kNoChannel = -1;
// How many channels the firmware has.
int channel_count();
// The channel of the firmware's measurement mode `mode`; kNoChannel for a number it has no mode of.
Channel channel_of_mode(int mode);
// The channel records name `name` ("pt100"); kNoChannel if there is none.
Channel channel_named(std::string_view name);
// The profile's row of a channel other than kNoChannel.
const profile::Mode &mode_of(Channel c);

enum class Kind : uint8_t {
    Report,  // a channel's values
    Error,   // a channel's error line, or the SPI error line
    Header,  // a mode header: the first channel's opens a cycle
    PowerOn, // the start-up line
    Garbled, // in no form the board prints, or its values disagree: noise, a cut line, text
             // of another program; its channel when the text still shows it
};

using Verdict = profile::Verdict;

// One line as printed. The views point into the text handed to parse_line. A line is a report,
// an error, a header or the start-up line only in the exact form the firmware prints, its
// samples, values and verdict agreeing as the firmware's profile computes them.
struct Line {
    Kind kind = Kind::Garbled;
    Channel channel = kNoChannel;
    Verdict verdict = Verdict::None;
    std::string_view ohm, degc, volt; // printed values, empty when the line has none
    bool has_sample = false;
    int32_t sample = 0;          // the decimal sample as printed
    std::string_view sample_hex; // the hexadecimal sample as printed, without padding
};

// `text` is one line without its line feed and carriage returns.
Line parse_line(std::string_view text);

// Cuts a byte stream into lines. Empty lines (carriage returns only) are dropped.
class LineSplitter {
  public:
    // Called with each line's text and whether it ended in a line feed.
    using Sink = std::function<void(std::string_view text, bool ended)>;
    explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
    void feed(std::string_view bytes);
    // The stream broke off (end of file, port gone): a pending line is handed on unended.
    void finish();
    // A line longer than any report is cut here and handed on unended.
    static constexpr size_t kMaxLine = 512;

  private:
    void emit(bool ended);
    void cut_long(); // hands on kMaxLine characters at a time while that many are pending
    Sink sink_;
    std::string pending_;
};

// parse_line for a line that did not end in a line feed: Garbled, with the channel it shows.
Line parse_unended(std::string_view text);

// Names used in records and messages.
const char *channel_name(Channel c);  // "pt100", "extref", "ain0", ...
const char *channel_title(Channel c); // "PT100", "Extern reference", ...
const char *kind_name(Kind k);        // "report", "error", ...
const char *verdict_name(Verdict v);  // "in-range", "out-of-range", ...
const char *unit_of(Channel c);       // "dC" or "V": the unit of the channel's main value

// The printed value a channel is judged by, in its unit: degC or volts. Empty when the line
// has none.
std::string_view main_value(const Line &line);

using Window = profile::Window;
// The range of the main value that the firmware accepts, bounds excluded. For PT100 it is the
// measurable range (its sample limits).
Window window_of(Channel c);

// A printed number ("+24.9764", "109.7337", "  +0") as a double; NaN if it is none.
double number(std::string_view printed);

} // namespace report
