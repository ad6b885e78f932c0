/*
 * Checks the running figures that OrderFlowStats derives from successive book updates: pressure
 * and its z-score, imbalance sums over windows of 5, 20 and 100, and counts of best-bid moves. The
 * tests build small books with levels and feed, push them into one stats object and judge the
 * result returned by that same update. State carries from one update to the next, so the order of
 * the feeds is part of each expectation, and each test starts with a new object. Tables cover
 * single updates and tick sequences, while a long run is compared with a direct recomputation.
 */
#include "tessel/core/order_flow_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tessel {
namespace {

// Gives one level per total, so levels({2000, 1000}) is 2000 at 10.00 and 1000 at 10.01, each held
// by a single exchange. Prices climb the same way for either side; the expectations here rest on
// the sizes, and the best bid is passed separately.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> totals) {
    std::vector<AggregatedLevel> result;
    double price = 10.0;
    for (std::int64_t total : totals) {
        result.push_back({price, total, {{"NSDQ", total}}});
        price += 0.01;
    }
    return result;
}

// A zero total still produces a level of size zero, so feed(stats, 0, 0) passes two non-empty
// vectors whose sizes add up to nothing. Without the last argument the update carries no best bid.
OrderFlowResult feed(OrderFlowStats& stats, std::int64_t bid_total, std::int64_t ask_total,
                     std::optional<double> best_bid = std::nullopt) {
    const auto bids = levels({bid_total});
    const auto asks = levels({ask_total});
    return stats.update(bids, asks, best_bid);
}

// ---- pressure and imbalance ----

struct TotalsCase {
    const char* name;
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    double pressure;
    // Absent when neither side has any size; the window sums are then expected to stay at 0.
    std::optional<double> imbalance;
};

void PrintTo(const TotalsCase& c, std::ostream* os) {
    *os << c.name;
}

class OrderFlowTotals : public testing::TestWithParam<TotalsCase> {};

