// The simulator's replay as the viewer meets it: the market-sim process serves the sample
// recording (a minute of the simulator, its LULD band subscribed) and the product's relay
// clients, with their FeedHealth, take it to its end. And the replay's command line: the
// arguments it refuses, with their messages and exit status 2.
//
// Everything of a client runs on one io_context driven by the test thread.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "feed.hpp"
#include "recording.hpp"
#include "relay_test_support.hpp"
#include "replay_feed.hpp"
#include "run_async.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/quic_client.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/ws_client.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string sample = TESSEL_FIXTURES_DIR "/recordings/sample.tsrec";

struct Taken {
    std::uint64_t depth = 0;
    std::uint64_t trades = 0;
    std::uint64_t bands = 0;
    tessel::FeedHealth::Counts counts;
    tessel::LinkStatus link;
};

// One client of the product on `transport`, with or without the band, until the replay has
// ended its feed.
Taken take_replay(const std::string& transport, const tessel::test::MarketSim& sim, bool luld) {
    asio::io_context io;
    auto channels = tessel::make_market_channels(io.get_executor());
    auto health = std::make_shared<tessel::FeedHealth>(io.get_executor());
    tessel::ShutdownSignal stop(io.get_executor());
    if (transport == "ws") {
        tessel::WsClientOptions o;
        o.health = health;
        o.reconnect_delay = 100ms;
        const auto url = tessel::relay_url_with_key(
            fmt::format("ws://127.0.0.1:{}/api/ws/l2", sim.ws()), "sim-key");
        asio::co_spawn(
            io,
            tessel::WsRelayClient("DEMO", url, luld, stop.watch(), std::move(channels.senders), o)
                .run(),
            asio::detached);
    } else {
        tessel::QuicClientOptions o;
        o.health = health;
        o.reconnect_delay = 100ms;
        o.extra_ca_file = tessel::CaFile::from(sim.ca());
        asio::co_spawn(
            io,
            tessel::QuicRelayClient("DEMO", fmt::format("quic://localhost:{}", sim.quic()),
                                    "sim-key", luld, stop.watch(), std::move(channels.senders), o)
                .run(),
            asio::detached);
    }
    Taken t;
    auto& rx = channels.receivers;
    const bool ended = tessel::test::run_in_slices_until(
        io,
        [&] {
            while (rx.depth.try_recv()) ++t.depth;
            while (rx.trade.try_recv()) ++t.trades;
            while (rx.volume.try_recv()) {
            }
            while (rx.contract_info.try_recv()) {
            }
            while (rx.depth_status.try_recv()) {
            }
            while (rx.luld.try_recv()) ++t.bands;
            return health->link().state == tessel::LinkState::stopped;
        },
        60s);
    EXPECT_TRUE(ended) << "the replay did not end the feed";
    t.counts = health->counts();
    t.link = health->link();
    stop.raise();
    io.restart();
    io.run_for(200ms);
    return t;
}

class ReplayToClient : public testing::TestWithParam<std::string> {};

// The sample holds a band now and then besides the opening one. A client that does not take
// the band gets every other record with no hole in the numbering, where each band left out
// used to count as a gap; one that takes it gets every band. At ten times the recorded speed
// the replay lasts several seconds, well past the second after which a hole counts.
TEST_P(ReplayToClient, ABandLeftOutIsNoGapAndASubscriberGetsEveryBand) {
    auto replay = market_sim::Replay::load(sample, {});
    ASSERT_TRUE(replay) << replay.error();
    const auto& entries = (*replay)->entries();
    const auto bands = static_cast<std::uint64_t>(
        std::ranges::count_if(entries, [](const auto& e) { return e.luld; }));
    ASSERT_GE(bands, 3u) << "the sample no longer holds bands after the opening one";

    tessel::test::MarketSim sim(MARKET_SIM_PATH, {"--quic-port", "0", "--ping-interval", "0",
                                                  "--replay", sample, "--speed", "10"});
    for (const bool luld : {false, true}) {
        const auto t = take_replay(GetParam(), sim, luld);
        EXPECT_EQ(t.link.error, "Replay ended") << luld;
        EXPECT_EQ(t.counts.gaps, 0u) << "with the band: " << luld;
        EXPECT_EQ(t.counts.records, entries.size() - (luld ? 0 : bands)) << luld;
        EXPECT_EQ(t.bands, luld ? bands : 0u);
        EXPECT_GT(t.depth, 100u);
        EXPECT_GT(t.trades, 10u);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplayToClient, testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// One subscriber's numbering, at given times

// A recording of the simulator with its band: the opening records, then a market record a
// second with a new band every third.
struct BandRecording {
    std::filesystem::path dir;
    std::shared_ptr<const market_sim::Replay> replay;

    BandRecording() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "replay-numbering-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        market_sim::FeedOptions options;
        options.luld_every = 3;
        market_sim::Feed feed("X", true, options);
        auto payloads = feed.initial();
        for (int k = 0; k < 20; ++k) payloads.push_back(feed.next());
        namespace rec = tessel::recording;
        auto writer =
            rec::Writer::create(dir / "r.tsrec", {"X", rec::Transport::ws, true, 1, "test"});
        EXPECT_TRUE(writer);
        std::uint64_t t = 1'000'000'000;
        for (const auto& p : payloads) {
            EXPECT_TRUE(writer->append({t, rec::Delivery::ws_binary, p}));
            t += 1'000'000'000;
        }
        EXPECT_TRUE(writer->close());
        auto loaded = market_sim::Replay::load(dir / "r.tsrec", {});
        EXPECT_TRUE(loaded) << loaded.error();
        replay = *loaded;
    }
    ~BandRecording() { std::filesystem::remove_all(dir); }
};

std::uint64_t seq_of(std::string_view payload) {
    auto env = tessel::decode_relay_record(std::string(payload));
    EXPECT_TRUE(env);
    return env ? env->seq : 0;
}

// Subscribed to the band halfway: the band in force comes at once as the next number; a band
// that looking ahead had passed over before its time still comes in its time; the numbers run
// on without a hole or a repeat, and they start over with a new subscription.
TEST(ReplayNumbering, ABandSubscribedHalfwayComesAtOnceAndTheNumbersRunOn) {
    BandRecording recorded;
    const auto& entries = recorded.replay->entries();
    std::vector<std::size_t> band_at;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].luld) band_at.push_back(k);
    }
    ASSERT_GE(band_at.size(), 4u);
    const auto passed = band_at[1];  // due before the band subscription
    const auto ahead = band_at[2];   // the next record not yet due when it comes
    ASSERT_LT(ahead + 1, entries.size());
    ASSERT_FALSE(entries[ahead + 1].luld);

    using Clock = market_sim::ReplayCursor::Clock;
    const auto t0 = Clock::time_point{} + 100s;
    const auto due = [&](std::size_t k) { return t0 + std::chrono::seconds(k); };
    market_sim::ReplayCursor cursor(recorded.replay, false);
    cursor.start(t0);
    std::vector<std::uint64_t> seqs;
    std::size_t bands_got = 0;
    const auto take = [&](Clock::time_point now) {
        while (const auto* e = cursor.take_due(now)) {
            seqs.push_back(seq_of(cursor.payload()));
            bands_got += e->luld ? 1 : 0;
        }
    };
    const auto before = due(ahead) - 500ms;
    take(before);
    ASSERT_EQ(cursor.next_due(), due(ahead + 1)) << "looking ahead passes over the band";
    auto band = cursor.subscribe_luld(before);
    ASSERT_TRUE(band);
    EXPECT_EQ(band->entry, &entries[passed]) << "the last band due";
    seqs.push_back(seq_of(band->payload));
    EXPECT_EQ(cursor.next_due(), due(ahead)) << "the band passed over comes in its time";
    take(t0 + 1h);
    // The opening band and the one due before were left out; the latter came at once.
    EXPECT_EQ(bands_got, band_at.size() - 2);
    EXPECT_EQ(seqs.size(), entries.size() - 1);
    for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k + 1) << "a hole or a repeat";
    EXPECT_FALSE(cursor.subscribe_luld(t0 + 1h)) << "a second band subscription changes nothing";
}

