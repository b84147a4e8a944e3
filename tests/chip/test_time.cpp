// The event queue: events run in time order, those at the same time in the order they were
// scheduled, cancelled ones never, whatever order they were scheduled in and however many
// wait at once (the scenario schedules all its steps before the run).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chip/time.h"

namespace {

using chip::Scheduler;
using chip::Time;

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
    EXPECT_EQ(scheduler.next_time(), chip::kNever);
    EXPECT_EQ(scheduler.now(), 1000u);
}

// Sources with a slot of their own (a frame's end, the next conversion) and queued events
// share one order: by time, then by when each was scheduled; re-arming a slot moves its one
// event, disarming drops it, and a slot's event may arm the slot again.
TEST(Scheduler, SlotEventsRunAmongQueuedOnesByTimeThenOrderOfScheduling) {
    Scheduler scheduler;
    std::vector<std::pair<Time, std::string>> ran;
    struct Source {
        Scheduler *scheduler;
        std::vector<std::pair<Time, std::string>> *ran;
        std::string name;
        Time again = 0; // arms itself this long after its event, once
        Scheduler::Slot slot = 0;
    };
    Source sources[4] = {{&scheduler, &ran, "a", 0},
                         {&scheduler, &ran, "b", 5},
                         {&scheduler, &ran, "c", 0},
                         {&scheduler, &ran, "d", 0}};
    for (Source &s : sources)
        s.slot = scheduler.add_slot(
            [](void *context) {
                Source &src = *static_cast<Source *>(context);
                src.ran->emplace_back(src.scheduler->now(), src.name);
                if (src.again != 0) {
                    src.scheduler->arm(src.slot, src.scheduler->now() + src.again);
                    src.again = 0;
                }
            },
            &s);
    auto queued = [&](Time t, const char *name) {
        scheduler.at(t, [&ran, &scheduler, name] { ran.emplace_back(scheduler.now(), name); });
    };
    struct Step {
        char what; // 'q' queue an event, 'a' arm a slot, 'd' disarm it
        int source;
        Time t;
        const char *name;
    };
    const Step steps[] = {
        {'q', 0, 10, "q1"}, {'a', 0, 10, ""},   // same time: in the order scheduled
        {'a', 1, 10, ""},   {'q', 0, 10, "q2"}, //
        {'a', 2, 30, ""},   {'a', 2, 20, ""},   // re-armed earlier: runs once, at 20
        {'q', 0, 20, "q3"}, {'a', 0, 3, ""},    // re-armed: the one at 10 no longer runs
        {'a', 3, 40, ""},   {'d', 3, 0, ""},    // disarmed: never runs
        {'q', 0, 15, "q4"},                     // b's own re-arm (at 15) comes after q4
    };
    for (const Step &step : steps) {
        if (step.what == 'q')
            queued(step.t, step.name);
        else if (step.what == 'a')
            scheduler.arm(sources[step.source].slot, step.t);
        else
            scheduler.disarm(sources[step.source].slot);
    }
    EXPECT_EQ(scheduler.next_time(), 3u);
    EXPECT_TRUE(scheduler.armed(sources[0].slot));
    EXPECT_FALSE(scheduler.armed(sources[3].slot));

    scheduler.advance_to(100);

    const std::vector<std::pair<Time, std::string>> want = {
        {3, "a"}, {10, "q1"}, {10, "b"}, {10, "q2"}, {15, "q4"}, {15, "b"}, {20, "c"}, {20, "q3"}};
    EXPECT_EQ(ran, want);
    EXPECT_EQ(scheduler.next_time(), chip::kNever);
    EXPECT_FALSE(scheduler.armed(sources[1].slot));
}

// The slots live in the scheduler: a source beyond them is refused, not written past its end,
// and every slot it took still runs its own event.
TEST(Scheduler, SlotsBeyondItsRoomAreRefusedAndEveryTakenSlotRuns) {
    Scheduler scheduler;
    std::vector<int> ran;
    struct Source {
        std::vector<int> *ran;
        int number;
    };
    std::vector<Source> sources(64);
    std::vector<Scheduler::Slot> slots;
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) {
        sources[i] = {&ran, i};
        try {
            slots.push_back(scheduler.add_slot(
                [](void *context) {
                    const Source &s = *static_cast<Source *>(context);
                    s.ran->push_back(s.number);
                },
                &sources[i]));
        } catch (const std::length_error &) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    ASSERT_GE(slots.size(), 5u); // USART1, SPI1's two, the converter's two
    for (size_t i = 0; i < slots.size(); ++i)
        scheduler.arm(slots[i], 100 - i); // the last taken runs first
    scheduler.advance_to(100);
    std::vector<int> want;
    for (size_t i = slots.size(); i-- > 0;)
        want.push_back(static_cast<int>(i));
    EXPECT_EQ(ran, want);
}

} // namespace
