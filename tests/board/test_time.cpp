// The event queue: events run in time order, those at the same time in the order they were
// scheduled, cancelled ones never, whatever order they were scheduled in and however many
// wait at once (the scenario schedules all its steps before the run).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chip/time.h"

namespace {

using board::Scheduler;
using board::Time;

TEST(Scheduler, RunsByTimeThenByOrderOfSchedulingAndSkipsCancelled) {
    std::mt19937_64 random(7);
    Scheduler scheduler;
    struct Expected {
        Time t;
        int order;
        bool cancelled;
    };
    std::vector<Expected> expected;
    std::vector<Scheduler::Id> ids;
    // What ran, when.
    struct Log {
        Scheduler &scheduler;
        std::vector<std::pair<Time, int>> ran;
        void add(int what) { ran.emplace_back(scheduler.now(), what); }
    } log{scheduler, {}};
    constexpr int kEvents = 2000;
    for (int i = 0; i < kEvents; ++i) {
        const Time t = random() % 300; // many events share a time
        expected.push_back(Expected{t, i, false});
        if (i % 2 == 0) // actions small enough to be held in place, and larger ones
            ids.push_back(scheduler.at(t, [log = &log, i] { log->add(i); }));
        else
            ids.push_back(
                scheduler.at(t, [log = &log, label = std::to_string(i) + std::string(40, '.')] {
                    log->add(std::stoi(label));
                }));
    }
    for (int i = 0; i < kEvents; i += 7) {
        scheduler.cancel(ids[static_cast<size_t>(i)]);
        expected[static_cast<size_t>(i)].cancelled = true;
    }
    // An event that schedules another at its own time runs it after every one already due.
    scheduler.at(150, [&] { scheduler.at(150, [&] { log.add(-1); }); });

    scheduler.advance_to(1000);

    std::vector<std::pair<Time, int>> want;
    for (Time t = 0; t < 300; ++t) {
        for (const Expected &e : expected)
            if (e.t == t && !e.cancelled)
                want.emplace_back(t, e.order);
        if (t == 150)
            want.emplace_back(t, -1);
    }
    EXPECT_EQ(log.ran, want);
    EXPECT_EQ(scheduler.next_time(), board::kNever);
    EXPECT_EQ(scheduler.now(), 1000u);
}

} // namespace
