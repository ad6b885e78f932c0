// What the broker path tells its FeedHealth, against the fake gateway on loopback: the
// gateway's clock as a round trip, the link going connecting -> live with every item counted,
// and the end of the gateway connection reported before the session's channels end.

#include <algorithm>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessel/broker/ibkr.hpp"
#include "tessel/broker/ibkr_client.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/shutdown.hpp"
#include "tws_fixture.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeGateway;
using test::FakeGatewayOptions;

class TwsHealth : public test::TwsFixture {
  protected:
    // Counts the current-time questions that reached the gateway, so a request the client refuses
    // by itself does not show up.
    static std::size_t time_questions(const FakeGateway& gw) {
        // Held in a local so that both iterators below come from the same container.
        const auto all = gw.received();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), tws::Fields{"49", "1"}));
    }
    // The context is a member of the base class and so exists before this initializer runs.
    std::shared_ptr<FeedHealth> health = std::make_shared<FeedHealth>(ctx.get_executor());
};

TEST_F(TwsHealth, CurrentTimeIsTheGatewaysClock) {
    FakeGateway gw(ctx.get_executor());
    // The coroutine uses the captures of the lambda it was started from. That lambda is a
    // temporary that lasts until this whole statement ends, which is after run_until has finished
    // with the coroutine.
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto client = co_await tws::Client::connect(address(gw), 7);
        if (!client) co_return false;
        const auto before = std::chrono::system_clock::now();
        auto first = co_await client->current_time();
        auto second = co_await client->current_time();
        const auto after = std::chrono::system_clock::now();
        EXPECT_TRUE(first.has_value()) << first.error();
        EXPECT_TRUE(second.has_value()) << second.error();
        if (first && second) {
            using std::chrono::seconds;
            // The gateway answers in whole seconds, so the bounds are rounded outward. If the
            // question starts at 100.9 s and the answer is 100, an unrounded lower bound would
            // reject a correct clock.
            const auto lo = std::chrono::floor<seconds>(before.time_since_epoch()).count();
            const auto hi = std::chrono::ceil<seconds>(after.time_since_epoch()).count();
            EXPECT_GE(*first, lo);
            EXPECT_LE(*second, hi);
            EXPECT_LE(*first, *second);
        }
        co_return co_await wind_down(gw);
    }());
    EXPECT_TRUE(ok);
    // Each call must send its own question; an answer reused from the first call would leave the
    // count at 1.
    EXPECT_EQ(time_questions(gw), 2u);
}

// The answer names no request: while one question waits, another fails at once; a question
// given up on still gets its answer, which must not be taken for the next one's.
TEST_F(TwsHealth, OneCurrentTimeQuestionAtATime) {
    FakeGatewayOptions o;
    // The gateway stays silent on this question, so the answers arrive only when the test pushes
    // them, in the order it chooses.
    o.mute_current_time = true;
    FakeGateway gw(ctx.get_executor(), o);
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto connected = co_await tws::Client::connect(address(gw), 7);
        if (!connected) co_return false;
        auto client = connected.value();
        auto waiting = [&]() -> asio::awaitable<Result<std::int64_t>> {
            co_return co_await client.current_time();
        };
        auto probe = [&]() -> asio::awaitable<Result<std::int64_t>> {
            // The pause lets the other question go out first, so that this one is the one refused.
            co_await test::sleep_for(100ms);
            co_return co_await client.current_time();
        };
        // The operator takes the first side to complete without an exception and cancels the
        // other. A Result holding an error counts as completed, so the refusal wins the race and
        // the waiting question is given up.
        auto raced = co_await (waiting() || probe());
        EXPECT_EQ(raced.index(), 1u);
        if (raced.index() == 1) {
            const auto& second = std::get<1>(raced);
            EXPECT_FALSE(second.has_value());
            if (!second) {
                EXPECT_EQ(second.error(),
                          "a current-time request is already waiting for its answer");
            }
        }
        // The first question was given up on above; a new one may go out, and the late answer
        // of the first comes ahead of its own.
        auto asked = [&]() -> asio::awaitable<Result<std::int64_t>> {
            co_return co_await client.current_time();
        };
        auto answer = [&]() -> asio::awaitable<void> {
            // The count is 2, not 3, because the refused question was never sent. Waiting for it
            // ensures that the new question is pending before either answer arrives.
            co_await eventually([&] { return time_questions(gw) == 2; });
            gw.push({"49", "1", "1700000001"});
            gw.push({"49", "1", "1700000002"});
        };
        auto got = co_await (asked() && answer());
        EXPECT_TRUE(got.has_value()) << got.error();
        if (got) {
            // The first answer belongs to the abandoned question and must be used up by it.
            // Returning 1700000001 would hand this caller a stale time.
            EXPECT_EQ(*got, 1700000002);
        }

        // A question cut off by the end of the connection.
        auto cut = [&]() -> asio::awaitable<void> {
            // The connection is dropped only once the third question has arrived, so the call
            // fails while waiting for its answer and not while sending.
            co_await eventually([&] { return time_questions(gw) == 3; });
            gw.drop_connections();
        };
        auto last = co_await (asked() && cut());
        EXPECT_FALSE(last.has_value());
        if (!last) {
            EXPECT_EQ(last.error(), "TWS connection closed");
        }
        co_return co_await wind_down(gw);
    }());
    EXPECT_TRUE(ok);
}

