// TWS items to market events, the depth list rewrite for the position-keyed book, and the
// outgoing rate limit.

#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/broker/ibkr.hpp"
#include "tessel/core/book.hpp"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Fractions are dropped toward zero on both sides, so -150.7 gives -150, not -151. Casting a
// double outside the int64 range is undefined behaviour, so 9.3e18, just above the maximum of
// about 9.22e18, has to be caught before the cast. NaN becomes 0.
TEST(TwsConversion, SizesTruncateAndSaturate) {
    const struct {
        double in;
        std::int64_t want;
    } cases[] = {
        {150.7, 150},   {-150.7, -150},
        {0.5, 0},       {std::nan(""), 0},
        {1e30, kMax},   {-1e30, kMin},
        {9.3e18, kMax}, {std::numeric_limits<double>::infinity(), kMax},
        {300.0, 300},
    };
    for (const auto& c : cases) EXPECT_EQ(size_to_i64(c.in), c.want) << c.in;
}

// Only side 1 is a bid and every other tested number is an ask. Operation 0 inserts and 2 deletes,
// while unknown ones such as 3 or -4 fall back to an update, so an odd row still overwrites its
// position.
TEST(TwsConversion, DepthRowsSideAndOperation) {
    const struct {
        std::int32_t side;
        std::int32_t operation;
        Side want_side;
        DepthOperation want_op;
    } cases[] = {
        {1, 0, Side::Bid, DepthOperation::Insert},  {0, 1, Side::Ask, DepthOperation::Update},
        {7, 2, Side::Ask, DepthOperation::Delete},  {-1, 3, Side::Ask, DepthOperation::Update},
        {1, -4, Side::Bid, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        tws::DepthRow row{1, 4, c.operation, c.side, 185.25, 150.7, std::nullopt, false};
        const auto ev = depth_event_from_row(row);
        EXPECT_EQ(ev.side, c.want_side) << c.side;
        EXPECT_EQ(ev.operation, c.want_op) << c.operation;
        // Comparing the whole event also checks that size 150.7 became 150, position 4 was kept
        // and the absent market maker turned into an empty exchange.
        EXPECT_EQ(ev, (DepthEvent{"", 185.25, 150, 4, c.want_side, c.want_op}));
    }
    tws::DepthRow with_mm{1, 0, 0, 1, 10.0, 100.0, std::string("NSDQ"), true};
    EXPECT_EQ(depth_event_from_row(with_mm).exchange, "NSDQ");
}

TEST(TwsConversion, TradeTimeIsUtcWhateverTheLocalZone) {
    // 2025-04-25 14:05:09.7 UTC
    const auto t = std::chrono::system_clock::time_point(seconds(1745589909) + milliseconds(700));
    // Kolkata and Chatham are offset by half and three quarters of an hour, so a local-time
    // conversion would show in the minutes as well as in the hours.
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        EXPECT_EQ(utc_clock_time(t), "14:05:09") << tz;
    }
    ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(utc_clock_time(std::chrono::system_clock::time_point(seconds(0))), "00:00:00");
    // 1700000000 leaves 80000 seconds after whole days of 86400, which is 22:13:20.
    EXPECT_EQ(trade_event_from_tick({1, 1700000000, 185.25, 150.7, ""}),
              (TradeEvent{"22:13:20", 185.25, 150, ""}));
}