TEST_P(OrderFlowTotals, FirstUpdateGivesPressureAndImbalance) {
    const TotalsCase& c = GetParam();
    OrderFlowStats stats;
    const OrderFlowResult r = stats.update(c.bids, c.asks, std::nullopt);
    EXPECT_DOUBLE_EQ(r.pressure, c.pressure);
    // After one update each window holds at most this one imbalance, so all three sums must agree.
    // For bids 2000 + 1000 against asks 600 + 400, pressure is 3000 / 1000 = 3 and imbalance is
    // (3000 - 1000) / 4000 = 0.5.
    const double cum = c.imbalance.value_or(0.0);
    EXPECT_DOUBLE_EQ(r.cum5, cum);
    EXPECT_DOUBLE_EQ(r.cum20, cum);
    EXPECT_DOUBLE_EQ(r.cum100, cum);
    EXPECT_EQ(r.pressure_z, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderFlowTotals,
    testing::Values(TotalsCase{"LevelsAreSummed", levels({2000, 1000}), levels({600, 400}), 3.0,
                               0.5},
                    TotalsCase{"AskHeavy", levels({1000}), levels({3000}), 1.0 / 3.0, -0.5},
                    TotalsCase{"NoAsksGivesPressureOne", levels({500}), {}, 1.0, 1.0},
                    TotalsCase{"NoBids", {}, levels({400}), 0.0, -1.0},
                    TotalsCase{"BothEmptyRecordsNoImbalance", {}, {}, 1.0, std::nullopt},
                    TotalsCase{"ZeroSizedLevelsRecordNoImbalance", levels({0}), levels({0}), 1.0,
                               std::nullopt}),
    [](const testing::TestParamInfo<TotalsCase>& info) { return std::string(info.param.name); });

TEST(OrderFlowStats, EmptyBookLeavesTheImbalanceWindowsUntouched) {
    OrderFlowStats stats;
    feed(stats, 100, 0);
    EXPECT_EQ(feed(stats, 0, 0).cum5, 1.0);
    OrderFlowResult r;
    // These four join the first for five recorded imbalances of 1, hence 5. With a 0 in between,
    // the last five would add up to only 4.
    for (int i = 0; i < 4; ++i) r = feed(stats, 100, 0);
    // Had the empty emission recorded a 0, it would still sit in the window of 5.
    EXPECT_EQ(r.cum5, 5.0);
}

TEST(OrderFlowStats, SixFullImbalancesFillTheWindowOfFiveOnly) {
    OrderFlowStats stats;
    OrderFlowResult r;
    // With no ask size each imbalance is (100 - 0) / 100 = 1, so a sum equals the number of
    // entries its window still holds; the sixth pushes the first out of the window of five.
    for (int i = 0; i < 6; ++i) r = feed(stats, 100, 0);
    EXPECT_EQ(r.cum5, 5.0);
    EXPECT_EQ(r.cum20, 6.0);
    EXPECT_EQ(r.cum100, 6.0);
}

// ---- pressure z-score ----

TEST(OrderFlowStats, ZScoreNeedsFivePressuresAndUsesThePopulationDeviation) {
    OrderFlowStats stats;
    // An ask of 1 makes the pressure equal to the bid, which gives the series 1, 2, 3, 4.
    for (std::int64_t bid = 1; bid <= 4; ++bid) {
        EXPECT_EQ(feed(stats, bid, 1).pressure_z, std::nullopt) << "update " << bid;
    }
    // Pressures 1..5: mean 3, population deviation sqrt(2) (the sample one would be sqrt(2.5)).
    const OrderFlowResult r = feed(stats, 5, 1);
    ASSERT_TRUE(r.pressure_z.has_value());
    // The newest pressure belongs to the window it is measured against: (5 - 3) / sqrt(2).
    EXPECT_DOUBLE_EQ(*r.pressure_z, 2.0 / std::sqrt(2.0));
}

TEST(OrderFlowStats, FlatPressureGivesZeroNotADivisionByZero) {
    OrderFlowStats stats;
    OrderFlowResult r;
    for (int i = 0; i < 5; ++i) r = feed(stats, 300, 100);
    ASSERT_TRUE(r.pressure_z.has_value());
    EXPECT_EQ(*r.pressure_z, 0.0);
}

// Every figure against a plain recomputation over the whole run, past every window's eviction.
TEST(OrderFlowStats, MatchesANaiveRecomputationOverALongRun) {
    OrderFlowStats stats;
    // The two histories need separate vectors because an empty book adds a pressure of 1 but no
    // imbalance, so their lengths drift apart.
    std::vector<double> pressures;
    std::vector<double> imbalances;
    auto last_sum = [&](std::size_t n) {
        double sum = 0.0;
        // Until n values exist the sum starts at index 0; the comparison also keeps the unsigned
        // subtraction from wrapping.
        const std::size_t from = imbalances.size() > n ? imbalances.size() - n : 0;
        for (std::size_t i = from; i < imbalances.size(); ++i) sum += imbalances[i];
        return sum;
    };
    // 33 of the 230 steps are empty, which leaves 197 imbalances, enough to evict from the window
    // of 100 as well.
    for (int step = 0; step < 230; ++step) {
        SCOPED_TRACE(step);
        // Every seventh emission sees an empty book; the others vary irregularly.
        const bool empty = step % 7 == 3;
        const std::int64_t bid = empty ? 0 : 100 + (step * 37) % 91;
        // The remainder is also 0 at steps 0, 71 and 142, where bids stand alone: pressure falls
        // back to 1 and imbalance is 1.
        const std::int64_t ask = empty ? 0 : (step * 53) % 71;
        const OrderFlowResult r = feed(stats, bid, ask);

        const double pressure = ask > 0 ? static_cast<double>(bid) / static_cast<double>(ask) : 1.0;
        pressures.push_back(pressure);
        if (bid + ask > 0) {
            imbalances.push_back(static_cast<double>(bid - ask) / static_cast<double>(bid + ask));
        }
        // Pressure is one division of the same integers, so it must match exactly. The sums and
        // the z-score get a tolerance because a different order of additions may round
        // differently.
        EXPECT_EQ(r.pressure, pressure);
        EXPECT_NEAR(r.cum5, last_sum(5), 1e-9);
        EXPECT_NEAR(r.cum20, last_sum(20), 1e-9);
        EXPECT_NEAR(r.cum100, last_sum(100), 1e-9);

        // The z-score looks at the last 20 pressures, the current one included, and needs at least
        // 5.
        const std::size_t n = std::min<std::size_t>(pressures.size(), 20);
        if (n < 5) {
            EXPECT_EQ(r.pressure_z, std::nullopt);
            continue;
        }
        double mean = 0.0;
        for (std::size_t i = pressures.size() - n; i < pressures.size(); ++i) mean += pressures[i];
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (std::size_t i = pressures.size() - n; i < pressures.size(); ++i) {
            var += (pressures[i] - mean) * (pressures[i] - mean);
        }
        const double sd = std::sqrt(var / static_cast<double>(n));
        ASSERT_TRUE(r.pressure_z.has_value());
        // A deviation this close to zero counts as a flat series and gives 0, since dividing by it
        // would only magnify rounding noise.
        EXPECT_NEAR(*r.pressure_z, sd > 1e-9 ? (pressure - mean) / sd : 0.0, 1e-9);
    }
}

// ---- best-bid ticks ----

struct TickStep {
    std::optional<double> best_bid;
    // Both counts are the totals expected after this step, not the change it causes.
    std::uint32_t upticks;
    std::uint32_t downticks;
};

struct TickCase {
    const char* name;
    std::vector<TickStep> steps;
};

void PrintTo(const TickCase& c, std::ostream* os) {
    *os << c.name;
}

class OrderFlowTicks : public testing::TestWithParam<TickCase> {};

TEST_P(OrderFlowTicks, CountsMovesBeyondTheThreshold) {
    OrderFlowStats stats;
    const auto& steps = GetParam().steps;
    // One stats object sees the whole sequence, because a tick exists only relative to an earlier
    // best bid.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        const OrderFlowResult r = feed(stats, 100, 100, steps[i].best_bid);
        EXPECT_EQ(r.upticks, steps[i].upticks);
        EXPECT_EQ(r.downticks, steps[i].downticks);
    }
}

