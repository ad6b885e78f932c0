/*
 * Runs the backend's forwarding tasks on a private io_context and checks what they send to the
 * shell and leave in the shared AppState. A test queues events on a channel, lets the context run
 * for a slice of real time, and then reads the events the RecordingShell has collected. Nothing
 * moves between those slices, so whatever is queued before a slice is already waiting when the
 * task next runs. Recorded events are not cleared between the steps of a test, so the expected
 * counts add up. The later tests also run a health task on a FeedHealth object, alone or beside
 * the depth task.
 */
#include "tessel/backend/forwarding.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "recording_shell.hpp"
#include "run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tessel;
using namespace tessel::backend;
using asio::awaitable;

namespace {

// The interval handed to depth_task. Waits are written as multiples of it, so changing it keeps
// the tests in proportion.
constexpr auto tick = 20ms;

// Base fixture: one context, one recording shell and one Backend per test. Tasks are spawned by
// the tests themselves, so state set beforehand is seen from a task's first step.
class Forwarding : public ::testing::Test {
  protected:
    Forwarding() {
        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        StartupValues start;
        // The third member, where the settings file goes, stays empty: the tasks run here work
        // from the state and the shell.
        backend_ = std::make_shared<Backend>(
            Backend{std::make_shared<AppState>(ctx_.get_executor(), start),
                    shell_,
                    {},
                    std::make_shared<MemoryCredentialStore>()});
        // Turns up again as "symbol" in the expected connection-status payload.
        backend_->state->symbol.set("MSFT");
    }

    std::vector<tessel::test::RecordingShell::Event> events(std::string_view name) const {
        return shell_->events(name);
    }

    // Starts the depth task and returns the channel's sending end and the shutdown signal.
    std::pair<Sender<DepthEvent>, ShutdownSignal> start_depth_task() {
        // The channel is bounded by capacity::depth, so a try_send can fail when it is full; the
        // tests assert each one.
        auto [tx, rx] = make_channel<DepthEvent>(ctx_.get_executor(), capacity::depth);
        ShutdownSignal signal(ctx_.get_executor());
        // This only queues the coroutine. Its first step happens in the next run_for or
        // run_until_done, so a test can still send rows or raise the signal before it.
        asio::co_spawn(ctx_, depth_task(backend_, std::move(rx), signal.watch(), tick),
                       asio::detached);
        // The test needs both ends of control: resetting the sender ends the source, while raising
        // the signal asks for shutdown.
        return {std::move(tx), std::move(signal)};
    }

    // Runs the io_context for a while; the tasks under test never run out of work by themselves.
    void run_for(std::chrono::milliseconds d) {
        // An io_context that has run out of work counts as stopped, and run_for would then return
        // at once; restart clears that.
        ctx_.restart();
        ctx_.run_for(d);
    }

    // Runs `aw` to its end while the other tasks keep running beside it.
    void run_until_done(awaitable<void> aw) {
        // The completion handler sets this flag on an exception too, and the exception is dropped.
        // The loop below has no limit of its own, so the awaitable must be sure to end.
        bool done = false;
        asio::co_spawn(ctx_, std::move(aw), [&](std::exception_ptr) { done = true; });
        ctx_.restart();
        while (!done) ctx_.run_one_for(1s);
    }