// ---------------------------------------------------------------------------------------------
// The replay's arguments

struct Exit {
    int status = -1;  // the exit status; -1: killed or still running at the bound
    std::string err;
};

// Runs market-sim with `args` (as `user` when given, through setpriv) and collects its stderr;
// a run still going after 5 s is killed and reported as such.
Exit run_sim(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
    std::string cmd;
    if (user) cmd = fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", *user);
    cmd += fmt::format("timeout -s KILL 5 '{}'", MARKET_SIM_PATH);
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1 >/dev/null";
    Exit out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, p)) out.err.append(buf, n);
    const int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 137) out.status = WEXITSTATUS(status);
    return out;
}

class ReplayArguments : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "market-sim-args-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Another user must be able to reach the files inside.
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(ReplayArguments, WhatIsNoRecordingIsOneLineAndExitTwoNeverAHang) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    std::ofstream(path("text.tsrec")) << "not a recording\n";
    struct Case {
        std::string file;
        std::string err;
    };
    const std::vector<Case> cases = {
        {dir_.string(),
         fmt::format("market-sim: {} is a directory, not a recording\n", dir_.string())},
        {path("fifo"), fmt::format("market-sim: {} is a FIFO, not a recording\n", path("fifo"))},
        {"/dev/null", "market-sim: /dev/null is a device, not a recording\n"},
        {path("missing.tsrec"),
         fmt::format("market-sim: cannot open {}: No such file or directory\n",
                     path("missing.tsrec"))},
        {path("text.tsrec"),
         fmt::format("market-sim: {}: offset 0: not a recording (wrong magic)\n",
                     path("text.tsrec"))},
    };
    for (const auto& c : cases) {
        const auto e = run_sim({"--replay", c.file});
        EXPECT_EQ(e.status, 2) << c.file << ": " << e.err;
        EXPECT_EQ(e.err, c.err);
    }
}

// A file its reader may not read. Root reads every file, so as root the simulator runs as
// nobody for this.
TEST_F(ReplayArguments, AnUnreadableRecordingIsOneLineAndExitTwo) {
    const auto file = path("locked.tsrec");
    std::filesystem::copy_file(sample, file);
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const auto user = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
    const auto e = run_sim({"--replay", file}, user);
    EXPECT_EQ(e.status, 2) << e.err;
    EXPECT_EQ(e.err, fmt::format("market-sim: cannot open {}: Permission denied\n", file));
}

TEST_F(ReplayArguments, SpeedIsAFiniteNumberOfZeroOrMore) {
    for (const std::string bad : {"abc", "nan", "-nan", "inf", "-1", "1x", "", "0x10"}) {
        const auto e = run_sim({"--replay", sample, "--speed", bad});
        EXPECT_EQ(e.status, 2) << bad << ": " << e.err;
        EXPECT_EQ(e.err, fmt::format("market-sim: --speed must be a number of 0 or more (0 plays "
                                     "as fast as possible), not '{}'\n",
                                     bad));
    }
    // Good speeds start the replay.
    for (const std::string good : {"0", "2.5", "1e2", "+3"}) {
        tessel::test::MarketSim sim(MARKET_SIM_PATH, {"--replay", sample, "--speed", good});
        EXPECT_GT(sim.ws(), 0) << good;
    }
}

}  // namespace
