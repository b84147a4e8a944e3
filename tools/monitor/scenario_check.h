// rtdprobe-monitor --scenario: a bench script's expectations judged on a board's serial
// stream (a recording, a pty, a real board on USB-serial) by the judge the engines use, with
// time counted from the board's POWER ON line; its typed text sent to a live port. Lines that
// change the board (conditions, faults) and LED expectations cannot be carried out on a
// serial line and are refused, or skipped with --expect-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expect.h"
#include "report.h"
#include "scenario.h"
#include "source.h"

namespace monitor {

// Board time of the lines of a recording, which carries none: each line is placed where the
// firmware's cycle prints it, from the profile's modes and the converter's data rate, as the
// simulated board prints it (to within about 0.1 s in a cycle; the real chip's CPU time adds
// about 80 ms a cycle).
class LineClock {
  public:
    // The time of a line just ended after POWER ON.
    chip::Time place(const report::Line &line);

  private:
    uint64_t cycle_ = 0;
    int place_ = -1;     // of the mode in progress in the cycle, -1 before the first
    unsigned lines_ = 0; // of the mode's entry so far
    chip::Time last_ = 0;
};

struct ScenarioOptions {
    std::string path;
    bool expect_only = false, keep_going = false;
    std::string junit_path;
};

class ScenarioCheck {
  public:
    // Reads the scenario for a stream from `source`; null with `error` set (the file and line)
    // for a bad scenario or a line that cannot be carried out on it.
    static std::unique_ptr<ScenarioCheck> open(const ScenarioOptions &options, const Source &source,
                                               std::string &error);

    // Bytes of the stream, arrived `wall` seconds after the monitor started.
    void feed(std::string_view bytes, double wall);
    // At every turn of a live source: sends the typed text that is due and judges the spans
    // that have ended.
    void tick(double wall, Source &source);
    // Every expectation is judged, the first failure ended the judging, or the board restarted.
    bool done() const;
    // The latest time an expectation needs, in seconds after POWER ON.
    double last_deadline() const;
    // The stream ended or the time-out came at `wall`: the rest is judged, the results go to
    // stderr and the JUnit file. Returns expect::kExitFailed if any failed, 0 if none did, or 2
    // when the JUnit file cannot be written.
    int finish(double wall, const char *why);

  private:
    ScenarioCheck(const ScenarioOptions &options, run::Scenario scenario,
                  std::vector<expect::Expectation> judged, std::vector<size_t> skipped, bool live);
    void chunk(const std::string &bytes, double wall);
    chip::Time since_power_on(double wall) const;

    ScenarioOptions options_;
    run::Scenario scenario_;
    std::vector<size_t> skipped_; // indices of the scenario's expectations not judged here
    bool live_; // a serial port, timed by the wall clock; anything else by the line clock
    expect::Judge judge_;
    LineClock clock_;
    std::string pending_;
    bool powered_ = false, restarted_ = false;
    double origin_ = 0; // wall time of the POWER ON line
    chip::Time last_ = 0;
    size_t typed_ = 0; // inputs sent so far, in their order
    std::vector<size_t> input_order_;
};

} // namespace monitor