    // Declared first and so destroyed last, because the shell and the state are built on its
    // executor.
    asio::io_context ctx_;
    std::shared_ptr<tessel::test::RecordingShell> shell_;
    std::shared_ptr<Backend> backend_;
};

// The parameters follow reading order, not the member order of DepthEvent, where price and size
// come before the position. Every row is an Insert.
DepthEvent row(Side side, std::int32_t pos, double price, std::int64_t size, std::string ex = "") {
    return DepthEvent{std::move(ex), price, size, pos, side, DepthOperation::Insert};
}

// Checks both reasons to emit, and that neither repeats: each wait spans five ticks, yet adds at
// most one event.
TEST_F(Forwarding, EmitsOnlyWhenTheBookChangedOrADepthChangeWasAsked) {
    auto [tx, signal] = start_depth_task();
    run_for(5 * tick);
    EXPECT_TRUE(events("depth-update").empty()) << "an unchanged book sends nothing";

    ASSERT_TRUE(tx.try_send(row(Side::Bid, 0, 10.00, 100, "ARCA")));
    run_for(5 * tick);
    ASSERT_EQ(events("depth-update").size(), 1u) << "one change, one emission";

    backend_->state->depth.set(12);
    // The flag is what asks for the emission, as the book itself has not changed. The task clears
    // it again, which keeps the next ticks silent.
    backend_->state->force_emit.store(true);
    run_for(5 * tick);
    ASSERT_EQ(events("depth-update").size(), 2u) << "set_depth forces exactly one";
    EXPECT_FALSE(backend_->state->force_emit.load());
}

// Compares the dumped text, so member order and number formatting count as well as the values.
TEST_F(Forwarding, PayloadMembersInOrderWithNullsForAbsentAndNonFiniteValues) {
    auto [tx, signal] = start_depth_task();
    // Put straight into the state, since no volume task runs here; the depth task picks both up
    // when it builds the payload. JSON has no NaN, so the second one has to arrive as null.
    backend_->state->total_volume.set(1500.0);
    backend_->state->vwap.set(std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(tx.try_send(row(Side::Bid, 0, 10.05, 300, "NSDQ")));
    // Same price as the row before, so the two merge into one level of 300 + 100 = 400 that still
    // lists each exchange, the unnamed one included.
    ASSERT_TRUE(tx.try_send(row(Side::Bid, 1, 10.05, 100, "")));
    // An ask below the best bid gives a negative spread: 10.03 - 10.05, with its rounding error
    // kept. Pressure is 400 / 200 = 2.0, and the cum figures match (400 - 200) / (400 + 200) =
    // 0.333.
    ASSERT_TRUE(tx.try_send(row(Side::Ask, 0, 10.03, 200, "ARCA")));
    run_for(4 * tick);
    auto updates = events("depth-update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].payload.dump(),
              R"({"bids":[{"price":10.05,"total_size":400,"exchanges":[["NSDQ",300],["",100]]}],)"
              R"("asks":[{"price":10.03,"total_size":200,"exchanges":[["ARCA",200]]}],)"
              R"("spread":-0.02000000000000135,"best_bid":10.05,"best_ask":10.03,)"
              R"("update_count":3,"pressure":2.0,"pressure_z":null,"cum100":0.3333333333333333,)"
              R"("cum20":0.3333333333333333,"cum5":0.3333333333333333,"upticks":0,"downticks":0,)"
              R"("total_volume":1500.0,"vwap":null})");
}

TEST_F(Forwarding, EmptyBookAndDepthCut) {
    auto [tx, signal] = start_depth_task();
    // Without this an empty, unchanged book would send nothing to look at.
    backend_->state->force_emit.store(true);
    run_for(3 * tick);
    auto empty = events("depth-update");
    ASSERT_EQ(empty.size(), 1u);
    const auto& p = empty[0].payload;
    EXPECT_TRUE(p["bids"].empty() && p["asks"].empty());
    EXPECT_TRUE(p["best_bid"].is_null() && p["best_ask"].is_null() && p["spread"].is_null());
    EXPECT_EQ(p["pressure"], 1.0);

    // Fifteen price levels, 20.0 to 34.0, at positions 0 to 14. With a depth of 10 the payload
    // must stop at 29.0 and still begin with the best ask.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(tx.try_send(row(Side::Ask, i, 20.0 + i, 10)));
    backend_->state->depth.set(10);
    run_for(3 * tick);
    auto updates = events("depth-update");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].payload["asks"].size(), 10u);
    EXPECT_EQ(updates[1].payload["asks"][0]["price"], 20.0);
}

