// The subscriptions and the session against the fake gateway: conversions end to end, the
// depth list rewrite, refusals, a dropped consumer and the release of the connection.

#include <algorithm>

#include "tessel/broker/ibkr.hpp"
#include "tessel/broker/ibkr_client.hpp"
#include "tessel/core/book.hpp"
#include "tessel/core/shutdown.hpp"
#include "tws_fixture.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using test::FakeGateway;
using test::FakeGatewayOptions;

class TwsSessionTest : public test::TwsFixture {
  protected:
    // Compares whole messages, field by field, so a cancel with the wrong request id does not
    // count as received.
    bool received_message(const FakeGateway& gw, const tws::Fields& f) const {
        const auto all = gw.received();
        return std::find(all.begin(), all.end(), f) != all.end();
    }
};

TEST_F(TwsSessionTest, DepthFollowsTheTwsListThroughInsertsDeletesAndReset) {
    FakeGateway gw(ctx.get_executor());
    OrderBook book;
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto client = co_await tws::Client::connect(address(gw), 1100);
        if (!client) co_return false;
        auto rx = subscribe_depth(client.value(), "AAPL", 10);
        // The canned script: 7 TWS rows, 10 book events once the shifts are spelled out.
        for (int i = 0; i < 10; ++i) {
            // An ended channel fails the test through `ok`. The ASSERT macros cannot be used in
            // here, because their plain `return` is not allowed in a coroutine.
            auto ev = co_await rx.recv();
            if (!ev) co_return false;
            book.apply(*ev);
        }
        EXPECT_EQ(book.bids(), (OrderBook::Rows{{0, {"IEX", 185.26, 50}},
                                                {1, {"ARCA", 185.25, 350}},
                                                {2, {"NSDQ", 185.24, 200}}}));
        // The row sent without market maker keeps an empty exchange.
        EXPECT_EQ(book.asks(), (OrderBook::Rows{{0, {"", 185.28, 400}}}));
        // The client chooses the request id, so the test reads it back from the gateway and uses
        // it in every message it pushes for this subscription.
        const auto rid = gw.request_id(10);
        EXPECT_EQ(gw.received().back(),
                  tws::req_mkt_depth(*rid, tws::stock_contract("AAPL"), 10, true));

        // The book now holds three bids and one ask, so the reset must arrive as exactly four
        // deletes, after which both sides are empty.
        gw.push({"4", "2", std::to_string(*rid), "317", "Market depth data has been RESET", ""});
        for (int i = 0; i < 4; ++i) {
            auto ev = co_await rx.recv();
            if (!ev) co_return false;
            EXPECT_EQ(ev->operation, DepthOperation::Delete);
            book.apply(*ev);
        }
        EXPECT_TRUE(book.bids().empty());
        EXPECT_TRUE(book.asks().empty());

        // Dropping the receiver is not enough to end the quiet stream: the row pushed next gives
        // the task something to send, and that failed send is what it notices.
        rx.reset();
        gw.push({"13", "1", std::to_string(*rid), "0", "ARCA", "0", "1", "185.25", "300", "1"});
        const bool ended = co_await eventually([&] {
            return logs.has("Market depth stream ended for AAPL") &&
                   received_message(gw, {"11", "1", std::to_string(*rid), "1"});
        });
        // Wound down whether or not the check held, so the gateway always closes.
        const bool wound_down = co_await wind_down(gw);
        const bool held = ended && wound_down;
        co_return held;
    }());
    EXPECT_TRUE(ok);
    // The comparison covers the complete list, so an additional info line from this target would
    // fail the test as well.
    EXPECT_EQ(texts(spdlog::level::info, log::ibkr),
              (std::vector<std::string>{
                  "Subscribing to market depth for AAPL (10 rows, smart_depth=true)",
                  "Market depth subscription active for AAPL"}));
    EXPECT_TRUE(logs.has("Depth notice for AAPL: Market depth data has been RESET"));
    EXPECT_TRUE(logs.has("Depth receiver dropped for AAPL"));
}