// The gateway sends only what the test pushes, so each count has one cause.
TEST_F(TwsHealth, SessionGoesLiveAtItsFirstItemAndCountsEveryItem) {
    FakeGatewayOptions o;
    o.canned_answers = false;
    // With no answer to the clock question, no round trip can be measured, which the check on rtt
    // below relies on.
    o.mute_current_time = true;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto started = co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch(), health);
        if (!started) co_return false;
        auto& s = started.value();
        // Once these three lines are logged the gateway has seen the subscriptions, so the request
        // ids read below are there to be dereferenced.
        if (!co_await eventually([&] {
                return logs.has("Market depth subscription active for AAPL") &&
                       logs.has("Trade tick subscription active for AAPL") &&
                       logs.has("RT Volume subscription active for AAPL");
            })) {
            co_return false;
        }
        // Accepted subscriptions alone do not make the link live; it takes a first item.
        EXPECT_EQ(health->link(), (LinkStatus{LinkState::connecting, 1, "", false}));
        EXPECT_EQ(health->counts().records, 0u);
        // The ids are looked up by message type: 10 for depth, 97 for trades and 1 for market
        // data. Pushed messages must carry them to reach the right stream.
        const auto depth = std::to_string(*gw.request_id(10));
        const auto trades = std::to_string(*gw.request_id(97));
        const auto volume = std::to_string(*gw.request_id(1));

        // This goes alone, ahead of the batch, so that the change to live can be tied to a single
        // item.
        gw.push({"13", "1", depth, "0", "ARCA", "0", "1", "185.25", "300", "1"});
        const auto row = co_await s.depth.recv();
        EXPECT_TRUE(row && row->price == 185.25);
        EXPECT_EQ(health->link().state, LinkState::live);
        EXPECT_EQ(health->counts().records, 1u);
        EXPECT_TRUE(health->counts().live_since.has_value());

        // The batch adds three records (a trade, a volume and an average price) to the depth row
        // above, making 4. The three messages that are too short make 3 failures. The bid/ask
        // tick, the bid size and the text with an empty average price are well formed but yield no
        // event, so they count as neither.
        gw.push({"13", "1", depth, "0", "ARCA"});  // too short for a row
        gw.push({"99", trades, "2", "1700000000", "185.25", "100", "0", "NASDAQ", ""});
        gw.push({"99", trades, "2", "1700000001"});                    // too short for a trade
        gw.push({"99", trades, "3", "1700000001", "185.2", "185.3"});  // bid/ask: not a trade
        gw.push({"2", "6", volume, "8", "1234567"});
        gw.push({"2", "6", volume, "0", "300"});  // bid size: no volume event
        gw.push({"46", "6", volume, "48", "185.25;100;1700000000000;1234600;185.1;true"});
        gw.push({"46", "6", volume, "48", "185.25;100;1700000000000;1234700;;true"});
        gw.push({"46", "6", volume});  // too short for a tick string
        EXPECT_TRUE(co_await s.trades.recv());
        EXPECT_TRUE(co_await s.volume.recv());
        EXPECT_TRUE(co_await s.volume.recv());
        // The last message pushed produces no event to receive, so the counts may still be behind
        // and have to be polled.
        const bool counted = co_await eventually([&] {
            const auto c = health->counts();
            return c.records == 4 && c.decode_failures == 3;
        });
        EXPECT_TRUE(counted) << health->counts().records << " records, "
                             << health->counts().decode_failures << " decode failures";
        // No sequence numbers on this path, and the gateway never told its time.
        EXPECT_EQ(health->counts().gaps, 0u);
        EXPECT_FALSE(health->counts().rtt);

        // Our own release is no loss of the gateway.
        shutdown.raise();
        const bool closed = co_await eventually([&] { return gw.connections_closed() == 1; });
        EXPECT_FALSE(co_await s.depth.recv());
        // A shutdown ends the channels but leaves the link state alone; stopped is kept for a
        // connection the gateway ended.
        EXPECT_EQ(health->link().state, LinkState::live);
        co_return counted&& closed;
    }());
    EXPECT_TRUE(ok);
}