// A short name for a missing best bid that converts to the optional inside the brace lists below.
constexpr std::nullopt_t kAbsent = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderFlowTicks,
    testing::Values(
        // 10.009995 is 0.000005 under 10.01: no move; 10.0099 is 0.0001 under 10.009995.
        TickCase{"SubThresholdDropIsNoMove",
                 {{10.00, 0, 0}, {10.01, 1, 0}, {10.01, 1, 0}, {10.009995, 1, 0}, {10.0099, 1, 1}}},
        TickCase{"AbsentBestBidKeepsThePreviousOne",
                 {{10.01, 0, 0}, {kAbsent, 0, 0}, {10.02, 1, 0}}},
        TickCase{"FirstBestBidIsNoMove", {{kAbsent, 0, 0}, {10.0, 0, 0}, {9.0, 0, 1}}},
        // The previous best bid follows even unrecorded moves, so a creep never adds up.
        TickCase{"CreepBelowTheThresholdNeverCounts",
                 {{10.0, 0, 0}, {10.000008, 0, 0}, {10.000016, 0, 0}, {10.000024, 0, 0}}}),
    [](const testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

TEST(OrderFlowStats, RemembersTheLastTwentyMovesOnly) {
    OrderFlowStats stats;
    double bid = 10.0;
    OrderFlowResult r = feed(stats, 100, 100, bid);
    // The first feed only sets the reference price, so these are 25 upward moves, of which the
    // latest 20 are kept.
    for (int i = 0; i < 25; ++i) r = feed(stats, 100, 100, bid += 0.01);
    EXPECT_EQ(r.upticks, 20u);
    EXPECT_EQ(r.downticks, 0u);
    // Each drop pushes out the oldest remembered rise: 20 - 3 = 17 up and 3 down, still 20 moves
    // in all.
    for (int i = 0; i < 3; ++i) r = feed(stats, 100, 100, bid -= 0.01);
    EXPECT_EQ(r.upticks, 17u);
    EXPECT_EQ(r.downticks, 3u);
}

}  // namespace
}  // namespace tessel
