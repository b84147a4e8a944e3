#include "scenario_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "devices/ads1120.h"
#include "options.h"
#include "profile.h"

namespace monitor {

namespace {

using chip::Time;

// As the simulated board prints them: the cycle's first header 107 ms after power-on, and each
// mode entry 6 ms longer than its wait and dwell (the converter's reset wait and the set-up).
constexpr Time kFirstHeader = 107 * chip::kMs;
constexpr Time kEntryExtra = 6 * chip::kMs;

Time entry_length(const profile::Mode &m) {
    return (profile::kEntryWaitMs + m.dwell_ms) * chip::kMs + kEntryExtra;
}

Time cycle_length() {
    Time t = 0;
    for (const profile::Mode &m : profile::modes())
        t += entry_length(m);
    return t;
}

// The header of the entry at `place` of `cycle`; a mode without a header begins there too.
Time entry_start(uint64_t cycle, int place) {
    Time t = kFirstHeader + cycle * cycle_length();
    for (int i = 0; i < place; ++i)
        t += entry_length(profile::modes()[static_cast<size_t>(i)]);
    return t;
}

const char *kSkipHint = " (--expect-only skips such lines)";

} // namespace

Time LineClock::place(const report::Line &line) {
    Time t = last_;
    const bool header = line.kind == report::Kind::Header;
    // A garbled line that still shows its channel took that report's place.
    const bool channel_line =
        (line.kind == report::Kind::Report || line.kind == report::Kind::Error ||
         line.kind == report::Kind::Garbled) &&
        line.channel != report::kNoChannel;
    if (header || channel_line) {
        const int p = line.channel;
        // A line of another mode than the one in progress begins an entry, in the next cycle
        // when the mode comes earlier in it. The firmware prints a header after the entry's
        // wait, so the entry's first report can come before it: a header of the mode in
        // progress belongs to its entry.
        if (p != place_) {
            if (place_ >= 0 && p < place_)
                ++cycle_;
            place_ = p;
            lines_ = 0;
        }
        t = entry_start(cycle_, p);
        if (channel_line) {
            // A report every period of calls, one conversion early of its period at the
            // entry's first.
            const profile::Mode &m = report::mode_of(line.channel);
            const Time conversion = devices::Ads1120::conversion_period(m.image);
            t += (lines_ + 1) * static_cast<Time>(m.report_period) * conversion - conversion;
            ++lines_;
        }
    }
    last_ = std::max(t, last_);
    return last_;
}

ScenarioCheck::ScenarioCheck(const ScenarioOptions &options, run::Scenario scenario,
                             std::vector<expect::Expectation> judged, std::vector<size_t> skipped,
                             bool live)
    : options_(options), scenario_(std::move(scenario)), skipped_(std::move(skipped)), live_(live),
      judge_(std::move(judged)) {
    judge_.on_decided = [this](size_t i) {
        const expect::Result &r = judge_.results()[i];
        if (r.state != expect::State::Failed)
            return;
        std::fprintf(stderr, "rtdprobe-monitor: %s\n", r.message.c_str());
        if (!options_.keep_going)
            judge_.stop();
    };
    for (size_t i = 0; i < scenario_.inputs.size(); ++i)
        input_order_.push_back(i);
    std::stable_sort(input_order_.begin(), input_order_.end(), [this](size_t a, size_t b) {
        return scenario_.inputs[a].at < scenario_.inputs[b].at;
    });
}

std::unique_ptr<ScenarioCheck> ScenarioCheck::open(const ScenarioOptions &options,
                                                   const Source &source, std::string &error) {
    run::Scenario scenario;
    try {
        scenario = run::read_scenario_file(options.path);
    } catch (const run::OptionError &e) {
        error = e.what();
        return nullptr;
    }
    auto refuse = [&](int line, const std::string &text, const std::string &why) {
        error =
            options.path + ":" + std::to_string(line) + ": " + why + ": '" + text + "'" + kSkipHint;
        return nullptr;
    };
    if (!options.expect_only) {
        for (const auto &[line, text] : scenario.board_lines)
            return refuse(line, text,
                          "a real board's conditions and faults cannot be set from its serial "
                          "line");
        if (!source.port() && !scenario.inputs.empty())
            return refuse(scenario.input_lines.front(), "type ...",
                          "only a serial port can be typed to, not a recording");
    }
    std::vector<expect::Expectation> judged;
    std::vector<size_t> skipped;
    for (size_t i = 0; i < scenario.expectations.size(); ++i) {
        const expect::Expectation &e = scenario.expectations[i];
        if (e.kind != expect::Kind::Led) {
            judged.push_back(e);
            continue;
        }
        if (!options.expect_only) {
            error = e.where + ": the LEDs cannot be seen on a serial stream: '" + e.line + "'" +
                    kSkipHint;
            return nullptr;
        }
        skipped.push_back(i);
    }
    if (!source.port())
        scenario.inputs.clear(); // skipped with --expect-only, refused above without it
    return std::unique_ptr<ScenarioCheck>(new ScenarioCheck(
        options, std::move(scenario), std::move(judged), std::move(skipped), source.port()));
}

Time ScenarioCheck::since_power_on(double wall) const {
    const double s = std::max(0.0, wall - origin_);
    return static_cast<Time>(std::llround(s * 1e9));
}

void ScenarioCheck::feed(std::string_view bytes, double wall) {
    // Lines are cut after their line feed: the carriage returns that follow it begin the next
    // one, and are stripped as the report reader is handed each line.
    for (char c : bytes) {
        pending_.push_back(c);
        if (c == '\n' || pending_.size() >= report::LineSplitter::kMaxLine) {
            chunk(pending_, wall);
            pending_.clear();
        }
    }
}

void ScenarioCheck::chunk(const std::string &bytes, double wall) {
    if (restarted_)
        return;
    std::string_view text = bytes;
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    const report::Line line = report::parse_line(text);
    if (line.kind == report::Kind::PowerOn) {
        if (powered_) {
            // The board restarted: its times start again, and the run judged ends here.
            restarted_ = true;
            return;
        }
        powered_ = true;
        origin_ = wall;
        for (char c : bytes)
            judge_.on_byte(c, 0);
        return;
    }
    if (!powered_)
        return; // before POWER ON, time is not known
    Time t = live_ ? since_power_on(wall) : clock_.place(line);
    t = std::max(t, last_);
    last_ = t;
    for (char c : bytes)
        judge_.on_byte(c, t);
}

void ScenarioCheck::tick(double wall, Source &source) {
    if (!powered_ || !live_)
        return;
    const Time t = since_power_on(wall);
    while (typed_ < input_order_.size() && scenario_.inputs[input_order_[typed_]].at <= t) {
        const std::string &text = scenario_.inputs[input_order_[typed_]].text;
        if (!source.write(text))
            std::fprintf(stderr, "rtdprobe-monitor: could not type '%s' to the port\n",
                         expect::escaped(text).c_str());
        ++typed_;
    }
    judge_.advance(std::max(t, last_));
}

bool ScenarioCheck::done() const {
    return restarted_ || judge_.all_decided();
}

double ScenarioCheck::last_deadline() const {
    return static_cast<double>(judge_.last_deadline()) * 1e-9;
}

int ScenarioCheck::finish(double wall, const char *why) {
    if (!pending_.empty())
        chunk(pending_, wall);
    pending_.clear();
    if (!powered_) {
        judge_.finish(0, std::string(why) + " with no POWER ON line, from which time counts,");
    } else {
        const Time end = live_ ? std::max(since_power_on(wall), last_) : last_;
        judge_.finish(end, restarted_ ? "the board restart" : why);
    }
    using expect::State;
    std::fprintf(stderr,
                 "rtdprobe-monitor: expectations: %zu met, %zu failed, %zu not judged, %zu "
                 "skipped\n",
                 judge_.count(State::Met), judge_.count(State::Failed),
                 judge_.count(State::NotJudged), skipped_.size());
    int status = judge_.count(State::Failed) > 0 ? expect::kExitFailed : 0;
    if (options_.junit_path.empty())
        return status;
    // The cases in the scenario's order, those not judged on a stream among them.
    std::vector<expect::Case> judged = expect::cases_of(judge_), cases;
    size_t next = 0;
    for (size_t i = 0; i < scenario_.expectations.size(); ++i) {
        const expect::Expectation &e = scenario_.expectations[i];
        if (std::find(skipped_.begin(), skipped_.end(), i) != skipped_.end()) {
            expect::Case c;
            c.name = e.where + ": " + e.line;
            c.skipped = "not judged on a serial stream: the LEDs cannot be seen";
            cases.push_back(c);
        } else {
            cases.push_back(judged[next++]);
        }
    }
    const std::string xml = expect::junit_xml(options_.path, "rtdprobe-monitor", cases,
                                              static_cast<double>(last_) * 1e-9);
    FILE *f = std::fopen(options_.junit_path.c_str(), "w");
    if (!f || std::fwrite(xml.data(), 1, xml.size(), f) != xml.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "rtdprobe-monitor: --junit: %s: cannot write: %s\n",
                     options_.junit_path.c_str(), std::strerror(errno));
        return status ? status : 4;
    }
    return status;
}

} // namespace monitor
