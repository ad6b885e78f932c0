/*
 * Feeds hand-made runs of sequence numbers to SeqTracker and GapCounter and compares the answer to
 * each number. SeqTracker sets each number against the one before it and reports a jump at once.
 * GapCounter also takes an arrival time and holds a hole as pending, so that a late number can
 * still fill it before it is counted. Both keep state between calls, so the order of steps matters
 * and each run starts with a fresh object.
 */
#include "tessel/core/seq_tracker.hpp"
#include "tessel/core/feed_health.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tessel::SeqGap;

struct Step {
    std::uint64_t got;
    // Empty when no gap is expected; otherwise the count missing, the number before and the number
    // that arrived: 100 then 105 gives {4, 100, 105}.
    std::optional<SeqGap> gap;
};

TEST(SeqTracker, ReportsOnlyForwardGapsAndAlwaysTakesTheNewValue) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // A step back or a repeat is no gap but becomes the new base: in 5, 2, 3, 5 the last step is
    // measured from 3, so only 4 is missing.
    const std::vector<std::vector<Step>> runs = {
        {{100, {}}, {105, SeqGap{4, 100, 105}}, {106, {}}},
        {{3, {}}, {7, SeqGap{3, 3, 7}}},
        {{5, {}}, {2, {}}, {3, {}}, {5, SeqGap{1, 3, 5}}},
        {{100, {}}, {100, {}}, {7, {}}, {8, {}}},
        {{0, {}}, {50, {}}, {52, SeqGap{1, 50, 52}}},  // a zero makes the next one "first"
        {{1, {}}, {max, SeqGap{max - 2, 1, max}}, {0, {}}, {max, {}}},
    };
    for (const auto& run : runs) {
        tessel::SeqTracker t;
        for (const auto& step : run) {
            EXPECT_EQ(t.observe(step.got), step.gap) << "got=" << step.got;
            EXPECT_EQ(t.last(), step.got);
        }
    }
}

TEST(SeqTracker, FirstRecordAfterResetNeverReportsAGap) {
    tessel::SeqTracker t;
    t.observe(10);
    t.reset();
    // Measured from 10 this would be a gap of 489, so an empty answer shows that reset() dropped
    // the old number.
    EXPECT_EQ(t.observe(500), std::nullopt);
    EXPECT_EQ(t.observe(502), (SeqGap{1, 500, 502}));
}

}  // namespace

namespace {

using Gaps = tessel::GapCounter;
using namespace std::chrono_literals;

// Each step: a sequence number arriving `at` after the start, and how many numbers that
// confirms as missing.
struct Arrival {
    std::uint64_t seq;
    std::chrono::milliseconds at;
    // What this one call returns, not a running total.
    std::uint64_t confirmed;
};

TEST(GapCounter, AHoleCountsOnlyOnceItStaysOpenPastTheGrace) {
    // In the filled-middle case, 10 then 15 opens 11 to 14; 12 arrives in time, so 11, 13 and 14
    // are counted at 1200ms.
    const std::vector<std::pair<const char*, std::vector<Arrival>>> cases = {
        {"in order", {{1, 0ms, 0}, {2, 0ms, 0}, {3, 2000ms, 0}}},
        {"a datagram overtakes a record still on its stream",
         {{1, 0ms, 0}, {3, 0ms, 0}, {2, 5ms, 0}, {4, 1500ms, 0}}},
        {"a skipped number counts after the grace",
         {{1, 0ms, 0}, {3, 0ms, 0}, {4, 500ms, 0}, {5, 1000ms, 1}, {6, 3000ms, 0}}},
        {"a filled middle leaves both ends missing",
         {{10, 0ms, 0}, {15, 0ms, 0}, {12, 100ms, 0}, {16, 1200ms, 3}}},
        {"a late number after its hole was counted counts nothing more",
         {{1, 0ms, 0}, {3, 0ms, 0}, {4, 1100ms, 1}, {2, 1200ms, 0}}},
        {"duplicates and old numbers are ignored",
         {{5, 0ms, 0}, {5, 0ms, 0}, {1, 0ms, 0}, {6, 2000ms, 0}}},
        {"holes opened apart expire apart",
         {{1, 0ms, 0}, {3, 0ms, 0}, {6, 600ms, 0}, {7, 1100ms, 1}, {8, 1700ms, 2}}},
    };
    for (const auto& [name, steps] : cases) {
        Gaps g;
        // Times are passed in as offsets from this instant, so the grace is tested without
        // sleeping.
        const auto t0 = Gaps::Clock::now();
        for (const auto& s : steps) {
            EXPECT_EQ(g.observe(s.seq, t0 + s.at), s.confirmed) << name << ": seq " << s.seq;
        }
    }
}

TEST(GapCounter, ResetForgetsPendingHolesAndTheLastNumber) {
    Gaps g;
    const auto t0 = Gaps::Clock::now();
    g.observe(100, t0);
    g.observe(105, t0);
    EXPECT_EQ(g.pending(), 4u);
    g.reset();
    // Two seconds is past the grace, so holes 101 to 104 would be counted here had they survived
    // the reset.
    EXPECT_EQ(g.observe(1, t0 + 2s), 0u) << "a new subscription starts numbering again";
    EXPECT_EQ(g.pending(), 0u);
    EXPECT_EQ(g.expire(t0 + 5s), 0u);
}

TEST(GapCounter, AFeedThatSkipsAtEveryRecordStaysBounded) {
    Gaps g;
    const auto t0 = Gaps::Clock::now();
    std::uint64_t confirmed = 0;
    // Only even numbers arrive, which leaves 19,999 odd ones missing. The time never moves, so
    // holes leave the pending set only because of its limit: 4096 stay and 15,903 are confirmed
    // early.
    for (std::uint64_t i = 1; i <= 20'000; ++i) confirmed += g.observe(2 * i, t0);
    EXPECT_LE(g.pending(), 4096u);
    EXPECT_EQ(confirmed + g.pending(), 19'999u) << "every missing number is counted once";
    EXPECT_EQ(g.expire(t0 + 1s), 4096u);
    EXPECT_EQ(g.pending(), 0u);
}

}  // namespace
