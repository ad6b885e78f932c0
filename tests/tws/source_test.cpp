// The direct broker source against real gateways on loopback: the link states and the book's
// Clear across a lost connection, each failure in the user's words, the depth-status error
// beside flowing trades, the gateway's connectivity notices, and a prompt end in every phase.

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mini_gateway.hpp"
#include "relay_test_support.hpp"
#include "tessel/broker/tws_source.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/task.hpp"
#include "tws_fixture.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeGateway;
using test::FakeGatewayOptions;
using test::MiniGateway;
using test::MiniGatewayOptions;

// Receives everything a running source sends, until its channel ends or `drop` is raised; then
// the receiver is gone.
template <class T>
asio::awaitable<void> drain(Receiver<T> rx, std::vector<T>& out, ShutdownWatch drop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto ready = rx.wait();
        auto dropped = drop.wait_raised();
        const auto which = co_await (std::move(ready) || std::move(dropped));
        if (which.index() != 0) co_return;
        auto v = rx.try_recv();
        if (!v) {
            if (rx.finished()) co_return;
            continue;
        }
        out.push_back(std::move(*v));
    }
}

class TwsSource : public test::TwsFixture {
  protected:
    static TwsSourceOptions quick() {
        TwsSourceOptions o;
        o.reconnect_delay = 200ms;
        return o;
    }
    Args args_at(std::uint16_t port) const {
        Args a;
        a.host = "127.0.0.1";
        a.port = port;
        return a;
    }
    static std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // Starts the source and the tasks that take in its channels and record its link.
    void start(Args args, std::string symbol, TwsSourceOptions options = quick()) {
        auto ex = ctx.get_executor();
        auto c = make_market_channels(ex);
        auto& r = c.receivers;
        const auto d = drop.watch();
        drains.push_back(Task::spawn(ex, drain(std::move(r.depth), depth, d)));
        drains.push_back(Task::spawn(ex, drain(std::move(r.trade), trades, d)));
        drains.push_back(Task::spawn(ex, drain(std::move(r.volume), volume, d)));
        drains.push_back(Task::spawn(ex, drain(std::move(r.depth_status), status, d)));
        drains.push_back(Task::spawn(ex, drain(std::move(r.contract_info), info, d)));
        drains.push_back(Task::spawn(ex, drain(std::move(r.luld), luld, d)));
        drains.push_back(Task::spawn(ex, record_links()));
        auto senders = std::move(c.senders);
        source =
            Task::spawn(ex, run_tws_source(std::move(args), std::move(symbol), shutdown.watch(),
                                           std::move(senders), health, options));
    }
    asio::awaitable<void> record_links() {
        using namespace asio::experimental::awaitable_operators;
        auto stop = recorder_stop.watch();
        for (;;) {
            auto changed = health->link_changed();
            auto stopped = stop.wait_raised();
            const auto which = co_await (std::move(changed) || std::move(stopped));
            if (which.index() != 0) co_return;
            auto now = health->link();
            if (links.empty() || links.back() != now) links.push_back(std::move(now));
        }
    }
    bool seen(const LinkStatus& s) const {
        return std::find(links.begin(), links.end(), s) != links.end();
    }
    // Waits for `pred` while the runtime runs.
    bool until(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
        return test::run_until(ctx, eventually(std::move(pred), limit));
    }
    // A new source's state, for the next case of a table.
    void fresh() {
        health = std::make_shared<FeedHealth>(ctx.get_executor());
        shutdown = ShutdownSignal(ctx.get_executor());
        recorder_stop = ShutdownSignal(ctx.get_executor());
        drop = ShutdownSignal(ctx.get_executor());
        source.reset();
        drains.clear();
        links.clear();
        depth.clear();
        trades.clear();
        volume.clear();
        status.clear();
        info.clear();
        luld.clear();
    }
    // Lets the runtime run for `d`, for a check that nothing more happens.
    void pass(std::chrono::milliseconds d) {
        test::run_until(ctx, [d]() -> asio::awaitable<bool> {
            co_await test::sleep_for(d);
            co_return true;
        }());
    }
    // Raises the shutdown (when asked) and waits for the source and every helper task to end,
    // so that nothing outlives the test's runtime.
    bool finish(bool raise = true) {
        if (raise) shutdown.raise();
        const bool ended = until([&] { return !source || source->finished(); }, 5s);
        recorder_stop.raise();
        const bool drained = until([&] {
            return std::all_of(drains.begin(), drains.end(),
                               [](const Task& t) { return t.finished(); });
        });
        return ended && drained;
    }
    std::size_t first_clear() const {
        for (std::size_t i = 0; i < depth.size(); ++i) {
            if (depth[i].operation == DepthOperation::Clear) return i;
        }
        return depth.size();
    }

