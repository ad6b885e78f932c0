// Connections end to end: the orchestration and forwarding tasks with the real market
// simulator on loopback behind them, over WebSocket (wss) and QUIC.

#include "tessel/backend/connection.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <boost/asio/detached.hpp>

#include "fake_gateway.hpp"
#include "recording_shell.hpp"
#include "relay_test_support.hpp"
#include "run_async.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/logging.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tessel;
using namespace tessel::backend;
using nlohmann::json;
using tessel::test::run_until;

namespace {

using tessel::test::run_in_slices_until;

// Port 0 lets the system pick a free one, so several simulators can run at once; the tests ask
// sim_.quic() for the number. Tests that need other behaviour start a MarketSim with arguments of
// their own.
class Sim : public tessel::test::MarketSim {
  public:
    Sim()
        : MarketSim(MARKET_SIM_PATH, {"--quic-port", "0", "--rate", "2000", "--luld-every", "50",
                                      "--ping-interval", "0"}) {}
};

// Runs each test once per transport, the parameter being the protocol's name. Everything of the
// backend lives on one io_context that advances only while the test runs it through one of the
// helpers, so between two helper calls the state and the recorded events stand still and can be
// compared.
class Connection : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessel-conn-XXXXXX";
        home_ = mkdtemp(tmpl);
        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        StartupValues start;
        start.settings.protocol = GetParam();
        // The ports are known only once the simulator is up, which it is by now: sim_ is a member
        // and was built before SetUp.
        start.settings.remote = "wss://localhost:" + std::to_string(sim_.wss()) + "/api/ws/l2";
        start.settings.quic_url = "quic://localhost:" + std::to_string(sim_.quic());
        start.settings.tunnel_quic_url = start.settings.quic_url;
        // The test of a refused key relies on the simulator turning away a key other than this
        // one.
        start.settings.api_key = "sim-key";
        backend_ = std::make_shared<Backend>(
            Backend{std::make_shared<AppState>(ctx_.get_executor(), start), shell_,
                    std::make_shared<SettingsFile>(Environment{home_, std::nullopt}),
                    std::make_shared<MemoryCredentialStore>()});
        // The simulator's certificates come from its own authority, so the client has to be given
        // that one in addition.
        backend_->extra_ca_file = CaFile::from(sim_.ca());
        // Short delays, so that tests that wait for retries finish within their limits.
        backend_->ws_reconnect_delay = 200ms;
        backend_->quic_reconnect_delay = 200ms;
    }
    void TearDown() override {
        (void)call("disconnect");
        // Let the sources see their raised signals and close before the runtime goes.
        ctx_.restart();
        // run_for returns early once the context has nothing left to do. The restart before it is
        // needed because a context that has stopped runs no handlers until it is restarted.
        ctx_.run_for(300ms);
        std::filesystem::remove_all(home_);
    }

    // Comes back only when the command has finished. A command that cannot finish before the
    // test's own next step, such as a connect held at the gate, must go through spawn() instead.
    CommandResult call(std::string name, json args = json::object()) {
        return run_until(ctx_, run_command(backend_, std::move(name), std::move(args), "main"));
    }

    std::vector<tessel::test::RecordingShell::Event> events(std::string_view name) const {
        return shell_->events(name);
    }

    // Returns false when the limit passes first. The condition is looked at between slices of
    // running the context, so it may read anything the handlers change without locking.
    template <class F>
    bool run_until_seen(F done, std::chrono::milliseconds limit = 15s) {
        return run_in_slices_until(ctx_, std::move(done), limit);
    }

    // A command started without waiting for it. Once `started` is seen, the command has run
    // up to its first wait: everything it does before waiting is done in the same handler.
    struct Pending {
        bool started = false;
        std::optional<CommandResult> result;
    };
    // `out` is held by reference and must stay alive until its result is set. The lambda captures
    // nothing and takes everything as parameters, because those are kept in the coroutine's frame
    // while captures would vanish with the temporary lambda.
    void spawn(std::string name, json args, Pending& out) {
        asio::co_spawn(
            ctx_,
            [](std::shared_ptr<Backend> b, std::string n, json a,
               Pending& o) -> asio::awaitable<void> {
                o.started = true;
                o.result.emplace(
                    co_await run_command(std::move(b), std::move(n), std::move(a), "main"));
            }(backend_, std::move(name), std::move(args), out),
            asio::detached);
    }

    // The next start that gets as far as installing its connection waits there until
    // open_gate(); later starts pass.
    void pause_next_start() {
        // A fresh signal for each pause, since the one from an earlier pause has already been
        // raised.
        gate_.emplace(ctx_.get_executor());
        paused_ = false;
        // The hook stays installed until the test clears it, which must be after the held start
        // has finished, as it still uses gate_.
        backend_->before_install = [this] { return hold_at_gate(); };
    }
    // The first start to arrive sets paused_, which tells the test that it is there, and waits for
    // the signal. Anyone arriving later finds paused_ set and passes straight through.
    asio::awaitable<void> hold_at_gate() {
        if (paused_) co_return;
        paused_ = true;
        auto opened = gate_->watch();
        co_await opened.wait_raised();
    }
    void open_gate() { gate_->raise(); }

    // Counts the task slots that hold a task not yet finished, so the result lies between 0 and 6.
    // An ended task left in its slot does not count.
    int running_tasks() const {
        AppState& st = *backend_->state;
        int n = 0;
        for (auto* slot : {&st.depth_task, &st.trade_task, &st.volume_task, &st.company_task,
                           &st.depth_status_task, &st.luld_task}) {
            n += slot->with([](std::optional<Task>& t) { return t && !t->finished(); }) ? 1 : 0;
        }
        return n;
    }

    // Counts only the reports with connected set to true. Tests compare the number before and
    // after a race to see whether an overtaken start announced itself.
    std::size_t connected_reports() const {
        std::size_t n = 0;
        for (const auto& e : events("connection-status")) n += e.payload["connected"] == true;
        return n;
    }

    Sim sim_;
    // Outlives the shell, the backend and the gate declared below, which are built on its
    // executor.
    asio::io_context ctx_;
    std::string home_;
    std::shared_ptr<tessel::test::RecordingShell> shell_;
    std::shared_ptr<Backend> backend_;
    std::optional<ShutdownSignal> gate_;
    bool paused_ = false;
};