// The row and the signal are both waiting before the task takes its first step, so the test shows
// which one it heeds. An update count of 0 proves the row never reached the book.
TEST_F(Forwarding, ShutdownWinsOverAPendingEvent) {
    auto [tx, signal] = start_depth_task();
    ASSERT_TRUE(tx.try_send(row(Side::Bid, 0, 1.0, 1)));
    signal.raise();
    run_for(3 * tick);
    EXPECT_EQ(backend_->state->book.with([](OrderBook& b) { return b.update_count(); }), 0u);
    EXPECT_TRUE(shell_->events().empty());
    EXPECT_FALSE(tx.receiver_alive()) << "the task has ended and dropped its receiver";
}

TEST_F(Forwarding, SourceEndReportsDisconnectedOnce) {
    // Set to true first, so that the false checked at the end must come from the task.
    backend_->state->connected.set(true);
    auto [tx, signal] = start_depth_task();
    ASSERT_TRUE(tx.try_send(row(Side::Bid, 0, 1.0, 1)));
    // Ends the source without touching the shutdown signal; this path has to report the
    // disconnect, and once only.
    tx.reset();
    run_for(5 * tick);
    auto status = events("connection-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload.dump(),
              R"({"connected":false,"symbol":"MSFT","ibkr_rows":10,"protocol":null})");
    EXPECT_FALSE(backend_->state->connected.get());
}

// The sender refills the channel as fast as the task empties it. A task that went on draining
// before looking at its timer would never emit.
TEST_F(Forwarding, AFullChannelDoesNotStarveTheDisplay) {
    // A reference, not a structured binding: clang 14 cannot capture a binding in the lambda.
    auto depth = start_depth_task();
    auto& tx = depth.first;
    int sent = 0;
    bool saw_updates = false;
    // The captures live in the temporary lambda, which lasts until run_until_done returns.
    // Spawning this coroutine and leaving the statement would let it run on with dangling
    // captures.
    run_until_done([&]() -> awaitable<void> {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            // Waits for room instead of failing like try_send, which keeps the channel full. The
            // size grows with every row, so the book keeps changing: for sent = 41 it is a bid at
            // position 1, price 11.0, size 42.
            co_await tx.send(
                row(sent % 2 ? Side::Bid : Side::Ask, sent % 40, 10.0 + (sent % 40), 1 + sent));
            ++sent;
            if (events("depth-update").size() >= 3) {
                saw_updates = true;
                break;
            }
        }
    }());
    EXPECT_TRUE(saw_updates) << "no depth-update while the source kept the channel busy (" << sent
                             << " events sent)";
}

// Four tasks share one signal, each with its own receiver. The senders stay in scope, so no task
// sees its source end.
TEST_F(Forwarding, VolumeTradeCompanyAndStatusTasks) {
    auto ch = make_market_channels(ctx_.get_executor());
    ShutdownSignal signal(ctx_.get_executor());
    asio::co_spawn(ctx_, volume_task(backend_, std::move(ch.receivers.volume), signal.watch()),
                   asio::detached);
    asio::co_spawn(ctx_, trade_task(backend_, std::move(ch.receivers.trade), signal.watch()),
                   asio::detached);
    asio::co_spawn(ctx_,
                   company_task(backend_, std::move(ch.receivers.contract_info), signal.watch()),
                   asio::detached);
    asio::co_spawn(
        ctx_, depth_status_task(backend_, std::move(ch.receivers.depth_status), signal.watch()),
        asio::detached);

    auto& s = ch.senders;
    ASSERT_TRUE(s.volume.try_send({1000.0, 10.0}));
    // Each figure is judged by itself: the zero volume leaves 1000.0 standing while 12.5 replaces
    // the old vwap. In the next event NaN and -1.0 are both ignored.
    ASSERT_TRUE(s.volume.try_send({0.0, 12.5}));
    ASSERT_TRUE(s.volume.try_send({std::numeric_limits<double>::quiet_NaN(), -1.0}));
    // The markup in the exchange name must come through unchanged; the task does not escape it.
    ASSERT_TRUE(s.trade.try_send({"14:05:09", 10.01, 25, "<b>D</b>"}));
    ASSERT_TRUE(s.contract_info.try_send({"Microsoft Corp", "Technology", "Software"}));
    // An empty status text is a message too and must be forwarded, hence two events below.
    ASSERT_TRUE(s.depth_status.try_send({""}));
    ASSERT_TRUE(s.depth_status.try_send({"Depth feed degraded"}));
    run_for(3 * tick);

    EXPECT_EQ(backend_->state->total_volume.get(), 1000.0);
    EXPECT_EQ(backend_->state->vwap.get(), 12.5);
    auto trades = events("trade-update");
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].payload.dump(),
              R"({"time":"14:05:09","price":10.01,"size":25,"exchange":"<b>D</b>"})");
    auto company = events("company-info");
    ASSERT_EQ(company.size(), 1u);
    EXPECT_EQ(company[0].payload.dump(),
              R"({"long_name":"Microsoft Corp","industry":"Technology","category":"Software"})");
    // Company data goes two ways, to the page as an event and into the state.
    EXPECT_EQ(backend_->state->company_info.get(),
              (CompanyInfoPayload{"Microsoft Corp", "Technology", "Software"}));
    auto status = events("depth-status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].payload.dump(), R"("")");
    EXPECT_EQ(status[1].payload.dump(), R"("Depth feed degraded")");
}