    std::shared_ptr<FeedHealth> health = std::make_shared<FeedHealth>(ctx.get_executor());
    ShutdownSignal shutdown{ctx.get_executor()};
    ShutdownSignal recorder_stop{ctx.get_executor()};
    // Raised, every receiver goes.
    ShutdownSignal drop{ctx.get_executor()};
    std::optional<Task> source;
    std::vector<Task> drains;
    std::vector<LinkStatus> links;
    std::vector<DepthEvent> depth;
    std::vector<TradeEvent> trades;
    std::vector<VolumeEvent> volume;
    std::vector<DepthStatusEvent> status;
    std::vector<ContractInfoEvent> info;
    std::vector<LuldBandEvent> luld;
};

// The gateway goes away and comes back on the same port: the book is cleared before the new
// connection's first row, and the link tells each step.
TEST_F(TwsSource, ReconnectsWhenTheGatewayComesBackOnTheSamePort) {
    MiniGatewayOptions first;
    first.price = "100.5";
    auto gw = std::make_unique<MiniGateway>(ctx.get_executor(), 0, first);
    const auto port = gw->port();
    start(args_at(port), "AAPL");
    ASSERT_TRUE(until([&] { return health->link().state == LinkState::live && !depth.empty(); }));
    // The luld channel was let go of at once.
    ASSERT_TRUE(until([&] { return drains[5].finished(); }));

    gw.reset();
    ASSERT_TRUE(until([&] { return health->link().attempt >= 3; }));
    MiniGatewayOptions second;
    second.price = "200.25";
    gw = std::make_unique<MiniGateway>(ctx.get_executor(), port, second);
    ASSERT_TRUE(until([&] { return !depth.empty() && depth.back().price == 200.25; }));
    ASSERT_TRUE(until([&] { return health->link().state == LinkState::live; }));
    const auto last_attempt = health->link().attempt;
    EXPECT_TRUE(finish());

    EXPECT_TRUE(seen({LinkState::live, 1, "", false}));
    EXPECT_TRUE(seen(
        {LinkState::retrying, 2, "connection to the gateway lost: closed by the gateway", false}));
    EXPECT_TRUE(seen({LinkState::retrying, 3, "Connection refused by " + at(port), false}));
    EXPECT_EQ(links.back(), (LinkStatus{LinkState::live, last_attempt, "", false}));
    // The attempt counts up over the source's life and never goes back.
    for (std::size_t i = 1; i < links.size(); ++i) {
        EXPECT_GE(links[i].attempt, links[i - 1].attempt) << i;
    }

    // Rows of the first gateway, then Clears (one per later attempt), then the second's rows.
    const auto clear = first_clear();
    ASSERT_LT(clear, depth.size());
    for (std::size_t i = 0; i < depth.size(); ++i) {
        const auto& e = depth[i];
        if (e.operation == DepthOperation::Clear) continue;
        EXPECT_EQ(e.price, i < clear ? 100.5 : 200.25) << i;
    }
    const auto clears = std::count_if(depth.begin(), depth.end(), [](const DepthEvent& e) {
        return e.operation == DepthOperation::Clear;
    });
    EXPECT_EQ(clears, static_cast<long>(last_attempt) - 1);
    EXPECT_TRUE(std::find_if(trades.begin(), trades.end(), [](const TradeEvent& t) {
                    return t.price == 200.25;
                }) != trades.end());
    EXPECT_TRUE(luld.empty());
    EXPECT_GE(health->counts().records, 4u);
    EXPECT_EQ(health->counts().reconnects, last_attempt - 1);
    EXPECT_TRUE(
        logs.has("IBKR connection lost for AAPL: closed by the gateway, reconnecting in "
                 "200ms..."));
    EXPECT_TRUE(logs.has("Connected to IBKR at " + at(port)));
}

