// What a bench script expects the board to show over board time (serial text, the LEDs, the
// reports and their verdicts), judged as the run goes. Both engines and the monitor judge by
// this one judge, and it reads the reports with the report reader, so the three agree on what
// a line says. Results can be written as JUnit XML for a CI system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/time.h"
#include "report.h"

namespace expect {

using chip::Time;

// Exit status of a run in which an expectation failed; the same on every tool.
constexpr int kExitFailed = 11;

enum class Kind {
    Serial,   // the text appears by the span's end
    NoSerial, // the text does not appear within the span
    Led,      // an LED's level at the span's one instant
    Report,   // every line of a channel within the span reads MIN to MAX
    Verdict,  // every line of a channel within the span has the verdict
};
enum class Led { Green, Red };
enum class VerdictClass { InRange, OutOfRange, Error };
const char *led_name(Led led);
const char *verdict_class_name(VerdictClass v);
// The class of a verdict of the firmware's: out-of-range takes the converter's very high and
// very low, error the PT100's open or short circuit.
VerdictClass class_of(report::Verdict v);

struct Expectation {
    Kind kind = Kind::Serial;
    // The span, both ends included: from 0 to the deadline for Serial, one instant for Led.
    Time from = 0, to = 0;
    std::string text; // Serial, NoSerial
    Led led = Led::Green;
    bool on = false;
    report::Channel channel = report::kNoChannel;
    double min = 0, max = 0; // Report, in the channel's unit
    VerdictClass verdict = VerdictClass::InRange;
    std::string where;     // "FILE:LINE", or the option that made it
    std::string line;      // as written
    bool ends_run = false; // met, the run ends there with success (--expect-text)
    // The span is the whole run, `to` its planned end; judged at the end the run has
    // (--expect-text, --fail-text).
    bool until_end = false;
};

// "expected ..." as the failure message says it.
std::string expected_text(const Expectation &e);
// Bytes as a message shows them: printable ASCII as is, the rest escaped (\n, \t, \xHH).
std::string escaped(std::string_view bytes);
// "12.345 s".
std::string seconds_text(Time t);

enum class State { Pending, Met, Failed, NotJudged };

struct Result {
    State state = State::Pending;
    Time at = 0;         // when it was decided
    std::string message; // for a failure: "WHERE: expected ...; saw ..."
};

class Judge {
  public:
    explicit Judge(std::vector<Expectation> list);

    // A byte of the board's line, arrived at `t` (non-decreasing).
    void on_byte(char c, Time t) {
        if (!watching_bytes_ || stopped_)
            return;
        byte(c, t);
    }
    void on_led(Led led, bool on, Time t);
    // Decides every expectation whose span ends at or before `t`.
    void advance(Time t);
    // The run ended at `end`: what is still pending fails, having not seen its span through.
    // `why` says how it ended ("the run's end", "the end of the stream").
    void finish(Time end, const std::string &why);
    // No more judging: what is pending is left not judged (after the first failure).
    void stop();

    // Called as each expectation is decided: a failure, or one that ends the run met.
    std::function<void(size_t index)> on_decided;

    const std::vector<Expectation> &list() const { return list_; }
    const std::vector<Result> &results() const { return results_; }
    size_t count(State s) const;
    bool all_decided() const { return pending_ == 0; }
    // Every board time at which an expectation's span ends, for a run to wake the judge there.
    std::vector<Time> deadlines() const;
    // The latest of them; 0 without expectations.
    Time last_deadline() const;

  private:
    // Per expectation: the text's matcher, the nearest line so far, the channel's lines.
    struct Watch {
        std::vector<size_t> fail;  // the text's failure function (Knuth-Morris-Pratt)
        std::vector<uint64_t> peq; // per byte value, its places in a text of up to 64 (Myers)
        size_t matched = 0;
        size_t nearest = SIZE_MAX; // edits from the text to the line most like it
        std::string nearest_line;
        Time nearest_at = 0;
        unsigned lines = 0; // of the channel within the span
    };
    void byte(char c, Time t);
    void line(std::string_view text, bool ended, Time t);
    void decide(size_t i, State s, Time t, const std::string &saw = "");
    void pass_deadlines_before(Time t); // spans that ended before `t`

    std::vector<Expectation> list_;
    std::vector<Result> results_;
    std::vector<Watch> watches_;
    size_t pending_ = 0;
    bool watching_bytes_ = false, stopped_ = false;
    std::vector<size_t> texts_; // the serial expectations still pending, in their order
    report::LineSplitter splitter_;
    // The bytes since the last line end, handed to the splitter at the next one (or when as
    // long as it cuts a line), so that it works a line at a time; also the line so far, for a
    // text seen where it may not be.
    std::string chunk_;
    Time now_ = 0;
    bool led_[2] = {false, false};
    Time led_since_[2] = {0, 0};
    Time next_deadline_ = chip::kNever;
};

// JUnit XML: a suite of cases, times in board seconds.
struct Case {
    std::string name;
    double seconds = 0;
    std::string failure; // empty when it passed
    std::string skipped; // why it was not run or judged, empty when it was
};
std::string junit_xml(const std::string &suite, const std::string &classname,
                      const std::vector<Case> &cases, double seconds);
// The judge's expectations as cases: one a line, named by it.
std::vector<Case> cases_of(const Judge &judge);

} // namespace expect