// Each case gives the enabled flag, the way the task ends, and the connection states the page
// should hear in order. A disabled feed never reports true, only the closing false.
TEST_F(Forwarding, LuldTaskReportsItsLife) {
    struct Case {
        bool enabled;
        bool end_by_signal;
        std::vector<bool> statuses;
    };
    for (const Case& c : {Case{true, false, {true, false}}, Case{false, false, {false}},
                          Case{true, true, {true, false}}}) {
        // A fresh shell per case keeps the counts separate. Both the fixture's pointer and the
        // backend's must change, or events() would read a shell nobody writes to.
        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        backend_->shell = shell_;
        backend_->state->luld_enabled.set(c.enabled);
        auto [tx, rx] = make_channel<LuldBandEvent>(ctx_.get_executor(), capacity::luld);
        ShutdownSignal signal(ctx_.get_executor());
        asio::co_spawn(ctx_, luld_task(backend_, std::move(rx), signal.watch(), "MSFT"),
                       asio::detached);
        ASSERT_TRUE(tx.try_send({11.5, 9.5}));
        run_for(2 * tick);
        EXPECT_EQ(backend_->state->luld_connected.get(), c.enabled);
        if (c.end_by_signal) {
            signal.raise();
        } else {
            tx.reset();
        }
        run_for(2 * tick);
        std::vector<bool> seen;
        for (auto& e : events("luld-connection-status")) seen.push_back(e.payload["connected"]);
        EXPECT_EQ(seen, c.statuses);
        auto bands = events("luld-update");
        // The band is forwarded in the disabled case as well; the flag only affects the reported
        // connection.
        ASSERT_EQ(bands.size(), 1u);
        EXPECT_EQ(bands[0].payload.dump(),
                  R"({"symbol":"MSFT","limit_up":11.5,"limit_down":9.5,"indicator":null})");
        EXPECT_FALSE(backend_->state->luld_connected.get());
    }
}

// Contrast with the shutdown signal, which lets the task report false on its way out: an abort
// leaves the opening true as the last word.
TEST_F(Forwarding, AnAbortedLuldTaskSendsNoEndEvent) {
    backend_->state->luld_enabled.set(true);
    auto [tx, rx] = make_channel<LuldBandEvent>(ctx_.get_executor(), capacity::luld);
    ShutdownSignal signal(ctx_.get_executor());
    auto task = Task::spawn(ctx_.get_executor(),
                            luld_task(backend_, std::move(rx), signal.watch(), "MSFT"));
    // Lets the task start and send its first status before the abort.
    run_for(2 * tick);
    task.abort();
    // Waits for the real end of the task, so an end event sent while unwinding would already be
    // recorded.
    run_until_done(task.wait());
    auto statuses = events("luld-connection-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload["connected"], true);
}

}  // namespace