TEST_F(TwsSessionTest, ARefusedDepthRequestClosesOnlyTheDepthChannel) {
    FakeGatewayOptions o;
    // 10 is the message id of the depth request; the trade, volume and contract requests are still
    // answered.
    o.refused_requests = {10};
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto started = co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch());
        if (!started) co_return false;
        auto& s = started.value();
        // An empty result with no event before it means the channel was closed, not that it was
        // merely quiet.
        EXPECT_FALSE(co_await s.depth.recv());

        std::vector<TradeEvent> trades;
        for (int i = 0; i < 2; ++i) trades.push_back((co_await s.trades.recv()).value());
        EXPECT_EQ(trades, (std::vector<TradeEvent>{{"22:13:20", 185.25, 100, "NASDAQ"},
                                                   {"22:13:21", 185.26, 150, "ARCA"}}));
        // Tick 8, then the RT Volume texts: good, four fields, empty VWAP, good.
        std::vector<VolumeEvent> volume;
        // Five inputs give three events, as the text with four fields and the one with an empty
        // VWAP yield none. Tick 8 fills only the first member and an RT Volume text only the
        // second; the other stays 0.
        for (int i = 0; i < 3; ++i) volume.push_back((co_await s.volume.recv()).value());
        EXPECT_EQ(volume, (std::vector<VolumeEvent>{{1234567, 0}, {0, 185.1234}, {0, 185.2}}));
        auto info = co_await s.contract_info.recv();
        EXPECT_EQ(info, (ContractInfoEvent{"APPLE INC", "Technology", "Computers"}));
        // The lookup sends one event and then closes its channel.
        EXPECT_FALSE(co_await s.contract_info.recv());
        shutdown.raise();
        co_return co_await wind_down(gw);
    }());
    EXPECT_TRUE(ok);
    // has() wants the complete line, so the error code and the gateway's wording are both checked
    // here.
    EXPECT_TRUE(
        logs.has("Failed to subscribe to market depth for AAPL: TWS error 354: Requested "
                 "market data is not subscribed."));
    EXPECT_FALSE(logs.has("Market depth subscription active for AAPL"));
    EXPECT_TRUE(logs.has("Trade tick subscription active for AAPL"));
    EXPECT_TRUE(logs.has("RT Volume subscription active for AAPL"));
    EXPECT_TRUE(logs.has("AAPL: APPLE INC | Technology / Computers"));
}

TEST_F(TwsSessionTest, ContractLookupFailures) {
    FakeGateway gw(ctx.get_executor());
    auto info = test::run_until(ctx, [&]() -> asio::awaitable<std::optional<ContractInfoEvent>> {
        auto client = co_await tws::Client::connect(address(gw), 1100);
        // A failed connect returns a filled event on purpose: an empty one would look like the
        // failed lookup this test expects, and the check on `info` would pass without any lookup.
        if (!client) co_return ContractInfoEvent{"not connected", "", ""};
        auto got = co_await fetch_contract_info(client.value(), "ZZZZ");
        EXPECT_TRUE(co_await wind_down(gw));
        co_return got;
    }());
    EXPECT_FALSE(info);
    EXPECT_TRUE(
        logs.has("Failed to fetch contract details for ZZZZ: TWS error 200: No security "
                 "definition has been found for the request."));
}

TEST_F(TwsSessionTest, DroppedTradeReceiverEndsTheTaskAtTheNextTrade) {
    FakeGatewayOptions o;
    // Without canned answers no trade arrives by itself, so the one pushed below is certain to be
    // the first after the receiver is gone.
    o.canned_answers = false;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto started = co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch());
        if (!started) co_return false;
        auto& s = started.value();
        // The session can be handed back before its subscriptions are up. The request id read
        // below is dereferenced, so the trade request must have been made by then.
        if (!co_await eventually(
                [&] { return logs.has("Trade tick subscription active for AAPL"); })) {
            co_return false;
        }
        const auto rid = std::to_string(*gw.request_id(97));
        s.trades.reset();
        gw.push({"99", rid, "2", "1700000000", "185.25", "100", "0", "NASDAQ", ""});
        const bool ended = co_await eventually([&] {
            return logs.has("Trade tick stream ended for AAPL") &&
                   received_message(gw, {"98", rid});
        });
        // Only the trade task has ended so far; the shutdown releases the other subscriptions.
        shutdown.raise();
        // Wound down whether or not the check held, so the gateway always closes.
        const bool wound_down = co_await wind_down(gw);
        const bool held = ended && wound_down;
        co_return held;
    }());
    EXPECT_TRUE(ok);
    std::vector<std::string> trade_lines;
    for (const auto& l : logs.lines()) {
        // Keeps this target's trade lines alone, in the order they were logged. The exact
        // comparison then shows that the drop was noticed before the stream ended, and that each
        // line came once.
        if (l.target == log::ibkr && l.text.find("Trade") != std::string::npos) {
            trade_lines.push_back(l.text);
        }
    }
    EXPECT_EQ(trade_lines, (std::vector<std::string>{"Trade tick subscription active for AAPL",
                                                     "Trade receiver dropped for AAPL",
                                                     "Trade tick stream ended for AAPL"}));
}

