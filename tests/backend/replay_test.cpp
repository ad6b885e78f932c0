// Record and replay end to end: tessel-record takes a few thousand records from the market
// simulator over a transport, market-sim replays the file at speed 0 over the same transport
// into the real backend, and the page events must be those of the same records handed straight
// to the backend's forwarding tasks (no relay in between).
//
// The trades and the company info compare event for event. Depth updates are coalesced on the
// 100 ms tick, so how many there are depends on timing; what cannot depend on it is the book
// they end on once every record is in: its levels, best prices, spread and update count.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "recording.hpp"
#include "recording_shell.hpp"
#include "relay_test_support.hpp"
#include "run_async.hpp"
#include "tessel/backend/commands.hpp"
#include "tessel/backend/forwarding.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tessel;
using namespace tessel::backend;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using tessel::test::run_in_slices_until;

namespace rec = recording;

struct PageEvents {
    std::vector<ordered_json> trades;
    std::vector<ordered_json> companies;
    ordered_json last_depth;
};

PageEvents page_events(const test::RecordingShell& shell) {
    PageEvents out;
    for (const auto& e : shell.events("trade-update")) out.trades.push_back(e.payload);
    for (const auto& e : shell.events("company-info")) out.companies.push_back(e.payload);
    const auto depth = shell.events("depth-update");
    if (!depth.empty()) out.last_depth = depth.back().payload;
    return out;
}

// The part of a depth-update that the records alone decide.
ordered_json book_part(const ordered_json& depth) {
    ordered_json j;
    for (const char* key : {"bids", "asks", "spread", "best_bid", "best_ask", "update_count"}) {
        if (depth.contains(key)) j[key] = depth[key];
    }
    return j;
}

std::shared_ptr<Backend> make_backend(asio::io_context& ctx,
                                      std::shared_ptr<test::RecordingShell> shell,
                                      const std::filesystem::path& home,
                                      const StartupValues& start = {}) {
    return std::make_shared<Backend>(
        Backend{std::make_shared<AppState>(ctx.get_executor(), start), std::move(shell),
                std::make_shared<SettingsFile>(Environment{home, std::nullopt}),
                std::make_shared<MemoryCredentialStore>()});
}

class RecordReplay : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessel-replay-XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Runs the recorder against a synthetic market until it has `n` records.
    std::filesystem::path record(std::uint64_t n) {
        test::MarketSim sim(MARKET_SIM_PATH,
                            {"--quic-port", "0", "--rate", "2000", "--ping-interval", "0"});
        const auto file = home_ / "session.tsrec";
        const std::string url = GetParam() == "quic"
                                    ? "quic://localhost:" + std::to_string(sim.quic())
                                    : "wss://localhost:" + std::to_string(sim.wss()) + "/api/ws/l2";
        test::ChildProcess recorder({TESSEL_RECORD_PATH, url, "rply", "-o", file.string(),
                                     "--api-key", "sim-key", "--extra-ca", sim.ca(),
                                     "--max-records", std::to_string(n)});
        // Its log lines are read as they come so that a full pipe never holds it up.
        EXPECT_TRUE(test::eventually(
            [&] {
                (void)recorder.read_line(5ms);
                return !recorder.running();
            },
            60s));
        return file;
    }

    // The recorded payloads handed straight to the forwarding tasks.
    PageEvents direct(const std::vector<std::string>& payloads) {
        asio::io_context ctx;
        auto shell = std::make_shared<test::RecordingShell>(ctx.get_executor());
        auto backend = make_backend(ctx, shell, home_);
        auto channels = make_market_channels(ctx.get_executor());
        ShutdownSignal stop(ctx.get_executor());
        auto& rx = channels.receivers;
        asio::co_spawn(ctx, depth_task(backend, std::move(rx.depth), stop.watch()), asio::detached);
        asio::co_spawn(ctx, trade_task(backend, std::move(rx.trade), stop.watch()), asio::detached);
        asio::co_spawn(ctx, volume_task(backend, std::move(rx.volume), stop.watch()),
                       asio::detached);
        asio::co_spawn(ctx, company_task(backend, std::move(rx.contract_info), stop.watch()),
                       asio::detached);
        bool fed = false;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (const auto& p : payloads) {
                    auto env = decode_relay_record(p);
                    if (env) (void)co_await hand_off(std::move(env->record), channels.senders);
                }
                fed = true;
            },
            asio::detached);
        std::uint64_t depth_events = 0;
        for (const auto& p : payloads) {
            auto env = decode_relay_record(p);
            if (!env) continue;
            if (std::holds_alternative<DepthRecord>(env->record)) ++depth_events;
            if (const auto* s = std::get_if<SnapshotRecord>(&env->record)) {
                depth_events += s->bids.size() + s->asks.size();
            }
        }
        EXPECT_TRUE(run_in_slices_until(
            ctx,
            [&] {
                const auto depth = shell->events("depth-update");
                return fed && !depth.empty() &&
                       depth.back().payload["update_count"] == depth_events;
            },
            60s));
        ctx.run_for(300ms);  // the last trades and volume
        stop.raise();
        ctx.run_for(100ms);
        return page_events(*shell);
    }

    std::filesystem::path home_;
};