namespace {

// The reporting interval given to health_task. Waits of period / 5, 10 ms, are for things that
// must not wait for a report.
constexpr auto period = 50ms;

// Adds a FeedHealth and its own signal to the base fixture. Tests act as the source by calling the
// health object directly.
class Health : public Forwarding {
  protected:
    // The task holds the FeedHealth whose wake-up holds the task's wait: it must be let go.
    void TearDown() override {
        signal_.raise();
        // Raising the signal is not enough by itself: the task must run once more to notice it and
        // return.
        run_for(period / 5);
    }

    std::shared_ptr<FeedHealth> health_ = std::make_shared<FeedHealth>(ctx_.get_executor());
    ShutdownSignal signal_{ctx_.get_executor()};

    // Kept apart from SetUp so that a test can give the health object a history before the task
    // first looks at it.
    void start() {
        asio::co_spawn(ctx_, health_task(backend_, health_, signal_.watch(), period),
                       asio::detached);
    }
    std::vector<std::string> link_states() const {
        std::vector<std::string> out;
        for (const auto& e : events("link-status")) out.push_back(e.payload["state"]);
        return out;
    }
};

TEST_F(Health, ReportsEveryLinkChangeAtOnceAndTheFiguresEveryPeriod) {
    health_->connecting(1);
    start();
    run_for(period / 5);
    ASSERT_EQ(link_states(), (std::vector<std::string>{"connecting"}))
        << "the state is sent as soon as the task runs";
    EXPECT_TRUE(events("feed-health").empty()) << "figures only after a whole period";

    const auto t0 = FeedHealth::Clock::now();
    for (int i = 0; i < 10; ++i) health_->record(t0);
    run_for(period / 5);
    EXPECT_EQ(link_states(), (std::vector<std::string>{"connecting", "live"}))
        << "the first record makes the link live, without waiting for the period";

    health_->decode_failure();
    health_->add_gaps(3);
    // Expected back as 1.5, since the payload counts in milliseconds.
    health_->round_trip(1500us);
    // Long enough for a second report, whose rate must have fallen back to 0 because the records
    // belong to the first period only.
    run_for(2 * period);
    const auto figures = events("feed-health");
    ASSERT_GE(figures.size(), 1u);
    const auto& first = figures.front().payload;
    EXPECT_EQ(first["gaps"], 3);
    EXPECT_EQ(first["decode_failures"], 1);
    EXPECT_EQ(first["reconnects"], 0);
    EXPECT_DOUBLE_EQ(first["rtt_ms"].get<double>(), 1.5);
    // The figure is a rate, not a count: ten records within 50 ms come to about 200 per second.
    EXPECT_GT(first["records_per_s"].get<int>(), 10) << "10 records in under a period";
    EXPECT_EQ(first["quiet_s"], 0);
    EXPECT_EQ(figures.back().payload["records_per_s"], 0) << "no records in the last period";

    health_->retrying(2, std::string(link_error::key_refused), true);
    run_for(period / 5);
    const auto last = events("link-status").back().payload;
    EXPECT_EQ(last, (nlohmann::ordered_json{{"state", "retrying"},
                                            {"attempt", 2},
                                            {"error", "API key refused by the relay"},
                                            {"refused", true}}));
    // A second attempt makes one reconnect, while the first connecting(1) counted as none. It also
    // forgets the old round trip and the time of the last record.
    health_->connecting(2);
    run_for(2 * period);
    EXPECT_EQ(events("feed-health").back().payload["reconnects"], 1);
    EXPECT_TRUE(events("feed-health").back().payload["rtt_ms"].is_null())
        << "a new connection's round trip is not known yet";
    EXPECT_TRUE(events("feed-health").back().payload["quiet_s"].is_null());

    signal_.raise();
    run_for(period / 5);
    // Taken after the task has had time to end, so events already under way do not count as late
    // ones.
    const auto after = shell_->events().size();
    health_->stopped("Replay ended");
    run_for(2 * period);
    EXPECT_EQ(shell_->events().size(), after) << "nothing after shutdown";
}

TEST_F(Health, CountsTheSecondsWithoutARecord) {
    health_->connecting(1);
    // Backdates the record instead of sleeping. The test runs for only 75 ms, so the age in whole
    // seconds is still 7.
    health_->record(FeedHealth::Clock::now() - 7s);
    start();
    run_for(period + period / 2);
    ASSERT_FALSE(events("feed-health").empty());
    EXPECT_EQ(events("feed-health").back().payload["quiet_s"], 7);
}

// Covers a source that reconnects on the same channel: the depth task keeps running and has to
// drop everything learned from the old connection.
TEST_F(Forwarding, AClearDropsTheLostConnectionsRowsAndFigures) {
    auto [tx, signal] = start_depth_task();
    backend_->state->total_volume.set(1000.0);
    backend_->state->vwap.set(10.5);
    backend_->state->company_info.set(CompanyInfoPayload{"MSFT CORP", "Tech", "Software"});
    ASSERT_TRUE(tx.try_send(row(Side::Bid, 0, 10.00, 100, "ARCA")));
    ASSERT_TRUE(tx.try_send(row(Side::Ask, 0, 10.01, 200, "NSDQ")));
    run_for(3 * tick);
    ASSERT_EQ(events("depth-update").back().payload["bids"].size(), 1u);

    DepthEvent clear;
    // Only the operation matters here; the other members keep their defaults.
    clear.operation = DepthOperation::Clear;
    ASSERT_TRUE(tx.try_send(clear));
    run_for(3 * tick);
    const auto p = events("depth-update").back().payload;
    EXPECT_TRUE(p["bids"].empty());
    EXPECT_TRUE(p["asks"].empty());
    EXPECT_TRUE(p["best_bid"].is_null());
    // The figures go back to 0.0 rather than null, unlike the best prices of the empty book.
    EXPECT_EQ(p["total_volume"], 0.0);
    EXPECT_EQ(p["vwap"], 0.0);
    EXPECT_FALSE(backend_->state->company_info.get().has_value());

    // Position 3 lies beyond the end of the emptied book, yet the row must be shown. If the old
    // bid at 10.00 had survived there would be two levels.
    ASSERT_TRUE(tx.try_send(row(Side::Bid, 3, 9.99, 50, "BATS")));
    run_for(3 * tick);
    EXPECT_EQ(events("depth-update").back().payload["bids"].size(), 1u)
        << "the new connection's rows only";
    signal.raise();
    run_for(tick);
}

}  // namespace

