#include "tessel/core/seq_tracker.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tessel::SeqGap;

struct Step {
    std::uint64_t got;
    std::optional<SeqGap> gap;
};

TEST(SeqTracker, ReportsOnlyForwardGapsAndAlwaysTakesTheNewValue) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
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
    EXPECT_EQ(t.observe(500), std::nullopt);
    EXPECT_EQ(t.observe(502), (SeqGap{1, 500, 502}));
}

}  // namespace