TEST_F(TwsHealth, AFailedConnectLeavesItsTextToTheCaller) {
    FakeGatewayOptions o;
    o.server_version = "176";
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    auto r =
        test::run_until(ctx, start_tws_session(args_for(gw), "AAPL", shutdown.watch(), health));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("TWS/IB Gateway 10.30 or newer required"), std::string::npos);
    // The reason is returned to the caller only. The link keeps its starting state and an empty
    // text, so whoever reports the error does not find it recorded twice.
    EXPECT_EQ(health->link(), (LinkStatus{LinkState::connecting, 1, "", false}));
}

TEST_F(TwsHealth, RoundTripIsMeasuredEveryInterval) {
    FakeGatewayOptions o;
    // This turns off the canned answers, while the clock question is still answered because
    // mute_current_time is left unset.
    o.canned_answers = false;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    TwsSessionOptions options;
    // A short interval lets several measurements fit into the test.
    options.round_trip_interval = 200ms;
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto started =
            co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch(), health, options);
        if (!started) co_return false;
        // One measured value would also pass if the question were asked just once; three questions
        // show that it repeats.
        const bool measured = co_await eventually(
            [&] { return health->counts().rtt.has_value() && time_questions(gw) >= 3; });
        const auto rtt = health->counts().rtt;
        EXPECT_TRUE(rtt && *rtt > 0ns && *rtt < 10s);
        shutdown.raise();
        const bool closed = co_await eventually([&] { return gw.connections_closed() == 1; });
        co_return measured&& closed;
    }());
    EXPECT_TRUE(ok);
}

// The volume channel is left full, so its task still holds an item when the gateway goes: the
// report must wait for that item, and the channels whose tasks are already over must wait for
// the report.
TEST_F(TwsHealth, AGatewayThatClosesTheConnectionStopsTheLinkBeforeTheChannelsEnd) {
    FakeGatewayOptions o;
    o.canned_answers = false;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto started = co_await start_tws_session(args_for(gw), "AAPL", shutdown.watch(), health);
        if (!started) co_return false;
        auto& s = started.value();
        if (!co_await eventually([&] {
                return logs.has("Market depth subscription active for AAPL") &&
                       logs.has("Trade tick subscription active for AAPL") &&
                       logs.has("RT Volume subscription active for AAPL");
            })) {
            co_return false;
        }
        const auto volume = std::to_string(*gw.request_id(1));
        gw.push({"13", "1", std::to_string(*gw.request_id(10)), "0", "ARCA", "0", "1", "185.25",
                 "300", "1"});
        // One tick more than the channel holds: the channel fills up and the extra tick stays with
        // the task, which cannot finish until someone receives.
        const std::size_t ticks = kTwsVolumeCapacity + 1;
        for (std::size_t i = 0; i < ticks; ++i) {
            gw.push({"2", "6", volume, "8", std::to_string(1000 + i)});
        }
        // The extra 1 is the depth row. The held tick is already included, so a record is counted
        // before it is handed on.
        if (!co_await eventually([&] { return health->counts().records == ticks + 1; })) {
            co_return false;
        }
        EXPECT_TRUE(co_await s.depth.recv());
        gw.drop_connections();
        // The trade task is over at this point while the volume task is still blocked, which is
        // the state under test.
        if (!co_await eventually([&] { return logs.has("Trade tick stream ended for AAPL"); })) {
            co_return false;
        }
        // The wait would end early if the depth channel ended. Lasting the full 300 ms shows that
        // the channel is being held open until the report.
        co_await (s.depth.wait() || test::sleep_for(300ms));
        EXPECT_FALSE(s.depth.finished());
        EXPECT_EQ(health->link().state, LinkState::live);

        std::size_t handed_on = 0;
        while (co_await s.volume.recv()) ++handed_on;
        // Draining the channel releases the held tick as well, so losing the connection costs no
        // item that was already counted.
        EXPECT_EQ(handed_on, ticks);
        const auto stopped = LinkStatus{
            LinkState::stopped, 1, "connection to the gateway lost: closed by the gateway", false};
        // Read straight after the volume channel ended, with no polling in between: the status
        // must already be set when a reader learns of the end.
        EXPECT_EQ(health->link(), stopped);
        EXPECT_FALSE(co_await s.depth.recv());
        EXPECT_FALSE(co_await s.trades.recv());
        // Checked again after the other two channels end, since their tasks must not overwrite the
        // reason or report a second time.
        EXPECT_EQ(health->link(), stopped);
        EXPECT_EQ(health->counts().records, ticks + 1);
        co_return co_await eventually([&] { return gw.connections_open() == 0; });
    }());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(logs.has("TWS connection closed: End of file"));
}

}  // namespace
}  // namespace tessel