namespace {

TEST_F(Health, ASourceThatStopsIsHeardBeforeTheDisconnectAndNothingFollows) {
    auto [tx, signal] = start_depth_task();
    // The depth task is given only the backend, so the state is the one place where it can find
    // the health object and its task when the source ends.
    backend_->state->health.set(health_);
    backend_->state->health_task.set(
        Task::spawn(ctx_.get_executor(), health_task(backend_, health_, signal_.watch(), period)));
    health_->connecting(1);
    health_->record();
    run_for(2 * period);
    // The reason is recorded before the channel ends, with no run in between, so both are pending
    // at once and the order of the two events is up to the tasks.
    health_->stopped("Replay ended");
    tx.reset();  // the source returns: its channels end
    // Three periods leave time for stray figures to appear if the health task were still
    // reporting.
    run_for(3 * period);

    // The full list is needed, as picking events by name would lose the order between different
    // names.
    const auto all = shell_->events();
    const auto disconnected = std::find_if(all.begin(), all.end(), [](const auto& e) {
        return e.name == "connection-status" && e.payload["connected"] == false;
    });
    ASSERT_NE(disconnected, all.end());
    const auto stopped = std::find_if(all.begin(), all.end(), [](const auto& e) {
        return e.name == "link-status" && e.payload["state"] == "stopped";
    });
    ASSERT_NE(stopped, all.end());
    EXPECT_LT(stopped - all.begin(), disconnected - all.begin());
    EXPECT_EQ(stopped->payload["error"], "Replay ended");
    EXPECT_TRUE(std::none_of(disconnected, all.end(), [](const auto& e) {
        return e.name == "feed-health";
    })) << "no figures once the page has heard the connection ended";
    // Ends the depth task's signal only; the health task has its own, raised in TearDown.
    signal.raise();
    run_for(tick);
}

}  // namespace