// The consumer still holds every receiver and the gateway sends nothing more: the tasks must
// let go because of the release itself, not at a failed send.
TEST_F(TwsSessionTest, ReleaseCancelsQuietSubscriptionsAndClosesTheConnection) {
    FakeGatewayOptions o;
    o.canned_answers = false;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    // Filled inside the coroutine but checked after it, once the connection has closed.
    std::vector<tws::Fields> cancels;
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto started = co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch());
        if (!started) co_return false;
        // Held in a local until the coroutine returns, so that no receiver goes away before the
        // close has been seen.
        auto s = std::move(started.value());
        // All three requests must be out before their ids are read for the expected cancels.
        if (!co_await eventually([&] {
                return logs.has("Market depth subscription active for AAPL") &&
                       logs.has("Trade tick subscription active for AAPL") &&
                       logs.has("RT Volume subscription active for AAPL");
            })) {
            co_return false;
        }
        // The cancels differ in shape: depth (11) has a version, the id and the smart-depth flag,
        // tick-by-tick (98) has only the id, and market data (2) has a version and the id.
        cancels = {tws::Fields{"11", "1", std::to_string(*gw.request_id(10)), "1"},
                   tws::Fields{"98", std::to_string(*gw.request_id(97))},
                   tws::Fields{"2", "2", std::to_string(*gw.request_id(1))}};
        shutdown.raise();
        const bool closed = co_await eventually([&] { return gw.connections_closed() == 1; });
        EXPECT_TRUE(logs.has("Market depth stream ended for AAPL"));
        co_return closed;
    }());
    EXPECT_TRUE(ok);
    // Three subscriptions share the connection, yet its release is reported once.
    EXPECT_EQ(logs.count("IBKR direct connection released for AAPL"), 1u);
    // This line would mean that a task ended at a failed send rather than through the release.
    EXPECT_FALSE(logs.has("Depth receiver dropped for AAPL"));
    // Every cancel went out before the connection closed.
    for (const auto& cancel : cancels) EXPECT_TRUE(received_message(gw, cancel)) << cancel[0];
}

// Rows are still waiting at the release: the depth task must stop forwarding them at once
// rather than for as long as the gateway has rows waiting. What is already in the channel still
// reaches the consumer.
TEST_F(TwsSessionTest, ReleaseStopsABusyDepthStreamAtOnce) {
    FakeGatewayOptions o;
    o.canned_answers = false;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    // Must stay well above kTwsDepthCapacity. With a smaller burst every row could fit in the
    // channel, and a task that went on forwarding after the release would not be caught.
    constexpr int kBurst = 5000;
    int after_release = 0;
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto started = co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch());
        if (!started) co_return false;
        auto s = std::move(started.value());
        if (!co_await eventually(
                [&] { return logs.has("Market depth subscription active for AAPL"); })) {
            co_return false;
        }
        const auto rid = std::to_string(*gw.request_id(10));
        // Each row updates position 0 on the same side, with prices that run from 100 to 149 and
        // then start again at i = 50.
        for (int i = 0; i < kBurst; ++i) {
            gw.push(
                {"13", "1", rid, "0", "ARCA", "1", "1", std::to_string(100 + i % 50), "100", "1"});
        }
        // Time for the depth channel to fill and the rest to queue up behind it.
        co_await test::sleep_for(std::chrono::milliseconds(500));
        // Shows that rows are flowing before the release. This row is not counted in
        // after_release.
        if (!co_await s.depth.recv()) co_return false;
        // The loop below empties the channel until it closes. If the task kept forwarding, the
        // count would go on towards kBurst.
        shutdown.raise();
        while (co_await s.depth.recv()) ++after_release;
        co_return co_await eventually([&] { return gw.connections_closed() == 1; });
    }());
    EXPECT_TRUE(ok);
    // At most a full channel can be left at the release, plus the one row the task may have been
    // holding in a waiting send.
    EXPECT_LE(after_release, static_cast<int>(kTwsDepthCapacity) + 1);
    EXPECT_TRUE(logs.has("Market depth stream ended for AAPL"));
}

}  // namespace
}  // namespace tessel