TEST_P(Connection, ConnectShowsTheBookOfTheNormalisedSymbol) {
    auto r = call("connect", {{"symbol", " msft "}, {"depth", 5}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(backend_->state->symbol.get(), "MSFT");
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    // The title carries the normalised symbol, not the text that was typed.
    EXPECT_EQ(shell_->title(), "MSFT — ovL2 v" + version_text());
    auto status = events("connection-status");
    ASSERT_EQ(status.size(), 1u);
    // The protocol in the report is the one the connection really uses, so the expected text
    // follows the test's parameter.
    EXPECT_EQ(
        status[0].payload.dump(),
        R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"protocol":")" + GetParam() + R"("})");

    ASSERT_TRUE(run_until_seen([&] { return events("depth-update").size() >= 3; }))
        << "no book from the simulator";
    // Depth 5 was raised to 10, so no update may hold more than ten rows a side.
    for (const auto& u : events("depth-update")) {
        EXPECT_LE(u.payload["bids"].size(), 10u);
        EXPECT_LE(u.payload["asks"].size(), 10u);
    }
    const auto last = events("depth-update").back().payload;
    EXPECT_FALSE(last["bids"].empty());
    EXPECT_TRUE(last["best_bid"].is_number());
    ASSERT_TRUE(run_until_seen([&] { return !events("trade-update").empty(); }));
    // The company line arrives at its own time, and get_state would report null until then.
    ASSERT_TRUE(run_until_seen([&] { return backend_->state->company_info.get().has_value(); }));
    auto state = call("get_state");
    EXPECT_EQ((*state)["connected"], true);
    EXPECT_TRUE((*state)["company_info"].is_object());
}

// The page listens only once it has loaded; an auto-connect at start may have sent the book,
// the LULD status and a band before that. A quiet market sends nothing more, so asking for the
// state sends them again.
TEST_P(Connection, AQuietMarketsBookAndBandAreSentAgainWhenThePageAsksForTheState) {
    // The snapshot, the company line, the volume and the band, then not a record more.
    tessel::test::MarketSim quiet(
        MARKET_SIM_PATH, {"--quic-port", "0", "--stall-after", "4", "--ping-interval", "0"});
    // Points the backend at the quiet simulator before the first connect. The certificate
    // authority is changed too, as it belongs to the simulator.
    auto settings = backend_->state->settings.get();
    settings.remote = "wss://localhost:" + std::to_string(quiet.wss()) + "/api/ws/l2";
    settings.quic_url = "quic://localhost:" + std::to_string(quiet.quic());
    backend_->state->settings.set(settings);
    backend_->extra_ca_file = CaFile::from(quiet.ca());
    // Set directly in the state, so that the connect below already asks for bands.
    backend_->state->luld_enabled.set(true);

    ASSERT_TRUE(call("connect", {{"symbol", "MSFT"}, {"depth", 10}}));
    ASSERT_TRUE(run_until_seen(
        [&] { return !events("depth-update").empty() && !events("luld-update").empty(); }));
    // Long enough for a few emission periods: nothing changes, nothing is sent.
    run_until_seen([] { return false; }, 500ms);
    // The baseline for what follows. With the market silent, an event beyond these numbers can
    // only come from get_state.
    const auto sent = events("depth-update");
    const auto bands = events("luld-update");
    const auto statuses = events("luld-connection-status");
    ASSERT_FALSE(sent.back().payload["bids"].empty());

    ASSERT_TRUE(call("get_state"));
    // The book is sent by the running connection a little later, hence the wait. The band and the
    // status are counted right after it.
    ASSERT_TRUE(run_until_seen([&] { return events("depth-update").size() > sent.size(); }, 5s))
        << "the book was not sent again";
    const auto again = events("depth-update").back().payload;
    EXPECT_EQ(again["bids"], sent.back().payload["bids"]);
    EXPECT_EQ(again["asks"], sent.back().payload["asks"]);
    // Exactly one more, with the same content: the last band is repeated, not a history of them.
    ASSERT_EQ(events("luld-update").size(), bands.size() + 1) << "the band was not sent again";
    EXPECT_EQ(events("luld-update").back().payload, bands.back().payload);
    ASSERT_EQ(events("luld-connection-status").size(), statuses.size() + 1);
    EXPECT_EQ(events("luld-connection-status").back().payload["connected"], true);
}

TEST_P(Connection, SwitchingSymbolsStartsAFreshBook) {
    ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
    ASSERT_TRUE(run_until_seen([&] {
        auto u = events("depth-update");
        // The old connection must be well past 200 updates, so that a book carried over into the
        // new one cannot be mistaken for a fresh one.
        return !u.empty() && u.back().payload["update_count"].get<std::uint64_t>() > 200;
    }));
    // Used below as an index as well: events before this position were there before the switch.
    const auto before = events("depth-update").size();
    ASSERT_TRUE(call("connect", {{"symbol", "MSFT"}, {"depth", 10}}));
    // The old connection's tasks have ended: nothing of it may arrive after the switch.
    const auto status = events("connection-status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].payload["symbol"], "MSFT");
    EXPECT_EQ(status[1].payload["connected"], true);
    ASSERT_TRUE(run_until_seen([&] { return events("depth-update").size() > before; }));
    // The first update after the switch. A fresh connection starts counting anew and stays under
    // 200, while a continued count would already be above it.
    const auto first_new = events("depth-update")[before].payload;
    EXPECT_LT(first_new["update_count"].get<std::uint64_t>(), 200u)
        << "the new connection must start with an empty book";
    EXPECT_EQ(events("connection-status").size(), 2u);
}

TEST_P(Connection, ConcurrentConnectsSerialiseAndTheLastWins) {
    std::vector<CommandResult> results;
    // The coroutine refers to its captures through this lambda object, which therefore has to be a
    // named local that lives until both connects are done.
    auto connect = [&](std::string symbol) -> asio::awaitable<void> {
        json args = {{"symbol", symbol}, {"depth", 10}};
        std::string name = "connect";
        std::string window = "main";
        results.push_back(co_await run_command(backend_, name, args, window));
    };
    // Both are queued before the context runs, so AAPL asks for the connect lock first and MSFT
    // waits behind it.
    asio::co_spawn(ctx_, connect("AAPL"), asio::detached);
    asio::co_spawn(ctx_, connect("MSFT"), asio::detached);
    ASSERT_TRUE(run_until_seen([&] { return results.size() == 2; }));
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(backend_->state->symbol.get(), "MSFT");
    std::vector<std::string> started;
    for (const auto& e : events("connection-status")) {
        if (e.payload["connected"] == true) started.push_back(e.payload["symbol"]);
    }
    // Both starts are reported, in order: the second does not cancel the first or merge with it.
    EXPECT_EQ(started, (std::vector<std::string>{"AAPL", "MSFT"}));
}

// A disconnect does not wait for the connect lock, so its steps interleave with those of a
// connect. Whichever of the two was issued last decides: no connection runs after the page was
// last told "disconnected", and none stops after it was last told "connected".
TEST_P(Connection, TheLaterOfARacingConnectAndDisconnectWins) {
    // Round 0 needs a running connection to race against.
    ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
    ASSERT_TRUE(run_until_seen([&] { return !events("depth-update").empty(); }));
    // Even rounds issue the connect last, odd ones the disconnect. The symbol changes every two
    // rounds, which mixes the cases: round 0 goes from AAPL to MSFT, and round 1 starts MSFT while
    // MSFT is already running.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const bool connect_last = round % 2 == 0;
        int done = 0;
        // Calls the backend's functions directly, so no decoding of arguments stands between the
        // two rivals.
        auto stop = [&]() -> asio::awaitable<void> {
            co_await disconnect(backend_);
            ++done;
        };
        auto start = [&](std::string symbol) -> asio::awaitable<void> {
            auto r = co_await start_connection(backend_, std::move(symbol));
            EXPECT_TRUE(r) << r.error();
            ++done;
        };
        const auto reports = connected_reports();
        // The order of spawning is the order of issue, since handlers posted to one context from
        // one thread start in turn.
        if (connect_last) asio::co_spawn(ctx_, stop(), asio::detached);
        asio::co_spawn(ctx_, start(round % 4 < 2 ? "MSFT" : "AAPL"), asio::detached);
        if (!connect_last) asio::co_spawn(ctx_, stop(), asio::detached);
        ASSERT_TRUE(run_until_seen([&] { return done == 2; }));

        EXPECT_EQ(events("connection-status").back().payload["connected"], connect_last);
        EXPECT_EQ(backend_->state->connected.get(), connect_last);
        // Running on for 400 ms brings to light a connection that survived by mistake, or one that
        // was reported but never runs.
        const auto updates = events("depth-update").size();
        ctx_.restart();
        ctx_.run_for(400ms);
        if (connect_last) {
            // All six slots have a running task, the LULD one included although bands are switched
            // off here.
            EXPECT_EQ(running_tasks(), 6);
            EXPECT_GT(events("depth-update").size(), updates) << "running, but no book";
        } else {
            EXPECT_EQ(connected_reports(), reports) << "the overtaken start reported itself";
            EXPECT_EQ(running_tasks(), 0);
            EXPECT_EQ(events("depth-update").size(), updates) << "stopped, yet a book arrives";
            // Every round must begin with a connection running, and this one ended without.
            ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
        }
    }
}

// A disconnect issued while a connect is still on its way (queued behind the connect lock, or
// past stopping the old connection and about to start the new one) leaves nothing running once
// both are done, and the connect, overtaken, still succeeds.
TEST_P(Connection, ADisconnectOvertakesAConnectUnderWay) {
    // The two places where the connect is held: before it gets the lock, and after it has stopped
    // the old connection but before it installs the new one.
    enum class Stage { waiting_for_lock, about_to_install };
    struct Case {
        const char* name;
        bool from_running;
        Stage stage;
    };
    AppState& st = *backend_->state;
    // Both stages, each once from idle and once with a connection already running.
    for (const Case& c : {Case{"idle, queued", false, Stage::waiting_for_lock},
                          Case{"running, queued", true, Stage::waiting_for_lock},
                          Case{"idle, installing", false, Stage::about_to_install},
                          Case{"running, installing", true, Stage::about_to_install}}) {
        SCOPED_TRACE(c.name);
        // Puts each case on the same footing, as the one before ends connected.
        ASSERT_TRUE(call("disconnect"));
        if (c.from_running) {
            ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
            // Events pile up over the cases, so a new book is recognised by the growing number and
            // not by there being one.
            const auto seen = events("depth-update").size();
            ASSERT_TRUE(run_until_seen([&] { return events("depth-update").size() > seen; }));
        }
        const auto reports = connected_reports();

        // Not a std::optional: GCC 12 at -O3 loses the tie between its engaged flag and the
        // guard, and reports the guard's pointer in the destructor as maybe uninitialized.
        std::unique_ptr<AsyncMutex::Guard> held;
        if (c.stage == Stage::waiting_for_lock) {
            // The test takes the connect lock itself, which keeps the command queued until `held`
            // is reset.
            held = std::make_unique<AsyncMutex::Guard>(run_until(ctx_, st.connect_lock.lock()));
        } else {
            pause_next_start();
        }
        Pending connected, disconnected;
        spawn("connect", {{"symbol", "MSFT"}, {"depth", 10}}, connected);
        if (c.stage == Stage::waiting_for_lock) {
            // Being started is enough here: the command has then run as far as the lock, its first
            // wait.
            ASSERT_TRUE(run_until_seen([&] { return connected.started; }));
        } else {
            ASSERT_TRUE(run_until_seen([&] { return paused_; }));
        }
        spawn("disconnect", json::object(), disconnected);
        // The disconnect has to finish while the connect is still held. If it needed the lock,
        // this wait would run into its limit.
        ASSERT_TRUE(run_until_seen([&] { return disconnected.result.has_value(); }));
        // Lets the connect go on at whichever stage it was held; the one that does not apply is
        // empty and is skipped.
        held.reset();
        if (gate_) open_gate();
        ASSERT_TRUE(run_until_seen([&] { return connected.result.has_value(); }));
        // Safe to remove only now that the connect has its result, because the held coroutine uses
        // both the hook and the gate.
        backend_->before_install = nullptr;
        gate_.reset();

        // Being overtaken is not an error for the caller: the connect succeeds, yet reports
        // nothing and leaves no connection.
        EXPECT_TRUE(*connected.result) << connected.result->error();
        EXPECT_EQ(connected_reports(), reports) << "the overtaken start reported itself";
        EXPECT_EQ(events("connection-status").back().payload["connected"], false);
        EXPECT_EQ(shell_->title(), "ovL2 v" + version_text());
        EXPECT_FALSE(st.connected.get());
        // An empty slot means that no connection is installed, not merely that one has been told
        // to stop.
        EXPECT_FALSE(st.shutdown.with([](auto& s) { return s.has_value(); }));
        const auto updates = events("depth-update").size();
        ctx_.restart();
        ctx_.run_for(400ms);
        EXPECT_EQ(running_tasks(), 0);
        EXPECT_EQ(events("depth-update").size(), updates) << "disconnected, yet a book arrives";

        // Nothing of the race is left behind: the next connect runs in full.
        ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
        // Shows that neither the lock nor the hook is still in the way.
        ASSERT_TRUE(run_until_seen([&] { return events("depth-update").size() > updates; }));
        EXPECT_EQ(events("connection-status").back().payload["connected"], true);
    }
}

// A change of the LULD flag or of the settings made while a connect is under way (it has
// already read the old ones) ends with the running connection using the new ones.
TEST_P(Connection, AChangeRacingAConnectReachesTheRunningConnection) {
    // Whichever of the two transports this run does not use, so the switch can be told from the
    // connection-status report.
    const std::string other = GetParam() == "ws" ? "quic" : "ws";
    const ConnectionSettings now = backend_->state->settings.get();
    std::size_t updates = 0;  // depth updates when the race was over
    struct Case {
        const char* command;
        json args;
        // Checked after the race and given time to come true. The conditions look at events from
        // the simulator, not at stored flags, which would change even if the connection did not.
        std::function<bool()> applied;  // what only a connection with the new value shows
    };
    // For the LULD flag a band is the proof. For the settings it is a report naming the other
    // protocol together with book updates newer than `updates`.
    const std::vector<Case> cases = {
        {"set_luld_enabled", {{"enabled", true}}, [&] { return !events("luld-update").empty(); }},
        {"save_settings",
         {{"remote", now.remote},
          {"apiKey", *now.api_key},
          {"protocol", other},
          {"quicUrl", now.quic_url},
          {"tunnelQuicUrl", now.tunnel_quic_url},
          {"tunnelIbkrHost", ""}},
         [&] {
             const auto status = events("connection-status");
             return status.back().payload["protocol"] == other &&
                    events("depth-update").size() > updates;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The connect stops just before installing, when it has read the flag and the settings
        // already.
        pause_next_start();
        Pending connected, changed;
        spawn("connect", {{"symbol", "AAPL"}, {"depth", 10}}, connected);
        ASSERT_TRUE(run_until_seen([&] { return paused_; }));
        spawn(c.command, c.args, changed);
        // Waits for the start only: the change may have to wait for the connect, which is not let
        // go until the next step.
        ASSERT_TRUE(run_until_seen([&] { return changed.started; }));
        open_gate();
        ASSERT_TRUE(run_until_seen([&] { return connected.result && changed.result; }));
        EXPECT_TRUE(*connected.result) << connected.result->error();
        EXPECT_TRUE(*changed.result) << changed.result->error();
        backend_->before_install = nullptr;
        gate_.reset();
        // The second case's condition holds this variable by reference and so compares with the
        // number taken here, after both commands have ended.
        updates = events("depth-update").size();
        EXPECT_TRUE(run_until_seen(c.applied)) << "the running connection has the old value";
        // The next case has to start its connection from idle.
        ASSERT_TRUE(call("disconnect"));
    }
}

TEST_P(Connection, LuldBandsFlowWhenEnabled) {
    // Turned on while idle, the flag is only remembered; the connect that follows acts on it.
    ASSERT_TRUE(call("set_luld_enabled", {{"enabled", true}}));
    EXPECT_TRUE(events("luld-connection-status").empty()) << "nothing while disconnected";
    ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
    ASSERT_TRUE(run_until_seen([&] { return !events("luld-update").empty(); }))
        << "the relay sent no band: the LULD subscription did not reach it";
    EXPECT_EQ(events("luld-update")[0].payload["symbol"], "AAPL");
    auto luld = events("luld-connection-status");
    ASSERT_GE(luld.size(), 1u);
    // The first status is the connected one, so the page never gets a false alarm before the bands
    // start.
    EXPECT_EQ(luld[0].payload["connected"], true);

    // Turning the flag off while connected leads to a new connection to the same symbol, without
    // bands. The last LULD status therefore says disconnected while the connection as a whole
    // stays up.
    ASSERT_TRUE(call("set_luld_enabled", {{"enabled", false}}));
    luld = events("luld-connection-status");
    EXPECT_EQ(luld.back().payload["connected"], false);
    EXPECT_FALSE(backend_->state->luld_connected.get());
    EXPECT_EQ(backend_->state->symbol.get(), "AAPL");
    EXPECT_TRUE(backend_->state->connected.get()) << "the switch reconnects the same symbol";
}

TEST_P(Connection, SavingSettingsWhileConnectedRestartsTheConnection) {
    ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
    // These settings cannot start a connection, because the tunnel mode needs a key and the key is
    // empty. The save itself succeeds, the old connection is stopped, and the error returned is
    // the one from the failed restart.
    auto r = call("save_settings", {{"remote", "wss://localhost:1/x"},
                                    {"apiKey", ""},
                                    {"protocol", "quic-tunnel"},
                                    {"quicUrl", ""},
                                    {"tunnelQuicUrl", ""},
                                    {"tunnelIbkrHost", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "API key is required for quic-tunnel mode");
    EXPECT_FALSE(backend_->state->connected.get());
    EXPECT_EQ(backend_->state->settings.get().protocol, "quic-tunnel") << "the settings were saved";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home_) /
                                        ".config/orvane/tessel-gui/config/settings.json"));
    auto status = events("connection-status");
    // One report for the connect and one for the loss; the failed restart adds none of its own.
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].payload["connected"], false) << "the page hears the connection is gone";
    EXPECT_EQ(shell_->title(), "ovL2 v" + version_text());
}