// A port that was just listening and is closed again: nothing listens there.
std::uint16_t closed_port(asio::io_context& ctx) {
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Every failure to connect is a retrying link with the reason in the user's words, and
// another attempt follows.
TEST_F(TwsSource, ConnectFailuresAreRetriedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<std::uint16_t()> gateway;  // the port to connect to
        std::string (*error)(const std::string& address);
        bool refused;
    };
    std::unique_ptr<MiniGateway> mini;
    std::unique_ptr<FakeGateway> fake;
    auto fake_with = [&](FakeGatewayOptions o) {
        return [&, o] {
            fake = std::make_unique<FakeGateway>(ctx.get_executor(), o);
            return fake->port();
        };
    };
    auto mini_with = [&](MiniGatewayOptions o) {
        return [&, o] {
            mini = std::make_unique<MiniGateway>(ctx.get_executor(), 0, o);
            return mini->port();
        };
    };
    FakeGatewayOptions silent;
    silent.silent = true;
    FakeGatewayOptions all_busy;
    for (std::int32_t id = 1100; id < 1110; ++id) all_busy.busy_ids.insert(id);
    MiniGatewayOptions closes;
    closes.close_before_version = true;
    MiniGatewayOptions says_no;
    says_no.refuse_with = {{"502", "Couldn't connect to TWS."}};
    const Case cases[] = {
        {"nothing listening", [&] { return closed_port(ctx); },
         [](const std::string& a) { return "Connection refused by " + a; }, false},
        {"no API handshake", fake_with(silent),
         [](const std::string&) { return std::string("no API handshake within 300ms"); }, false},
        {"closed before the version answer", mini_with(closes),
         [](const std::string&) { return std::string("the gateway refused the API connection"); },
         true},
        {"turned down in words", mini_with(says_no),
         [](const std::string&) {
             return std::string(
                 "the gateway refused the API connection: TWS error 502: Couldn't connect to TWS.");
         },
         true},
        {"every client id in use", fake_with(all_busy),
         [](const std::string&) { return std::string("all client ids 1100-1109 are in use"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const auto port = c.gateway();
        auto options = quick();
        options.session.handshake_limit = 300ms;
        start(args_at(port), "AAPL", options);
        ASSERT_TRUE(until([&] { return health->link().attempt >= 3; }));
        EXPECT_TRUE(finish());
        const LinkStatus want{LinkState::retrying, 2, c.error(at(port)), c.refused};
        EXPECT_TRUE(seen(want)) << want.error;
        EXPECT_TRUE(seen({LinkState::connecting, 2, c.error(at(port)), c.refused}) ||
                    seen({LinkState::connecting, 2, "", false}));
        EXPECT_FALSE(std::any_of(links.begin(), links.end(), [](const LinkStatus& l) {
            return l.state == LinkState::live || l.state == LinkState::stopped;
        }));
        if (fake) {
            EXPECT_TRUE(test::run_until(ctx, wind_down(*fake)));
        }
        mini.reset();
        fake.reset();
    }
}

// The gateway lost its own link to IBKR: the connection is dropped and made again (with the
// client-id fallback each time), while farm notices are only logged.
TEST_F(TwsSource, ConnectivityLossDropsTheConnectionFarmNoticesDoNot) {
    FakeGatewayOptions o;
    o.busy_ids = {1100};
    FakeGateway gw(ctx.get_executor(), o);
    start(args_for(gw), "AAPL");
    ASSERT_TRUE(until([&] { return health->link().state == LinkState::live; }));
    gw.push({"4", "2", "-1", "2103", "Market data farm connection is broken:usfarm", ""});
    gw.push({"4", "2", "-1", "2110",
             "Connectivity between Trader Workstation and server is broken. It will be restored "
             "automatically.",
             ""});
    ASSERT_TRUE(until([&] {
        return logs.has(
            "TWS notice 2110: Connectivity between Trader Workstation and server is "
            "broken. It will be restored automatically.");
    }));
    pass(100ms);
    EXPECT_EQ(health->link(), (LinkStatus{LinkState::live, 1, "", false}));
    EXPECT_EQ(gw.connections_open(), 1);

    gw.push({"4", "2", "-1", "1100",
             "Connectivity between IB and Trader Workstation has been lost.", ""});
    ASSERT_TRUE(until([&] { return health->link() == LinkStatus{LinkState::live, 2, "", false}; }));
    EXPECT_TRUE(finish());
    EXPECT_TRUE(test::run_until(ctx, wind_down(gw)));

    const std::string why =
        "the gateway lost its connection to IBKR: Connectivity between IB and Trader Workstation "
        "has been lost.";
    EXPECT_TRUE(seen({LinkState::retrying, 2, why, false}));
    EXPECT_EQ(gw.client_ids(), (std::vector<std::int32_t>{1100, 1101, 1100, 1101}));
    EXPECT_EQ(gw.connections_closed(), 4);
    EXPECT_TRUE(logs.has("IBKR connection lost for AAPL: " + why + ", reconnecting in 200ms..."));
    const auto infos = texts(spdlog::level::info, log::ibkr_client);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "TWS notice 2103: Market data farm connection is broken:usfarm"),
              infos.end());
    EXPECT_EQ(
        std::count_if(depth.begin(), depth.end(),
                      [](const DepthEvent& e) { return e.operation == DepthOperation::Clear; }),
        1);
}

// No market-data subscription for depth: the book is told why, trades and volume go on and the
// link stays live on the one connection.
TEST_F(TwsSource, DepthErrorGoesToDepthStatusWhileTradesFlow) {
    FakeGatewayOptions o;
    o.refused_requests = {10};
    FakeGateway gw(ctx.get_executor(), o);
    start(args_for(gw), "AAPL");
    ASSERT_TRUE(until([&] { return !status.empty() && trades.size() >= 2 && !volume.empty(); }));
    pass(100ms);
    EXPECT_EQ(status, (std::vector<DepthStatusEvent>{
                          {"IBKR error 354: Requested market data is not subscribed."}}));
    EXPECT_EQ(health->link(), (LinkStatus{LinkState::live, 1, "", false}));
    EXPECT_EQ(gw.connections_open(), 1);
    EXPECT_TRUE(depth.empty());
    EXPECT_FALSE(info.empty());
    EXPECT_TRUE(finish());
    EXPECT_TRUE(test::run_until(ctx, wind_down(gw)));
    EXPECT_EQ(gw.client_ids().size(), 1u);
}

// The gateway does not know the symbol: trying again cannot help, so the source stops by
// itself and lets go of the connection.
TEST_F(TwsSource, UnknownSymbolStopsForGood) {
    FakeGateway gw(ctx.get_executor());
    start(args_for(gw), "ZZZZ");
    EXPECT_TRUE(until([&] { return source->finished(); }));
    EXPECT_TRUE(finish(false));
    EXPECT_EQ(health->link().state, LinkState::stopped);
    EXPECT_EQ(health->link().error,
              "unknown symbol ZZZZ: No security definition has been found for the request");
    EXPECT_TRUE(until([&] { return gw.connections_open() == 0; }));
    EXPECT_EQ(gw.client_ids().size(), 1u);
}

// A stop in each phase ends the task at once, reports nothing, and closes what it opened.
TEST_F(TwsSource, EndsPromptlyInEveryPhase) {
    enum class Phase { connecting, pausing, running, receivers_gone };
    const struct {
        const char* name;
        Phase phase;
    } cases[] = {{"during the connect", Phase::connecting},
                 {"during the pause", Phase::pausing},
                 {"while running", Phase::running},
                 {"every receiver gone", Phase::receivers_gone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        FakeGatewayOptions o;
        o.silent = c.phase == Phase::connecting;
        FakeGateway gw(ctx.get_executor(), o);
        // Far beyond the test's own bounds: only the stop can end these waits.
        auto options = quick();
        options.session.handshake_limit = 1h;
        options.reconnect_delay = 1h;
        const auto port = c.phase == Phase::pausing ? closed_port(ctx) : gw.port();
        start(args_at(port), "AAPL", options);
        switch (c.phase) {
            case Phase::connecting:
                ASSERT_TRUE(until([&] { return gw.connections_open() == 1; }));
                break;
            case Phase::pausing:
                ASSERT_TRUE(until([&] { return health->link().state == LinkState::retrying; }));
                break;
            case Phase::running:
            case Phase::receivers_gone:
                ASSERT_TRUE(until(
                    [&] { return !trades.empty() && health->link().state == LinkState::live; }));
                break;
        }
        const auto before = health->link();
        if (c.phase == Phase::receivers_gone) {
            drop.raise();
            ASSERT_TRUE(until([&] { return drains[0].finished() && drains[1].finished(); }));
            gw.push({"99", std::to_string(*gw.request_id(97)), "2", "1700000002", "185.3", "5", "0",
                     "ARCA", ""});
            EXPECT_TRUE(until([&] { return source->finished(); }, 5s));
        }
        EXPECT_TRUE(finish());
        EXPECT_EQ(health->link(), before);
        EXPECT_TRUE(until([&] { return gw.connections_open() == 0; }));
    }
}

// The simulator's gateway on plain TCP, as a direct user meets it: its first client id is taken,
// and it is stopped and started again on the same port; the book starts again from the new
// process's snapshot.
TEST_F(TwsSource, FollowsTheSimulatorsGatewayThroughARestart) {
    auto sim_at = [](const std::string& port) {
        auto p = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            MARKET_SIM_PATH, "--tws-port", port, "--tws-busy-client-ids", "1", "--rate", "200"});
        const auto line = p->read_line(20s);
        std::smatch m;
        const bool ready = line && std::regex_search(*line, m, std::regex(" tws=([0-9]+)$"));
        return std::make_pair(std::move(p), ready ? std::stoi(m[1]) : 0);
    };
    auto [sim, port] = sim_at("0");
    ASSERT_NE(port, 0);
    start(args_at(static_cast<std::uint16_t>(port)), "AAPL");
    ASSERT_TRUE(until([&] {
        return health->link().state == LinkState::live && depth.size() >= 4 && !trades.empty();
    }));
    sim.reset();
    ASSERT_TRUE(until([&] { return health->link().state == LinkState::retrying; }));
    const auto before_restart = depth.size();
    std::tie(sim, port) = sim_at(std::to_string(port));
    ASSERT_NE(port, 0);
    // Rows since the latest Clear: a loaded machine may see the new process's first connection
    // end too, and then more than one Clear.
    const auto rows_since_clear = [&] {
        const auto last = std::find_if(depth.rbegin(), depth.rend(), [](const DepthEvent& e) {
            return e.operation == DepthOperation::Clear;
        });
        return static_cast<std::size_t>(last - depth.rbegin());
    };
    ASSERT_TRUE(until([&] {
        return health->link().state == LinkState::live && depth.size() > before_restart &&
               rows_since_clear() > 4;
    }));
    const auto attempt = health->link().attempt;
    EXPECT_TRUE(finish());
    sim.reset();

    EXPECT_GE(attempt, 2u);
    // A Clear began an attempt after the loss (rows of the first process still in the channel
    // when the loss was seen may come before it), and the new process's rows follow the last.
    const auto first_clear =
        std::find_if(depth.begin() + static_cast<std::ptrdiff_t>(before_restart), depth.end(),
                     [](const DepthEvent& e) { return e.operation == DepthOperation::Clear; });
    EXPECT_NE(first_clear, depth.end());
    EXPECT_GT(rows_since_clear(), 4u);
    EXPECT_FALSE(info.empty());
    EXPECT_EQ(
        std::count(links.begin(), links.end(),
                   LinkStatus{LinkState::retrying, 2,
                              "connection to the gateway lost: closed by the gateway", false}),
        1);
    const auto warns = texts(spdlog::level::warn, log::ibkr);
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "Client ID 1100 in use, trying 1101"), 2);
}

}  // namespace
}  // namespace tessel