// The time field is whatever int64 the gateway sends; converting it to a nanosecond clock
// overflowed (undefined behaviour, a wrong time) beyond the year 2262.
TEST(TwsConversion, TradeTimeOfAnyInt64) {
    // The clock time is the remainder of the seconds by 86400, rounded down so that it is never
    // negative: -1 gives 86399, or 23:59:59, where the plain C++ remainder would give -1. For
    // 17455958342 the remainder is 47942, or 13:19:02.
    const struct {
        std::int64_t time;
        const char* want;
    } cases[] = {
        {17455958342, "13:19:02"},  // year 2523
        {std::numeric_limits<std::int64_t>::max(), "15:30:07"},
        {std::numeric_limits<std::int64_t>::min(), "08:29:52"},
        {-1, "23:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trade_event_from_tick({1, c.time, 1.0, 1.0, ""}).time, c.want) << c.time;
    }
}

TEST(TwsConversion, VolumeTicks) {
    // A volume event carries one known number and leaves the other at 0; here the volume is known
    // and the average price is not.
    EXPECT_EQ(volume_from_size_tick(8, 1234567), (VolumeEvent{1234567, 0}));
    EXPECT_FALSE(volume_from_size_tick(5, 100));
    // The price wanted is the fifth part of the text. Empty parts before it do no harm and the
    // sixth may be absent, but an empty, malformed or partly numeric fifth part gives no event.
    const struct {
        const char* text;
        std::optional<double> vwap;
    } cases[] = {
        {"701.28;1;1348075471534;67854;701.46918464;true", 701.46918464},
        {";;1348075471534;67854;12.47;false", 12.47},
        {"1;2;3;4;12.47", 12.47},
        {"1;2;3;4", std::nullopt},
        {"1;2;3;4;;true", std::nullopt},
        {"1;2;3;4;abc;true", std::nullopt},
        {"1;2;3;4;12.4x;true", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto ev = volume_from_rt_volume(48, c.text);
        if (c.vwap) {
            // The text's own volume, 67854 in the first case, is not passed on; the event's volume
            // stays 0.
            EXPECT_EQ(ev, (VolumeEvent{0.0, *c.vwap})) << c.text;
        } else {
            EXPECT_FALSE(ev) << c.text;
        }
    }
    EXPECT_FALSE(volume_from_rt_volume(45, "1;2;3;4;5;true"));
}

// The book after the ladder's events must hold exactly the rows of the list, position by
// position (a row of size 0 is no row in the book).
void expect_book_equals(const OrderBook& book, const std::vector<BookRow>& list, Side side,
                        int step) {
    // The caller passes the plain list for one side only, so the book's matching side is picked
    // here.
    const auto& rows = side == Side::Bid ? book.bids() : book.asks();
    std::size_t present = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Skipping the row keeps its index: the rows behind a zero-size row stay at their own
        // positions in the book, which then has a gap.
        if (list[i].size == 0) continue;
        ++present;
        auto it = rows.find(static_cast<std::int32_t>(i));
        ASSERT_NE(it, rows.end()) << "step " << step << " position " << i;
        ASSERT_EQ(it->second, list[i]) << "step " << step << " position " << i;
    }
    // The loop finds only missing or wrong rows. The count catches what it cannot see, such as a
    // stale row left behind the end of the list.
    ASSERT_EQ(rows.size(), present) << "step " << step;
}

// Every random operation is applied twice: directly to a plain list, and through the ladder, whose
// events then drive the book. After each step both the book and the ladder must match the list, so
// an error shows at the step that caused it.
TEST(DepthLadder, ShiftsLikeTheTwsListOverALongRandomRun) {
    // A fixed seed makes a failing step repeat on the next run with the same standard library.
    std::mt19937 rng(20250425);
    DepthLadder ladder;
    OrderBook book;
    std::vector<BookRow> model[2];  // plain lists, numbered as TWS numbers them
    const char* makers[] = {"ARCA", "NSDQ", "EDGX", "IEX", ""};
    for (int step = 0; step < 20000; ++step) {
        const Side side = rng() % 2 ? Side::Bid : Side::Ask;
        auto& list = model[side == Side::Bid ? 0 : 1];
        const int n = static_cast<int>(list.size());
        // Mostly in range, sometimes past the end or negative, as a confused feed might send.
        std::uniform_int_distribution<int> pos(-2, n + 2);
        const int p = pos(rng);
        const int what = static_cast<int>(rng() % 100);
        std::vector<DepthEvent> events;
        // About one step in a hundred resets both sides; the book gets no direct clear and must be
        // emptied by the returned events alone.
        if (what < 1) {
            events = ladder.reset();
            model[0].clear();
            model[1].clear();
        } else {
            // One size in twenty is 0 on average, which tests rows that the ladder holds and the
            // book does not.
            DepthEvent op{makers[rng() % 5],
                          100.0 + static_cast<double>(rng() % 500) / 100.0,
                          static_cast<std::int64_t>(rng() % 20) * 100,
                          p,
                          side,
                          what < 40
                              ? DepthOperation::Insert
                              : (what < 70 ? DepthOperation::Update : DepthOperation::Delete)};
            // Keep the lists from growing without bound, as TWS keeps them to numRows.
            if (op.operation == DepthOperation::Insert && n > 15)
                op.operation = DepthOperation::Delete;
            BookRow row{op.exchange, op.price, op.size};
            switch (op.operation) {
                case DepthOperation::Insert:
                    // A position past the end inserts at the end: with three rows, position 5
                    // becomes 3. A negative one is ignored.
                    if (p >= 0) list.insert(list.begin() + std::min(p, n), row);
                    break;
                case DepthOperation::Update:
                    // An update past the end appends a row rather than being lost, so an update
                    // can lengthen the list just as an insert can.
                    if (p >= 0 && p < n)
                        list[static_cast<std::size_t>(p)] = row;
                    else if (p >= n)
                        list.push_back(row);
                    break;
                case DepthOperation::Delete:
                    // Unlike insert and update, a delete past the end does nothing; clamping it
                    // would remove a good row.
                    if (p >= 0 && p < n) list.erase(list.begin() + p);
                    break;
                // The generator above never makes this operation; resets go through
                // ladder.reset().
                case DepthOperation::Clear:
                    break;
            }
            events = ladder.apply(op);
        }
        for (const auto& ev : events) book.apply(ev);
        expect_book_equals(book, model[0], Side::Bid, step);
        expect_book_equals(book, model[1], Side::Ask, step);
        // The ladder must also keep the zero-size rows, which the book check skips, because later
        // positions are counted with them.
        ASSERT_EQ(ladder.rows(Side::Bid), model[0]);
        ASSERT_EQ(ladder.rows(Side::Ask), model[1]);
        // A failed ASSERT inside expect_book_equals returns from that helper only, so the loop has
        // to ask for the failure and stop by itself.
        if (HasFatalFailure()) return;
    }
}

TEST(DepthLadder, InsertAndDeleteBecomeUpdatesOfTheShiftedRows) {
    DepthLadder ladder;
    ladder.apply({"A", 10.0, 100, 0, Side::Bid, DepthOperation::Insert});
    ladder.apply({"B", 9.0, 200, 1, Side::Bid, DepthOperation::Insert});
    // The book never shifts rows by itself, so each moved row is written again at its new
    // position. With A and B in place, inserting C at 0 overwrites 0 and 1, and only position 2,
    // which did not exist, is an insert.
    EXPECT_EQ(ladder.apply({"C", 10.5, 50, 0, Side::Bid, DepthOperation::Insert}),
              (std::vector<DepthEvent>{{"C", 10.5, 50, 0, Side::Bid, DepthOperation::Update},
                                       {"A", 10.0, 100, 1, Side::Bid, DepthOperation::Update},
                                       {"B", 9.0, 200, 2, Side::Bid, DepthOperation::Insert}}));
    // The reverse: A and B move up as updates, and the delete names the last position, 2, not the
    // requested 0.
    EXPECT_EQ(ladder.apply({"", 0, 0, 0, Side::Bid, DepthOperation::Delete}),
              (std::vector<DepthEvent>{{"A", 10.0, 100, 0, Side::Bid, DepthOperation::Update},
                                       {"B", 9.0, 200, 1, Side::Bid, DepthOperation::Update},
                                       {"", 0.0, 0, 2, Side::Bid, DepthOperation::Delete}}));
    // Two rows are left, so position 5 matches nothing and the book must hear nothing.
    EXPECT_TRUE(ladder.apply({"", 0, 0, 5, Side::Bid, DepthOperation::Delete}).empty());
    EXPECT_TRUE(ladder.apply({"X", 1, 1, -1, Side::Ask, DepthOperation::Insert}).empty());
    ladder.apply({"D", 11.0, 10, 0, Side::Ask, DepthOperation::Insert});
    // A reset names each held position, bids before asks, so a position-keyed book ends up empty
    // without a separate clear.
    EXPECT_EQ(ladder.reset(),
              (std::vector<DepthEvent>{{"", 0.0, 0, 0, Side::Bid, DepthOperation::Delete},
                                       {"", 0.0, 0, 1, Side::Bid, DepthOperation::Delete},
                                       {"", 0.0, 0, 0, Side::Ask, DepthOperation::Delete}}));
    EXPECT_TRUE(ladder.rows(Side::Bid).empty());
}

TEST(TwsRateLimiter, AtMostFiftyMessagesInAnySecond) {
    using Clock = tws::RateLimiter::Clock;
    // admit returns the time at which a message may go out. The test passes in its own clock
    // values, so nothing here sleeps.
    tws::RateLimiter limiter;
    const auto t0 = Clock::time_point(seconds(1000));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(limiter.admit(t0 + milliseconds(i)), t0 + milliseconds(i));
    // The 51st waits until the first leaves the window, the 52nd until the second.
    EXPECT_EQ(limiter.admit(t0 + milliseconds(100)), t0 + seconds(1));
    // Asked at the same moment as the 51st, this one is given a later slot: the second message
    // went at 1 ms, so its place frees at 1001 ms.
    EXPECT_EQ(limiter.admit(t0 + milliseconds(100)), t0 + seconds(1) + milliseconds(1));
    // After a quiet spell messages go at once again.
    EXPECT_EQ(limiter.admit(t0 + seconds(5)), t0 + seconds(5));
}

}  // namespace
}  // namespace tessel
