#include "expect_run.h"

#include <cstdio>

namespace run {

Expecting::Expecting(const CommonOptions &options, board::Board &board,
                     std::function<void(chip::Time)> end_by, const char *program)
    : options_(options), board_(board), program_(program), judge_(options.expectations) {
    judge_.on_decided = [this, end_by](size_t i) {
        const expect::Result &r = judge_.results()[i];
        if (r.state == expect::State::Failed) {
            std::fprintf(stderr, "%s: %s\n", program_, r.message.c_str());
            if (options_.keep_going)
                return;
            // The first failure ends the run; the rest are not judged.
            judge_.stop();
        }
        // The text the run waited for also ends it; what is still pending fails at the end.
        if (!ended_)
            end_by(board_.now());
    };
    board.listen_signals([this, before = board.signal_listener()](board::Signal signal,
                                                                  bool level) {
        if (before)
            before(signal, level);
        if (signal == board::Signal::LedGreen || signal == board::Signal::LedRed)
            judge_.on_led(signal == board::Signal::LedGreen ? expect::Led::Green : expect::Led::Red,
                          level, board_.now());
    });
    for (chip::Time t : judge_.deadlines())
        if (t != chip::kNever)
            board.scheduler.at(t, [this, t] { judge_.advance(t); });
}

int Expecting::finish(int status, chip::Time end, bool board_halted, Output &junit) {
    ended_ = true;
    judge_.finish(end, board_halted ? "the board halt" : "the run's end");
    using expect::State;
    const size_t failed = judge_.count(State::Failed);
    if (!options_.expectations.empty())
        std::fprintf(stderr, "%s: expectations: %zu met, %zu failed, %zu not judged\n", program_,
                     judge_.count(State::Met), failed, judge_.count(State::NotJudged));
    if (junit.is_open()) {
        junit.stream() << expect::junit_xml(options_.suite, program_, expect::cases_of(judge_),
                                            static_cast<double>(end) * 1e-9);
        junit.close();
    }
    // An expectation that failed is the run's verdict over a broken datasheet rule, which
    // stderr still names; a board that halted or an access no model covers keeps its own.
    return (status == 0 || status == kExitRuleBroken) && failed > 0 ? expect::kExitFailed : status;
}

} // namespace run