TEST_P(Connection, AConnectThatFailsWhileConnectedReportsDisconnected) {
    ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
    ASSERT_EQ(connected_reports(), 1u);
    auto tunnel = backend_->state->settings.get();
    // Written to the state without the save command, so the running connection stays untouched
    // until the next connect. The key from SetUp is kept, which is why the missing host is the
    // error.
    tunnel.protocol = "quic-tunnel";
    backend_->state->settings.set(tunnel);

    auto r = call("connect", {{"symbol", "MSFT"}, {"depth", 10}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tunnel IBKR Host is required for quic-tunnel mode");
    EXPECT_FALSE(backend_->state->connected.get());
    // The old connection is stopped before the new start is found to be impossible, and nothing
    // takes its place.
    EXPECT_EQ(running_tasks(), 0);
    auto status = events("connection-status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].payload["connected"], false);
    EXPECT_EQ(shell_->title(), "ovL2 v" + version_text());

    // A second failure has no connection to report gone.
    ASSERT_FALSE(call("connect", {{"symbol", "MSFT"}, {"depth", 10}}));
    EXPECT_EQ(events("connection-status").size(), 2u);
}

TEST_P(Connection, DisconnectReportsAndResetsTheTitle) {
    ASSERT_TRUE(call("connect", {{"symbol", "AAPL"}, {"depth", 10}}));
    // Waits for a value above zero, as the resets checked below would otherwise prove nothing.
    ASSERT_TRUE(run_until_seen([&] { return backend_->state->vwap.get() > 0; }));
    ASSERT_TRUE(call("disconnect"));
    auto status = events("connection-status");
    ASSERT_EQ(status.size(), 2u);
    // The report keeps the symbol that was shown, while the protocol becomes null because none is
    // in use.
    EXPECT_EQ(status[1].payload.dump(),
              R"({"connected":false,"symbol":"AAPL","ibkr_rows":10,"protocol":null})");
    EXPECT_EQ(shell_->title(), "ovL2 v" + version_text());
    EXPECT_EQ(backend_->state->vwap.get(), 0.0);
    EXPECT_EQ(backend_->state->total_volume.get(), 0.0);
    const auto updates = events("depth-update").size();
    ctx_.restart();
    ctx_.run_for(400ms);
    EXPECT_EQ(events("depth-update").size(), updates) << "nothing after the disconnect";
}

// Reduces link-status events to their states in the order sent, so a test can look at the first
// and the last.
std::vector<std::string> link_states(const std::vector<tessel::test::RecordingShell::Event>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.payload["state"]);
    return out;
}

TEST_P(Connection, TheLinkIsLiveOnlyOnceRecordsFlowAndItsFiguresFollowEverySecond) {
    ASSERT_TRUE(call("connect", {{"symbol", "MSFT"}, {"depth", 10}}));
    // A figure above zero records per second means data has really flowed, which is the condition
    // for the link to be called live.
    ASSERT_TRUE(run_until_seen([&] {
        const auto f = events("feed-health");
        return !f.empty() && f.back().payload["records_per_s"].get<int>() > 0;
    }));
    const auto states = link_states(events("link-status"));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "connecting") << "sent with the start, before anything arrived";
    EXPECT_EQ(states.back(), "live");
    // The unfiltered list is needed here, since the positions of events with different names can
    // only be compared within it.
    const auto all = shell_->events();
    const auto first_link =
        std::find_if(all.begin(), all.end(), [](const auto& e) { return e.name == "link-status"; });
    const auto first_status = std::find_if(
        all.begin(), all.end(), [](const auto& e) { return e.name == "connection-status"; });
    // The page hears that a connection exists before it hears about the state of its link.
    EXPECT_LT(first_status - all.begin(), first_link - all.begin());
    const auto f = events("feed-health").back().payload;
    EXPECT_EQ(f["gaps"], 0) << "a fresh connection misses nothing";
    EXPECT_EQ(f["decode_failures"], 0);
    EXPECT_EQ(f["reconnects"], 0);
    EXPECT_EQ(f["quiet_s"], 0);
    // The WebSocket client pings every 5 s, and a slow (sanitizer) build reads the pong late.
    ASSERT_TRUE(run_until_seen(
        [&] { return !events("feed-health").back().payload["rtt_ms"].is_null(); }, 30s))
        << "the round trip becomes known";

    const auto state = call("get_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["link"]["state"], "live");
    EXPECT_EQ((*state)["protocol"], GetParam()) << "so that a page loaded later names it";

    ASSERT_TRUE(call("disconnect"));
    ctx_.restart();
    // Leaves 50 ms for the tasks to wind down before counting. The 1500 ms that follow are longer
    // than the one-second period of the figures, so a timer still running would show.
    ctx_.run_for(50ms);
    const auto after = events("feed-health").size();
    ctx_.restart();
    ctx_.run_for(1500ms);
    EXPECT_EQ(events("feed-health").size(), after) << "no figures once disconnected";
    // Link and protocol go back to null, as they were before the first connect.
    const auto idle = call("get_state");
    EXPECT_TRUE((*idle)["link"].is_null());
    EXPECT_TRUE((*idle)["protocol"].is_null());
}

TEST_P(Connection, ARefusedKeyIsReportedAndNeverLooksLive) {
    auto settings = backend_->state->settings.get();
    settings.api_key = "wrong-key";
    backend_->state->settings.set(settings);
    ASSERT_TRUE(call("connect", {{"symbol", "MSFT"}, {"depth", 10}}))
        << "the connection runs and retries by itself";
    // Three attempts show that the refusal does not end the retries and that the counter goes up.
    ASSERT_TRUE(run_until_seen([&] {
        for (const auto& e : events("link-status")) {
            if (e.payload["state"] == "retrying" && e.payload["attempt"].get<int>() >= 3)
                return true;
        }
        return false;
    }));
    // Goes through the whole history and not only the last event, so even a brief "live" between
    // two attempts would be caught.
    for (const auto& e : events("link-status")) {
        EXPECT_NE(e.payload["state"], "live");
        if (e.payload["state"] == "retrying") {
            EXPECT_EQ(e.payload["error"], "API key refused by the relay");
            EXPECT_EQ(e.payload["refused"], true);
        }
    }
    // An empty book may be sent, but no prices.
    EXPECT_TRUE(events("depth-update").empty() ||
                events("depth-update").back().payload["bids"].empty());
}

// The protocol's name becomes the end of the test's name, as in
// Transports/Connection.LuldBandsFlowWhenEnabled/ws.
INSTANTIATE_TEST_SUITE_P(Transports, Connection, ::testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

// The key is checked before the host: with both missing, the error is about the key. An empty key
// counts as none.
TEST(TunnelBranch, RequiresAKeyThenAHost) {
    asio::io_context ctx;
    auto shell = std::make_shared<tessel::test::RecordingShell>(ctx.get_executor());
    struct Case {
        std::optional<std::string> key;
        std::string host;
        std::string error;
    };
    for (const Case& c : {Case{std::nullopt, "", "API key is required for quic-tunnel mode"},
                          Case{"", "gw:4001", "API key is required for quic-tunnel mode"},
                          Case{"k", "", "Tunnel IBKR Host is required for quic-tunnel mode"}}) {
        StartupValues start;
        start.settings.protocol = "quic-tunnel";
        start.settings.api_key = c.key;
        start.settings.tunnel_ibkr_host = c.host;
        // No settings file is given, as these starts fail before anything is written.
        auto b =
            std::make_shared<Backend>(Backend{std::make_shared<AppState>(ctx.get_executor(), start),
                                              shell,
                                              {},
                                              std::make_shared<MemoryCredentialStore>()});
        // Goes to start_connection directly, without the command layer around it.
        auto r = run_until(ctx, start_connection(b, "AAPL"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(b->state->connected.get());
    }
    EXPECT_TRUE(shell->events().empty()) << "a failed start emits nothing";
}

// The tunnel branch end to end: the real tunnel, an independent tunnel endpoint (the npm QUIC
// peer) that forwards the "ibkr" service to a fake gateway, and the TWS session through it.
class TunnelBranchEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp leaves sink_ and backend_ empty, and TearDown still runs; its first
        // check is there for this case.
        if (!std::filesystem::exists(std::filesystem::path(QUIC_PEER_DIR) /
                                     "node_modules/@matrixai/quic")) {
            GTEST_SKIP() << "run `npm ci` in tests/relay/quic-peer";
        }
        sink_ = std::make_shared<tessel::test::CaptureSink>();
        // Collects all log output, both to find the tunnel's lines and to search it for the key.
        tessel::log::sink_for_tests()->add_sink(sink_);
        char tmpl[] = "/tmp/tessel-tunnel-XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        if (!sink_) return;
        if (backend_) (void)call("disconnect");
        ctx_.restart();
        ctx_.run_for(300ms);
        // The sink is removed only after the tasks have had time to close, so lines logged while
        // shutting down are searched as well.
        tessel::log::sink_for_tests()->remove_sink(sink_);
        // Applies to every test of this fixture, whatever else it checks.
        for (const auto& l : sink_->lines()) {
            EXPECT_EQ(l.text.find(key_), std::string::npos) << "key logged: " << l.text;
        }
        std::filesystem::remove_all(home_);
    }

    // Starts the endpoint, forwarding "ibkr" to `service` when given, and a backend whose
    // settings point the tunnel at it.
    void start(std::optional<std::uint16_t> service) {
        // The endpoint uses the simulator's server certificate, found beside its CA file, so that
        // the CA handed to the backend below vouches for the endpoint too.
        const auto certs = std::filesystem::path(sim_.ca()).parent_path();
        json scenario{{"cert", (certs / "server.pem").string()},
                      {"key", (certs / "server-key.pem").string()},
                      {"api_key", key_}};
        // Without a service the scenario has no such entry, and the endpoint accepts the tunnel
        // but has nowhere to forward to.
        if (service) scenario["services"] = {{"ibkr", "127.0.0.1:" + std::to_string(*service)}};
        const std::string file = home_ + "/scenario.json";
        std::ofstream(file) << scenario.dump();
        peer_.emplace(
            std::vector<std::string>{"node", std::string(QUIC_PEER_DIR) + "/tunnel.mjs", file},
            true);
        // The endpoint prints its port once it is ready, so this line both waits for it and tells
        // where it is.
        const auto first = peer_->read_line(20s);
        ASSERT_TRUE(first && first->starts_with("listening ")) << first.value_or("(nothing)");
        url_ = "quic://localhost:" + first->substr(10);

        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        StartupValues values;
        values.settings.protocol = "quic-tunnel";
        values.settings.tunnel_quic_url = url_;
        // A name that is not looked up here: the endpoint sends the "ibkr" service to the address
        // in the scenario, and this one only appears in the log line.
        values.settings.tunnel_ibkr_host = "gw.example:4001";
        values.settings.api_key = key_;
        backend_ = std::make_shared<Backend>(
            Backend{std::make_shared<AppState>(ctx_.get_executor(), values), shell_,
                    std::make_shared<SettingsFile>(Environment{home_, std::nullopt}),
                    std::make_shared<MemoryCredentialStore>()});
        backend_->extra_ca_file = CaFile::from(sim_.ca());
    }

    CommandResult call(std::string name, json args = json::object()) {
        return run_until(ctx_, run_command(backend_, std::move(name), std::move(args), "main"));
    }
    template <class F>
    bool run_until_seen(F done, std::chrono::milliseconds limit = 20s) {
        return run_in_slices_until(ctx_, std::move(done), limit);
    }
    // Takes in all lines that are ready and keeps them, because each can be read from the process
    // only once. A line that came during an earlier call is thus still found by a later one.
    bool peer_said(const std::string& line) {
        while (auto l = peer_->read_line(10ms)) peer_out_.push_back(*l);
        return std::find(peer_out_.begin(), peer_out_.end(), line) != peer_out_.end();
    }
    std::size_t logged_prefix(const std::string& prefix) const {
        return sink_->texts(spdlog::level::info, prefix).size();
    }

    // Distinctive enough that finding it in a log line cannot be chance.
    const std::string key_ = "tunnel-key-never-logged";
    Sim sim_;  // only for its certificates
    asio::io_context ctx_;
    std::string home_;
    std::string url_;
    std::shared_ptr<tessel::test::CaptureSink> sink_;
    std::optional<tessel::test::ChildProcess> peer_;
    std::vector<std::string> peer_out_;
    std::shared_ptr<tessel::test::RecordingShell> shell_;
    std::shared_ptr<Backend> backend_;
};

TEST_F(TunnelBranchEndToEnd, TheBookArrivesFromTheGatewayThroughTheTunnel) {
    tessel::test::FakeGateway gateway(ctx_.get_executor());
    // The gateway listens before the endpoint is started, since its port goes into the scenario.
    start(gateway.port());
    const auto r = call("connect", {{"symbol", "msft"}, {"depth", 10}});
    ASSERT_TRUE(r) << r.error();

    const std::string started = "L2 GUI: tunnel started on 127.0.0.1:";
    ASSERT_EQ(logged_prefix(started), 1u);
    const std::string line = sink_->texts(spdlog::level::info, started).front();
    // The line shows the whole chain in order: the local port, the tunnel's address, and the
    // gateway as the settings name it.
    EXPECT_TRUE(line.ends_with(" -> " + url_ + " -> gw.example:4001")) << line;
    // The session's own defaults, whatever the command line held.
    EXPECT_EQ(gateway.client_ids(), std::vector<std::int32_t>{1100});
    EXPECT_TRUE(run_until_seen([&] { return !shell_->events("depth-update").empty(); }));
    const auto luld = shell_->events("luld-connection-status");
    // This test leaves LULD off, so either no status was sent or the last one says disconnected.
    EXPECT_TRUE(luld.empty() || luld.back().payload["connected"] == false);
    const auto status = shell_->events("connection-status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().payload["connected"], true);

    ASSERT_TRUE(call("disconnect"));
    // The endpoint itself confirms the close, with code 0 and a reason, so the tunnel was ended on
    // purpose and did not just time out.
    EXPECT_TRUE(run_until_seen([&] { return peer_said("closed app 0 shutdown"); }));
}

TEST_F(TunnelBranchEndToEnd, AGatewayThatNeverAnswersGivesWayToADisconnect) {
    tessel::test::FakeGatewayOptions silent;
    // The gateway accepts the TCP connection and then says nothing, which leaves the connect
    // waiting for the session to open.
    silent.silent = true;
    tessel::test::FakeGateway gateway(ctx_.get_executor(), silent);
    start(gateway.port());
    std::optional<CommandResult> connected;
    // Spawned and not called, because this connect does not finish until the disconnect below.
    asio::co_spawn(
        ctx_,
        [](std::shared_ptr<Backend> b, std::optional<CommandResult>& out) -> asio::awaitable<void> {
            json args{{"symbol", "AAPL"}, {"depth", 10}};
            out.emplace(co_await run_command(b, "connect", std::move(args), "main"));
        }(backend_, connected),
        asio::detached);
    // One open connection at the gateway means the connect is past the tunnel and waiting for an
    // answer.
    ASSERT_TRUE(run_until_seen([&] { return gateway.connections_open() == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("disconnect"));
    // The connect has to return soon after the disconnect, whether with a value or an error; only
    // that it ends is checked.
    EXPECT_TRUE(run_until_seen([&] { return connected.has_value(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_FALSE(backend_->state->connected.get());
}

TEST_F(TunnelBranchEndToEnd, AFailedTwsConnectNamesTheTunnelAndClosesIt) {
    start(std::nullopt);  // the endpoint knows no "ibkr" service
    const auto r = call("connect", {{"symbol", "AAPL"}, {"depth", 10}});
    ASSERT_FALSE(r);
    // The prefix tells the user that the failure lies behind the tunnel, not in the tunnel itself.
    EXPECT_TRUE(r.error().starts_with("IBKR connect via tunnel failed: ")) << r.error();
    EXPECT_FALSE(backend_->state->connected.get());
    // The authenticated tunnel goes with the failed connect, with no disconnect asked for.
    EXPECT_TRUE(run_until_seen([&] { return peer_said("closed app 0 shutdown"); }, 10s));
}

TEST_F(TunnelBranchEndToEnd, TheCommandLineClientIdReachesTheSession) {
    tessel::test::FakeGateway gateway(ctx_.get_executor());
    start(gateway.port());
    StartupValues values;
    // The settings are carried over because start() has put the endpoint's address into them. The
    // state is replaced before the first connect, so nothing is yet tied to the old one.
    values.settings = backend_->state->settings.get();
    values.client_id = 4242;
    backend_->state = std::make_shared<AppState>(ctx_.get_executor(), values);
    ASSERT_TRUE(call("connect", {{"symbol", "msft"}, {"depth", 10}}));
    EXPECT_EQ(gateway.client_ids(), std::vector<std::int32_t>{4242});
}

// The direct branch: the TWS session straight to a gateway on loopback, no tunnel, no key.
class DirectBranch : public ::testing::Test {
  protected:
    // Can be called several times in one test; each call replaces the shell and the backend. It
    // sets neither a key nor a settings file, as this branch needs neither to connect.
    void start(std::string address, std::int32_t client_id = 1100) {
        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        StartupValues values;
        values.settings.protocol = "direct";
        values.settings.direct_ibkr_host = std::move(address);
        values.client_id = client_id;
        backend_ = std::make_shared<Backend>(
            Backend{std::make_shared<AppState>(ctx_.get_executor(), values),
                    shell_,
                    {},
                    std::make_shared<MemoryCredentialStore>()});
        // Shortens the wait between attempts to reach the gateway again.
        backend_->tws_reconnect_delay = 200ms;
    }
    void TearDown() override {
        // The backend is absent if a test ended before start().
        if (backend_) (void)call("disconnect");
        ctx_.restart();
        ctx_.run_for(300ms);
    }
    CommandResult call(std::string name, json args = json::object()) {
        return run_until(ctx_, run_command(backend_, std::move(name), std::move(args), "main"));
    }
    template <class F>
    bool run_until_seen(F done, std::chrono::milliseconds limit = 15s) {
        return run_in_slices_until(ctx_, std::move(done), limit);
    }

    asio::io_context ctx_;
    std::shared_ptr<tessel::test::RecordingShell> shell_;
    std::shared_ptr<Backend> backend_;
};

TEST_F(DirectBranch, AnAddressItCannotUseIsNamed) {
    const std::string malformed = "IBKR Host must be HOST:PORT, such as 127.0.0.1:4001";
    // An empty address has its own message; the others lack a port or a host, or have a port
    // outside 1 to 65535 or one that is not all digits. "::1:4001" is refused since its extra
    // colons leave no clear place to split.
    for (const auto& [address, error] : std::vector<std::pair<std::string, std::string>>{
             {"", "IBKR Host is required for direct mode"},
             {"gateway", malformed},
             {":4001", malformed},
             {"gw:0", malformed},
             {"gw:65536", malformed},
             {"gw:40x1", malformed},
             {"::1:4001", malformed}}) {
        start(address);
        const auto r = call("connect", {{"symbol", "AAPL"}, {"depth", 10}});
        ASSERT_FALSE(r) << address;
        EXPECT_TRUE(r.error().starts_with(error)) << address << ": " << r.error();
        EXPECT_FALSE(backend_->state->connected.get());
    }
    EXPECT_TRUE(shell_->events().empty()) << "a failed start emits nothing";
}

TEST_F(DirectBranch, TheBookComesStraightFromTheGateway) {
    tessel::test::FakeGateway gateway(ctx_.get_executor());
    // 2100 differs from the default of 1100, so the check below shows that the given id was used.
    start("127.0.0.1:" + std::to_string(gateway.port()), 2100);
    ASSERT_TRUE(call("connect", {{"symbol", "msft"}, {"depth", 10}}));
    // An early update may have an empty book, so the wait is for bids and not just for an event.
    EXPECT_TRUE(run_until_seen([&] {
        const auto books = shell_->events("depth-update");
        return !books.empty() && !books.back().payload["bids"].empty();
    }));
    EXPECT_EQ(gateway.client_ids(), std::vector<std::int32_t>{2100});
    const auto status = shell_->events("connection-status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().payload["connected"], true);
    EXPECT_EQ(status.back().payload["protocol"], "direct");
    // The direct session reports its link with the same states as the relay's transports.
    EXPECT_TRUE(run_until_seen([&] {
        const auto links = shell_->events("link-status");
        return !links.empty() && links.back().payload["state"] == "live";
    }));
    ASSERT_TRUE(call("disconnect"));
    // Seen from the gateway: the disconnect closes the socket and does not only stop the reading
    // of it.
    EXPECT_TRUE(run_until_seen([&] { return gateway.connections_open() == 0; }, 5s));
}

}  // namespace
