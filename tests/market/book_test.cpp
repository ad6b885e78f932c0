/*
 * Checks the order book: how depth events change its rows, how rows are merged into price levels,
 * and how prices become integer keys. Events are built by the event and erase helpers and applied
 * to an OrderBook, whose rows, levels, best prices and update count are then compared with
 * expected values. Small hand-written cases pin each rule, while a large random book is compared
 * with a plain rebuild in reference_levels. Separate groups cover NaN prices and the rounding and
 * limits of price_key, on which the merging rests.
 */
#include "tessel/core/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tessel {

// Lets gtest print a row readably when a comparison fails. It stands in namespace tessel, outside
// the unnamed one, because gtest finds it by argument-dependent lookup in the namespace of
// BookRow.
void PrintTo(const BookRow& row, std::ostream* os) {
    *os << "{\"" << row.exchange << "\", " << row.price << ", " << row.size << "}";
}

void PrintTo(const AggregatedLevel& level, std::ostream* os) {
    *os << "{" << level.price << ", total " << level.total_size << ", [";
    for (const auto& [exchange, size] : level.exchanges) *os << " \"" << exchange << "\" " << size;
    *os << " ]}";
}

namespace {

// NaN compares unequal to everything, itself included, so an expected row holding it could never
// match; the NaN tests therefore check counts, levels and best prices instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// The defaults keep the cases short: an insert from one exchange unless a test cares about either.
DepthEvent event(Side side, std::int32_t position, double price, std::int64_t size,
                 std::string exchange = "NSDQ", DepthOperation operation = DepthOperation::Insert) {
    return DepthEvent{std::move(exchange), price, size, position, side, operation};
}

// Carries no price, size or exchange, because a delete is decided by side and position alone.
DepthEvent erase(Side side, std::int32_t position) {
    return event(side, position, 0.0, 0, "", DepthOperation::Delete);
}

std::vector<double> prices_of(const std::vector<AggregatedLevel>& levels) {
    std::vector<double> prices;
    for (const auto& level : levels) prices.push_back(level.price);
    return prices;
}

// ---- apply ----

struct ApplyCase {
    // Becomes part of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    std::vector<DepthEvent> events;
    // The rows that must remain on this side, keyed by position. The comparison is exact, so a
    // leftover row fails as well as a missing one.
    OrderBook::Rows bids;
    OrderBook::Rows asks;
};

void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

class OrderBookApply : public testing::TestWithParam<ApplyCase> {};

// The update count follows the events, not their effect: the first case applies three events, two
// of them deletes of empty positions, and must count 3 though a single row is left.
TEST_P(OrderBookApply, LeavesExactlyTheExpectedRowsAndCountsEveryEvent) {
    const ApplyCase& c = GetParam();
    OrderBook book;
    for (const auto& e : c.events) book.apply(e);
    EXPECT_EQ(book.bids(), c.bids);
    EXPECT_EQ(book.asks(), c.asks);
    EXPECT_EQ(book.update_count(), c.events.size());
}

constexpr Side kBid = Side::Bid;
constexpr Side kAsk = Side::Ask;
constexpr DepthOperation kUpdate = DepthOperation::Update;
constexpr DepthOperation kDelete = DepthOperation::Delete;

// Positions are independent slots, not a list that shifts. In InsertReplacesWithoutShifting, B at
// 10.5 takes position 0 from A while C stays at 1; in DeleteLeavesTheGapOpen, removing position 1
// leaves rows at 0 and 2. A size of zero removes the row whatever the operation, and an update of
// an empty position stores it. The lambda at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderBookApply,
    testing::Values(
        ApplyCase{"DeleteOfEmptyPositionStillCounts",
                  {event(kBid, 0, 10.0, 100, "A"), erase(kBid, 5), erase(kAsk, 0)},
                  {{0, {"A", 10.0, 100}}},
                  {}},
        ApplyCase{"UpdateWithSizeZeroRemoves",
                  {event(kBid, 1, 10.0, 100), event(kBid, 1, 10.0, 0, "NSDQ", kUpdate)},
                  {},
                  {}},
        ApplyCase{"InsertWithSizeZeroRemoves",
                  {event(kAsk, 1, 10.0, 100), event(kAsk, 1, 10.0, 0)},
                  {},
                  {}},
        ApplyCase{"DeleteIgnoresTheSizeItCarries",
                  {event(kBid, 2, 10.0, 100), event(kBid, 2, 10.0, 100, "NSDQ", kDelete)},
                  {},
                  {}},
        ApplyCase{"InsertReplacesWithoutShifting",
                  {event(kBid, 0, 10.0, 100, "A"), event(kBid, 1, 9.99, 50, "C"),
                   event(kBid, 0, 10.5, 200, "B")},
                  {{0, {"B", 10.5, 200}}, {1, {"C", 9.99, 50}}},
                  {}},
        ApplyCase{"UpdateOfEmptyPositionStores",
                  {event(kAsk, 3, 10.2, 40, "ARCA", kUpdate)},
                  {},
                  {{3, {"ARCA", 10.2, 40}}}},
        ApplyCase{"DeleteLeavesTheGapOpen",
                  {event(kAsk, 0, 10.1, 1), event(kAsk, 1, 10.2, 2), event(kAsk, 2, 10.3, 3),
                   erase(kAsk, 1)},
                  {},
                  {{0, {"NSDQ", 10.1, 1}}, {2, {"NSDQ", 10.3, 3}}}},
        ApplyCase{"SidesAreSeparate",
                  {event(kBid, 0, 10.0, 100), event(kAsk, 0, 10.1, 100), erase(kAsk, 0)},
                  {{0, {"NSDQ", 10.0, 100}}},
                  {}}),
    [](const testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

// ---- aggregate and best prices ----

TEST(OrderBookAggregate, MergesOnePriceAndOrdersPairsLargestFirstWhateverTheRowOrder) {
    struct Row {
        const char* exchange;
        double price;
        std::int64_t size;
    };
    // The two prices are one key apart, 100001 and 100002, so A and B must merge while C stays
    // separate.
    std::array<Row, 3> rows{{{"A", 10.0001, 100}, {"B", 10.0001, 300}, {"C", 10.0002, 50}}};
    // Bids run from the highest price, so C comes first despite its small size. The second level
    // adds 100 and 300 to 400 and lists B before A by size.
    const std::vector<AggregatedLevel> expected{
        {10.0002, 50, Pairs{{"C", 50}}},
        {10.0001, 400, Pairs{{"B", 300}, {"A", 100}}},
    };
    // Every order of arrival (the hash map walks in an order that follows it) and every
    // assignment of positions, so the result cannot hang on the walking order.
    std::array<std::size_t, 3> order{0, 1, 2};
    // next_permutation visits every order only when it starts from the sorted one, which is why
    // positions is set up afresh for each order of arrival. That makes 6 times 6, or 36 books.
    do {
        std::array<std::int32_t, 3> positions{0, 1, 2};
        do {
            OrderBook book;
            for (std::size_t i : order) {
                book.apply(
                    event(Side::Bid, positions[i], rows[i].price, rows[i].size, rows[i].exchange));
            }
            SCOPED_TRACE(testing::Message()
                         << "order " << order[0] << order[1] << order[2] << " positions "
                         << positions[0] << positions[1] << positions[2]);
            EXPECT_EQ(book.aggregate(Side::Bid, 10), expected);
        } while (std::next_permutation(positions.begin(), positions.end()));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(OrderBookAggregate, BidsHighestFirstAsksLowestFirst) {
    OrderBook book;
    // The same unsorted prices go to both sides, so only the sorting rule can make the results
    // differ. The book ends up crossed, with a best bid of 10.03 over a best ask of 10.00, and it
    // keeps that as it is.
    const std::array<double, 4> prices{10.02, 10.00, 10.03, 10.01};
    for (std::int32_t i = 0; i < 4; ++i) {
        book.apply(event(Side::Bid, i, prices[i], 100));
        book.apply(event(Side::Ask, i, prices[i], 100));
    }
    EXPECT_EQ(prices_of(book.aggregate(Side::Bid, 10)),
              (std::vector<double>{10.03, 10.02, 10.01, 10.00}));
    EXPECT_EQ(prices_of(book.aggregate(Side::Ask, 10)),
              (std::vector<double>{10.00, 10.01, 10.02, 10.03}));
    EXPECT_EQ(book.best_bid(), 10.03);
    EXPECT_EQ(book.best_ask(), 10.00);
}

struct DepthCase {
    Side side;
    std::size_t depth;
    // The smaller of the requested depth and the 15 levels the test builds.
    std::size_t expected_levels;
};

void PrintTo(const DepthCase& c, std::ostream* os) {
    *os << (c.side == Side::Bid ? "bid" : "ask") << " depth " << c.depth;
}

class OrderBookDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(OrderBookDepth, KeepsTheBestLevelsOnly) {
    const DepthCase& c = GetParam();
    // 7 and 15 share no factor, so (i * 7) % 15 gives each position once: 0, 7, 14, 6, 13 and so
    // on. With a count divisible by 7, rows would overwrite one another and levels would be
    // missing.
    constexpr int kLevels = 15;
    // Used for both the events and the expected list, so the doubles are identical and can be
    // compared exactly.
    auto price = [](int i) { return 10.0 + i * 0.01; };
    OrderBook book;
    for (int i = 0; i < kLevels; ++i) {
        // Scrambled positions, so that position order is not price order.
        book.apply(event(c.side, (i * 7) % kLevels, price(i), 100 + i));
    }
    std::vector<double> expected;
    for (std::size_t k = 0; k < c.expected_levels; ++k) {
        const int i = static_cast<int>(k);
        // The best bid is the highest price, so bids count down from index 14; the best ask is the
        // lowest, so asks count up from 0.
        expected.push_back(price(c.side == Side::Bid ? kLevels - 1 - i : i));
    }
    EXPECT_EQ(prices_of(book.aggregate(c.side, c.depth)), expected);
}

// Depth 0 gives no levels, and depth 100 gives the 15 that exist without padding.
INSTANTIATE_TEST_SUITE_P(Cases, OrderBookDepth,
                         testing::Values(DepthCase{Side::Bid, 10, 10}, DepthCase{Side::Ask, 10, 10},
                                         DepthCase{Side::Bid, 0, 0}, DepthCase{Side::Bid, 1, 1},
                                         DepthCase{Side::Bid, 15, 15},
                                         DepthCase{Side::Ask, 100, 15}));

// Levels are merged by rounded key, and both prices have key 100000. Best prices are compared
// unrounded, so the best bid is the higher of the two and the best ask the lower.
TEST(OrderBookAggregate, PricesAgreeingToFourDecimalsShareALevelButNotTheBestPrice) {
    OrderBook book;
    for (Side side : {Side::Bid, Side::Ask}) {
        book.apply(event(side, 0, 10.00004, 100, "A"));
        book.apply(event(side, 1, 10.00001, 200, "B"));
    }
    for (Side side : {Side::Bid, Side::Ask}) {
        const auto levels = book.aggregate(side, 10);
        ASSERT_EQ(levels.size(), 1u);
        // Which of the two prices the level shows depends on the walking order.
        EXPECT_TRUE(levels[0].price == 10.00004 || levels[0].price == 10.00001) << levels[0].price;
        EXPECT_EQ(levels[0].total_size, 300);
        EXPECT_EQ(levels[0].exchanges, (Pairs{{"B", 200}, {"A", 100}}));
    }
    EXPECT_EQ(book.best_bid(), 10.00004);
    EXPECT_EQ(book.best_ask(), 10.00001);
}

TEST(OrderBookAggregate, EmptySideHasNoLevelsAndNoBestPrice) {
    OrderBook book;
    EXPECT_TRUE(book.aggregate(Side::Bid, 10).empty());
    EXPECT_EQ(book.best_bid(), std::nullopt);

    book.apply(event(Side::Bid, 0, 10.0, 100));
    EXPECT_TRUE(book.aggregate(Side::Ask, 10).empty());
    EXPECT_EQ(book.best_ask(), std::nullopt);

    // A side emptied by a delete must look like one that never had a row: no levels, and no value
    // for the best price instead of a zero or the old one.
    book.apply(erase(Side::Bid, 0));
    EXPECT_TRUE(book.aggregate(Side::Bid, 10).empty());
    EXPECT_EQ(book.best_bid(), std::nullopt);
}

TEST(OrderBookAggregate, KeepsAnEmptyExchangeText) {
    OrderBook book;
    // The missing name is ordinary data: the row keeps its own entry and takes its place by size,
    // here ahead of IEX.
    book.apply(event(Side::Ask, 0, 10.5, 200, ""));
    book.apply(event(Side::Ask, 1, 10.5, 100, "IEX"));
    EXPECT_EQ(book.aggregate(Side::Ask, 10),
              (std::vector<AggregatedLevel>{{10.5, 300, Pairs{{"", 200}, {"IEX", 100}}}}));
}

// The levels rebuilt the plain way: an ordered map of keys and a stable sort of each level's
// pairs, walking the side in the same order as the book.
std::vector<AggregatedLevel> reference_levels(const OrderBook::Rows& rows, Side side,
                                              std::size_t depth) {
    std::map<std::int64_t, AggregatedLevel> by_key;
    for (const auto& [position, row] : rows) {
        // A new key takes the price of the first row walked, and later rows do not change it. Rows
        // in one level can differ below the fourth decimal, so the price shown depends on the
        // walk.
        auto [it, added] = by_key.try_emplace(price_key(row.price));
        if (added) it->second.price = row.price;
        it->second.total_size += row.size;
        it->second.exchanges.emplace_back(row.exchange, row.size);
    }
    std::vector<AggregatedLevel> levels;
    for (auto& [key, level] : by_key) {
        // Stable, so equal sizes keep the order of the walk. The book has to settle ties the same
        // way to match.
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        levels.push_back(std::move(level));
    }
    // The map runs from the lowest key, which suits asks; bids are turned round. This has to come
    // before the cut to depth, or the best bids would be the ones dropped.
    if (side == Side::Bid) std::reverse(levels.begin(), levels.end());
    if (levels.size() > depth) levels.resize(depth);
    return levels;
}

// The parameter is the number of different prices the rows are drawn from, which sets how many
// rows share a level.
class OrderBookLargeBook : public testing::TestWithParam<int> {};

TEST_P(OrderBookLargeBook, MatchesAPlainRebuild) {
    // 3,000 rows a side over GetParam() cent-spaced prices, sub-cent noise inside each level and
    // sizes drawn from a handful of values so that ties are common; then churn of the kind a
    // feed produces. With few prices most rows share a level; with very many nearly every row is
    // a level of its own, so the keys are many and scattered.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(0, GetParam() - 1);
    std::uniform_int_distribution<int> noise(-4, 4);
    std::uniform_int_distribution<std::int64_t> lots(1, 5);
    std::uniform_int_distribution<std::size_t> venue(0, 7);
    const std::array<const char*, 8> venues{"NSDQ", "ARCA", "BATS", "EDGX",
                                            "IEX",  "",     "MEMX", "BYX"};
    // Bids spread down from 50000.00 and asks up from 50000.01, so the sides do not cross. The
    // noise is at most 0.000004, or 0.04 of a key step, so rows meant for the same cent keep the
    // same key. The fixed seed lets a failing book be built again.
    auto random_row = [&](Side side, std::int32_t position) {
        const double cents = level(rng) * 0.01;
        const double base = side == Side::Bid ? 50000.0 - cents : 50000.01 + cents;
        return event(side, position, base + noise(rng) * 1e-6, lots(rng) * 100, venues[venue(rng)]);
    };
    OrderBook book;
    for (Side side : {Side::Bid, Side::Ask}) {
        for (std::int32_t position = 0; position < 3000; ++position) {
            book.apply(random_row(side, position));
        }
        // Every seventh position changes: the even ones (0, 14, 28) are deleted and the odd ones
        // (7, 21, 35) get a new row, leaving gaps and moved prices for aggregate to handle.
        for (std::int32_t position = 0; position < 3000; position += 7) {
            book.apply(position % 2 == 0 ? erase(side, position) : random_row(side, position));
        }
    }
    for (Side side : {Side::Bid, Side::Ask}) {
        // The first two depths can cut the list short; 10000 exceeds the 3000 rows of a side, so
        // there every level is compared.
        for (std::size_t depth : {std::size_t{10}, std::size_t{50}, std::size_t{10000}}) {
            SCOPED_TRACE(testing::Message() << (side == Side::Bid ? "bid" : "ask") << " " << depth);
            const auto& rows = side == Side::Bid ? book.bids() : book.asks();
            // Exact equality, including level prices and the order of ties, works only because
            // both sides of the comparison walk the rows in the same order.
            EXPECT_EQ(book.aggregate(side, depth), reference_levels(rows, side, depth));
        }
    }
}

// With 300 prices about ten rows share each level; with a million nearly every row stands alone.
INSTANTIATE_TEST_SUITE_P(PriceCounts, OrderBookLargeBook, testing::Values(300, 1000000));

// ---- rows whose price is not a number ----

TEST(OrderBookNaN, ManyNaNRowsAmongRealOnesNeitherShowNorDisturbTheRest) {
    // Enough rows that a sort which compared NaN prices would run off its range.
    constexpr int kRows = 64;
    OrderBook book;
    std::vector<double> expected_bids;
    for (int i = 0; i < kRows; ++i) {
        // Even positions hold 32 real prices falling from 20.0 to 19.38, each followed by a NaN
        // row.
        const double price = i % 2 == 0 ? 20.0 - i * 0.01 : kNaN;
        book.apply(event(Side::Bid, i, price, 10 + i));
        if (i % 2 == 0) expected_bids.push_back(price);
    }
    // A real row at price key 0, the key price_key gives NaN: the NaN rows must not join it.
    book.apply(event(Side::Bid, kRows, 0.00001, 5, "ZERO"));
    expected_bids.push_back(0.00001);

    // The depth is far above the 33 real levels, so a NaN level that slipped in would not be cut
    // off unseen.
    const auto levels = book.aggregate(Side::Bid, 1000);
    EXPECT_EQ(prices_of(levels), expected_bids);
    EXPECT_EQ(levels.back(), (AggregatedLevel{0.00001, 5, Pairs{{"ZERO", 5}}}));
    EXPECT_EQ(book.best_bid(), 20.0);
    // NaN rows are hidden from the levels but still stored: all 64 rows of the loop and the extra
    // one are there.
    EXPECT_EQ(book.bids().size(), static_cast<std::size_t>(kRows + 1));
}

TEST(OrderBookNaN, BestPriceSkipsNaNWhereverItSits) {
    // NaN at every place of the walk: a search that starts from the first row would stick to it.
    for (std::int32_t nan_position = 0; nan_position < 5; ++nan_position) {
        SCOPED_TRACE(nan_position);
        OrderBook book;
        double price = 10.0;
        for (std::int32_t position = 0; position < 5; ++position) {
            const bool is_nan = position == nan_position;
            book.apply(event(Side::Bid, position, is_nan ? kNaN : price, 100));
            book.apply(event(Side::Ask, position, is_nan ? kNaN : price + 1.0, 100));
            // The price moves only after a real row, so the four real bids are 10.00, 9.99, 9.98
            // and 9.97 wherever the NaN sits.
            if (!is_nan) price -= 0.01;
        }
        EXPECT_EQ(book.best_bid(), 10.0);
        // After the loop price is one step below the last real bid, about 9.96. Adding the step
        // back and the offset of 1.0 gives the lowest ask, about 10.97.
        EXPECT_EQ(book.best_ask(), price + 0.01 + 1.0);
        EXPECT_EQ(book.aggregate(Side::Bid, 10).size(), 4u);
        EXPECT_EQ(book.aggregate(Side::Ask, 10).size(), 4u);
    }
}

// A NaN row still occupies its position, so later events reach it like any other: position 1 is
// deleted, and position 0 gets a real price and appears in the levels. All four events count.
TEST(OrderBookNaN, NaNRowsCanBeRewrittenAndDeleted) {
    OrderBook book;
    book.apply(event(Side::Ask, 0, kNaN, 100, "A"));
    book.apply(event(Side::Ask, 1, kNaN, 200, "B"));
    EXPECT_EQ(book.best_ask(), std::nullopt);
    EXPECT_TRUE(book.aggregate(Side::Ask, 10).empty());

    book.apply(erase(Side::Ask, 1));
    book.apply(event(Side::Ask, 0, 10.5, 100, "A", DepthOperation::Update));
    EXPECT_EQ(book.best_ask(), 10.5);
    EXPECT_EQ(book.aggregate(Side::Ask, 10),
              (std::vector<AggregatedLevel>{{10.5, 100, Pairs{{"A", 100}}}}));
    EXPECT_EQ(book.asks().size(), 1u);
    EXPECT_EQ(book.update_count(), 4u);
}

// ---- price_key ----

struct KeyCase {
    double price;
    std::int64_t key;
    bool exact_half;  // price * 10000 is exactly k + 0.5, so the row tests the tie rule
};

// 17 digits are enough to tell any two doubles apart; with the default six, 922337203685477.5 and
// 922337203685477.6 would print alike.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << std::setprecision(17) << c.price << " -> " << c.key;
}

class PriceKey : public testing::TestWithParam<KeyCase> {};

TEST_P(PriceKey, RoundsHalvesAwayFromZeroAndSaturates) {
    const KeyCase& c = GetParam();
    // Many decimals that look like ties are not ties once stored in binary. Without this check
    // such a row would pass while testing nothing about halves.
    if (c.exact_half) {
        const double scaled = c.price * 10000.0;
        ASSERT_EQ(std::fabs(scaled - std::trunc(scaled)), 0.5) << "not a tie: " << scaled;
    }
    EXPECT_EQ(price_key(c.price), c.key);
}

// The key is the price times 10000, rounded to a whole number. For 0.00025 that is 2.5, which must
// give 3 where rounding to even would give 2; -0.00025 must give -3, where adding a half and
// rounding down would give -2. Results beyond the int64 range stop at its ends, since converting
// such a double directly is undefined in C++, and NaN gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PriceKey,
    testing::Values(
        KeyCase{0.0, 0, false}, KeyCase{10.00004, 100000, false}, KeyCase{10.00001, 100000, false},
        KeyCase{9.99996, 100000, false},
        // Ties: an even neighbour shows the difference from rounding halves to even.
        KeyCase{0.00025, 3, true}, KeyCase{-0.00025, -3, true}, KeyCase{10.00005, 100001, true},
        KeyCase{-10.00005, -100001, true}, KeyCase{10.00025, 100003, true},
        KeyCase{-10.00025, -100003, true},
        // The decimal text is not what is rounded: 0.00015 * 10000 is 1.4999999999999998.
        KeyCase{0.00015, 1, false},
        // 922337203685477.5 * 10000 is the largest double below 2^63.
        KeyCase{922337203685477.5, 9223372036854774784, false},
        // 922337203685477.6 * 10000 is exactly 2^63, one past the largest int64.
        KeyCase{922337203685477.6, kMax, false}, KeyCase{1e300, kMax, false},
        KeyCase{kInf, kMax, false}, KeyCase{-922337203685477.6, kMin, false},
        KeyCase{-1e300, kMin, false}, KeyCase{-kInf, kMin, false}, KeyCase{kNaN, 0, false}));

}  // namespace
}  // namespace tessel