TEST_P(RecordReplay, ReplayAtSpeedZeroGivesThePageWhatTheRecordsThemselvesGive) {
    const auto file = record(3000);
    auto bytes = rec::read_file(file);
    ASSERT_TRUE(bytes) << bytes.error();
    auto reader = rec::Reader::open(*bytes);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->header().symbol, "RPLY");
    EXPECT_EQ(rec::transport_name(reader->header().transport),
              GetParam() == "quic" ? "quic" : "wss");
    std::vector<std::string> payloads;
    while (const auto* r = reader->next()) payloads.push_back(r->payload);
    ASSERT_FALSE(reader->damage()) << reader->damage()->text();
    ASSERT_GE(payloads.size(), 3000u);

    const auto want = direct(payloads);
    ASSERT_GT(want.trades.size(), 10u);
    ASSERT_EQ(want.companies.size(), 1u);

    // The replay, into the backend as the viewer runs it.
    // Over QUIC every record goes on a stream: datagrams sent as fast as the sender can may be
    // lost or overtake one another, and this compares record for record.
    test::MarketSim sim(MARKET_SIM_PATH,
                        {"--quic-port", "0", "--ping-interval", "0", "--replay", file.string(),
                         "--speed", "0", "--quic-delivery", "streams"});
    asio::io_context ctx;
    auto shell = std::make_shared<test::RecordingShell>(ctx.get_executor());
    StartupValues start;
    start.settings.protocol = GetParam();
    start.settings.remote = "wss://localhost:" + std::to_string(sim.wss()) + "/api/ws/l2";
    start.settings.quic_url = "quic://localhost:" + std::to_string(sim.quic());
    start.settings.api_key = "sim-key";
    auto backend = make_backend(ctx, shell, home_, start);
    backend->extra_ca_file = CaFile::from(sim.ca());
    auto connected = test::run_until(
        ctx, run_command(backend, "connect", {{"symbol", "RPLY"}, {"depth", 10}}, "main"));
    ASSERT_TRUE(connected) << connected.error();
    // Every look copies all the events seen so far; under the sanitizers looking at every slice
    // cost more than the replay itself, so look a few times a second.
    auto next_look = std::chrono::steady_clock::now();
    const auto done = [&] {
        if (std::chrono::steady_clock::now() < next_look) return false;
        next_look = std::chrono::steady_clock::now() + 250ms;
        const auto got = page_events(*shell);
        return got.trades.size() >= want.trades.size() && !got.last_depth.is_null() &&
               got.last_depth["update_count"] == want.last_depth["update_count"];
    };
    ASSERT_TRUE(run_in_slices_until(ctx, done, 60s));
    ctx.run_for(300ms);
    const auto got = page_events(*shell);
    (void)test::run_until(ctx, run_command(backend, "disconnect", json::object(), "main"));
    ctx.restart();
    ctx.run_for(300ms);

    EXPECT_EQ(got.trades, want.trades);
    EXPECT_EQ(got.companies, want.companies);
    EXPECT_EQ(book_part(got.last_depth), book_part(want.last_depth));
}

// Ctrl+C or SIGTERM ends a recording with a clean exit and a whole file, the records since
// the last frame written included.
TEST(Recorder, SigtermEndsTheRecordingCleanly) {
    char tmpl[] = "/tmp/tessel-record-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const auto file = dir / "stopped.tsrec";
    test::MarketSim sim(MARKET_SIM_PATH, {"--rate", "2000", "--ping-interval", "0"});
    const std::string url = "ws://127.0.0.1:" + std::to_string(sim.ws()) + "/api/ws/l2";
    const std::vector<std::string> argv = {TESSEL_RECORD_PATH, url, "x", "-o", file.string()};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The key comes from the environment here.
    std::vector<std::string> env_text = {"TESSEL_API_KEY=sim-key"};
    std::vector<char*> env{env_text[0].data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A first frame on disk shows that records are coming in.
    const bool recording = test::eventually(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(file, ec) > 200 && !ec;
        },
        30s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(recording);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    auto bytes = rec::read_file(file);
    ASSERT_TRUE(bytes) << bytes.error();
    auto reader = rec::Reader::open(*bytes);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->header().symbol, "X");
    std::size_t n = 0;
    while (reader->next()) ++n;
    EXPECT_FALSE(reader->damage());
    EXPECT_GT(n, 0u);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordReplay, testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
