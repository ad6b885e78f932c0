// The simulator's feed, read back with the product's own decoder and order book: the demo and
// every relay test rely on it being a plausible, self-consistent market.

#include "feed.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tessel/core/book.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

using namespace tessel;
using market_sim::Feed;
using market_sim::FeedOptions;

namespace {

// Each record is judged against what the earlier ones left behind (the book, the last number, the
// last trade and volume), so the order of the steps inside the loop matters.
TEST(MarketSimFeed, IsAConsistentMarketForAnySymbol) {
    for (const std::string symbol : {"AAPL", "Z", "BRK.B"}) {
        SCOPED_TRACE(symbol);
        FeedOptions opts;
        opts.seed = 3;
        // Bands recur along the 20,000 records, so the limit checks below meet the book after it
        // has moved, not just at the opening.
        opts.luld_every = 500;
        Feed feed(symbol, true, opts);
        auto payloads = feed.initial();
        for (int k = 0; k < 20000; ++k) payloads.push_back(feed.next());

        OrderBook book;
        std::uint64_t last_seq = 0;
        // Holds the variant index of each record seen; the size check at the end passes only if
        // every alternative of RelayRecord turned up at least once.
        std::set<std::size_t> kinds;
        std::optional<TradeRecord> trade;  // the trade whose rt_volume comes next
        RtVolumeRecord volume;
        for (const auto& p : payloads) {
            auto env = decode_relay_record(p);
            ASSERT_TRUE(env) << env.error();
            ASSERT_EQ(env->seq, last_seq + 1);
            last_seq = env->seq;
            kinds.insert(env->record.index());
            std::visit([&](const auto& r) { EXPECT_EQ(r.symbol, symbol); }, env->record);

            // This runs before the dispatch below, while `volume` still holds the totals from
            // before the trade. With 1,000 at a VWAP of 10.00, a trade of 100 at 10.11 must give
            // 1,100 and 11,011 / 1,100 = 10.01.
            if (trade) {
                // Every trade is followed by the day's volume and VWAP including it.
                const auto* v = std::get_if<RtVolumeRecord>(&env->record);
                ASSERT_NE(v, nullptr);
                const double size = static_cast<double>(trade->size);
                // Whole-number totals add exactly in a double below 2^53, so this compares for
                // equality; the VWAP comes from a division and gets a relative tolerance.
                EXPECT_EQ(v->total_volume, volume.total_volume + size);
                EXPECT_NEAR(
                    v->vwap,
                    (volume.vwap * volume.total_volume + trade->price * size) / v->total_volume,
                    1e-9 * v->vwap);
                trade.reset();
            }
            if (const auto* s = std::get_if<SnapshotRecord>(&env->record)) {
                for (const auto& e : snapshot_events(*s)) book.apply(e);
                ASSERT_FALSE(s->bids.empty());
                ASSERT_FALSE(s->asks.empty());
            } else if (const auto* d = std::get_if<DepthRecord>(&env->record)) {
                book.apply(to_event(*d));
                // Both sides must be present before they are dereferenced. Checking after each
                // depth record also catches a book that is crossed only briefly.
                ASSERT_TRUE(book.best_bid() && book.best_ask());
                ASSERT_LT(*book.best_bid(), *book.best_ask()) << "crossed after seq " << env->seq;
            } else if (const auto* t = std::get_if<TradeRecord>(&env->record)) {
                // A missing side is an empty optional, which equals no price, so the trade has to
                // match a side that exists.
                EXPECT_TRUE(t->price == book.best_bid() || t->price == book.best_ask());
                EXPECT_GT(t->size, 0);
                EXPECT_FALSE(t->exchange.empty());
                // Arms the check at the top of the loop for the very next record.
                trade = *t;
            } else if (const auto* v = std::get_if<RtVolumeRecord>(&env->record)) {
                volume = *v;
            } else if (const auto* l = std::get_if<LuldRecord>(&env->record)) {
                EXPECT_LT(l->limit_down, *book.best_bid());
                EXPECT_GT(l->limit_up, *book.best_ask());
            }
        }
        EXPECT_EQ(kinds.size(), std::variant_size_v<RelayRecord>);
    }
}

// Every price of the market stays near the level asked for and on its tick; without a level
// each symbol keeps its own price between 20 and 400 with a one-cent tick.
TEST(MarketSimFeed, BasePriceSetsTheLevelAndTheTick) {
    struct Case {
        double base;
        std::int64_t tick_cents;
    };
    // 9,999.99 and 10,000 sit on either side of the step from a one-cent to a ten-cent tick.
    for (const auto& c : {Case{0.0, 1}, Case{1.0, 1}, Case{9'999.99, 1}, Case{10'000.0, 10},
                          Case{125'000.0, 100}, Case{3'456'789.0, 1000}}) {
        SCOPED_TRACE(c.base);
        FeedOptions opts;
        opts.base_price = c.base;
        Feed feed("BRK.A", true, opts);
        EXPECT_EQ(feed.tick(), c.tick_cents);
        auto payloads = feed.initial();
        for (int k = 0; k < 5000; ++k) payloads.push_back(feed.next());

        OrderBook book;
        double low = 1e300;
        double high = 0.0;
        const auto check = [&](double price) {
            low = std::min(low, price);
            high = std::max(high, price);
            // The base itself may be off the tick: 3,456,789 at 1,000 cents is 345,678.9 ticks, so
            // the feed's prices have to be rounded to whole ones. The tolerance absorbs the binary
            // error of decimal prices.
            const double ticks = price * 100.0 / static_cast<double>(c.tick_cents);
            EXPECT_NEAR(ticks, std::round(ticks), 1e-6) << price << " is off the tick";
        };
        for (const auto& p : payloads) {
            auto env = decode_relay_record(p);
            ASSERT_TRUE(env) << env.error();
            if (const auto* s = std::get_if<SnapshotRecord>(&env->record)) {
                for (const auto& e : snapshot_events(*s)) book.apply(e);
                for (const auto* side : {&s->bids, &s->asks}) {
                    for (const auto& row : *side) check(row.price);
                }
            } else if (const auto* d = std::get_if<DepthRecord>(&env->record)) {
                book.apply(to_event(*d));
                check(d->price);
                ASSERT_LT(*book.best_bid(), *book.best_ask());
            } else if (const auto* t = std::get_if<TradeRecord>(&env->record)) {
                check(t->price);
            }
        }
        if (c.base == 0.0) {
            EXPECT_GT(low, 19.0);
            EXPECT_LT(high, 401.0);
        } else {
            // Ten-odd ticks either way of a drifting mid: a few per cent at most for $1.
            const double band = std::max(0.02 * c.base, 0.3);
            // For a base of 1 the floor of 0.3 applies, allowing 0.70 to 1.30, since 2% would be
            // just two ticks; for 125,000 the 2% allows 122,500 to 127,500.
            EXPECT_GT(low, c.base - band);
            EXPECT_LT(high, c.base + band);
        }
    }
}

// Closing and stalling are only flags on the feed: next() goes on producing past both limits,
// which lets the numbering be checked over 400 payloads.
TEST(MarketSimFeed, FaultOptionsShapeTheStream) {
    FeedOptions opts;
    opts.skip_seq_every = 10;
    opts.undecodable_every = 7;
    opts.close_after = 300;
    opts.stall_after = 200;
    Feed feed("X", false, opts);
    auto payloads = feed.initial();
    while (payloads.size() < 400) payloads.push_back(feed.next());

    std::uint64_t last = 0;
    // Counts only the payloads that decode, because the skipping of numbers goes by those and not
    // by the position in the stream.
    std::uint64_t numbered = 0;
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        auto env = decode_relay_record(payloads[k]);
        const std::size_t produced = k + 1;
        // The initial records are never damaged.
        if (produced > 3 && produced % 7 == 0) {
            EXPECT_FALSE(env) << "payload " << produced;
            // A damaged payload uses up no number, so `last` stays. Payload 6 has number 6,
            // payload 7 is damaged and payload 8 has number 7; payload 11 is then the tenth
            // numbered one with number 10, and payload 12 jumps to 12.
            continue;
        }
        ASSERT_TRUE(env) << "payload " << produced << ": " << env.error();
        // One number is left out after every ten numbered records.
        const std::uint64_t step = numbered != 0 && numbered % 10 == 0 ? 2 : 1;
        EXPECT_EQ(env->seq, last + step) << "payload " << produced;
        last = env->seq;
        ++numbered;
    }
    EXPECT_TRUE(feed.close_due());
    EXPECT_TRUE(feed.stalled());
    Feed fresh("X", false, opts);
    (void)fresh.initial();
    // Three opening records and 196 more make 199, one short of the stall limit. The next call
    // shows that the flag turns on exactly at the 200th payload, opening records included, while
    // the close limit of 300 is still ahead.
    for (int k = 3; k < 199; ++k) (void)fresh.next();
    EXPECT_FALSE(fresh.stalled());
    (void)fresh.next();
    EXPECT_TRUE(fresh.stalled());
    EXPECT_FALSE(fresh.close_due());
}

}  // namespace
