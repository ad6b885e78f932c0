// The QUIC relay client against real relays on loopback: the simulator's QUIC endpoint
// (ngtcp2) and an independent one built on @matrixai/quic (quiche).

#include "tessel/relay/quic_client.hpp"

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "feed.hpp"
#include "quic_server.hpp"
#include "relay_test_support.hpp"
#include "run_async.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/feed_end.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tls_certs.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using market_sim::FeedOptions;
using market_sim::QuicDelivery;
using market_sim::QuicServerConfig;

// Used by each client run that passes no key of its own. TearDown searches the captured log for
// this exact text, so it has to stay distinctive enough that no ordinary log line contains it by
// chance.
constexpr const char* api_key = "k-3f9c2e-never-logged";
// Most expected log lines are built from this constant, but QuicPeerDeliveryTest spells AAPL out
// in the subscribe lines it compares byte for byte, so a change here needs a change there.
constexpr const char* symbol = "AAPL";

// ---------------------------------------------------------------------------------------------
// Log capture

struct LogLine {
    spdlog::level::level_enum level;
    std::string logger;
    std::string text;
};

// Keeps log lines in memory so that tests can compare them word for word and in order. The base
// class locks mutex_ before it calls sink_it_, and lines() takes the same mutex, so a test can
// read while another thread, such as a SimRelay's, is logging.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Returns a copy taken under the lock. Iterators into one result stay valid while logging goes
    // on, but two calls give two separate vectors, so a begin and an end must come from the same
    // call.
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The message holds only views of the logger name and the payload, which need not outlive
        // this call, so both are copied into strings.
        lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    // The base class requires this override; lines go straight into the vector, so there is
    // nothing to flush.
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

// ---------------------------------------------------------------------------------------------
// Events received on the six channels

struct Received {
    std::vector<DepthEvent> depth;
    std::vector<TradeEvent> trade;
    std::vector<VolumeEvent> volume;
    std::vector<ContractInfoEvent> contract_info;
    std::vector<DepthStatusEvent> depth_status;
    std::vector<LuldBandEvent> luld;

    // Tests wait on this sum when they know how many events a script yields. It counts events, not
    // relay records: one snapshot record adds one depth event for each of its rows.
    std::size_t total() const {
        return depth.size() + trade.size() + volume.size() + contract_info.size() +
               depth_status.size() + luld.size();
    }
};

template <class T>
void drain_one(Receiver<T>& rx, std::vector<T>& into) {
    // A test may reset a receiver to play a consumer that has gone away, as
    // ReceiverDroppedEndsConnectionCleanlyAndTheTask does with depth. The check lets the remaining
    // channels still be drained.
    if (!rx) return;
    while (auto v = rx.try_recv()) into.push_back(std::move(*v));
}

// Takes what is waiting on each channel without blocking. Order is kept within a channel, but the
// order between channels is lost, so tests compare channel by channel.
void drain(MarketEventReceivers& rx, Received& out) {
    drain_one(rx.depth, out.depth);
    drain_one(rx.trade, out.trade);
    drain_one(rx.volume, out.volume);
    drain_one(rx.contract_info, out.contract_info);
    drain_one(rx.depth_status, out.depth_status);
    drain_one(rx.luld, out.luld);
}

// What a relay record turns into, by the conversion table the client hands records over with.
void expect_record(const RelayRecord& record, Received& out) {
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // The one record kind that becomes several events: each snapshot row is a depth event
            // of its own, in the order snapshot_events gives them.
            if constexpr (std::is_same_v<R, SnapshotRecord>) {
                for (auto& e : snapshot_events(r)) out.depth.push_back(e);
            } else if constexpr (std::is_same_v<R, DepthRecord>) {
                out.depth.push_back(to_event(r));
            } else if constexpr (std::is_same_v<R, TradeRecord>) {
                out.trade.push_back(to_event(r));
            } else if constexpr (std::is_same_v<R, RtVolumeRecord>) {
                out.volume.push_back(to_event(r));
            } else if constexpr (std::is_same_v<R, ContractInfoRecord>) {
                out.contract_info.push_back(to_event(r));
            } else if constexpr (std::is_same_v<R, DepthStatusRecord>) {
                out.depth_status.push_back(to_event(r));
            } else {
                // The last branch takes whatever the tests above did not match, which is meant to
                // be the LULD record. A new record kind would land here and needs its own branch
                // first.
                out.luld.push_back(to_event(r));
            }
        },
        record);
}

// ---------------------------------------------------------------------------------------------
// A simulator QUIC endpoint on its own thread

class SimRelay {
  public:
    // Starts the endpoint and returns once its port is known, so url() and port() are usable right
    // after construction. The listening callback refers to a local promise, so it has to run
    // before the constructor ends, and a promise accepts a value just once.
    explicit SimRelay(QuicServerConfig config) {
        std::promise<std::uint16_t> bound;
        auto fut = bound.get_future();
        config.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
        market_sim::start_quic_server(io_, config);
        // No thread runs io_ yet at this point, so the callback must come from within
        // start_quic_server itself. If it were posted to io_ instead, this get() would wait for
        // ever.
        port_ = fut.get();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SimRelay() {
        // Stopping first makes run() return even though the endpoint still has pending work;
        // without it the join would not end. The join then ensures that no handler touches io_
        // while the members are destroyed.
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "quic://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

  private:
    asio::io_context io_;
    std::uint16_t port_ = 0;
    // Declared after io_, which it runs. The destructor joins it before any member goes away.
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Fixture: certificates, log capture and a client run driven by a test coroutine

struct ClientRun {
    // run_client fills this struct by position, so the order of the fields matters there. Its
    // fields carry no locks because the client, the link watcher and the test's coroutine all run
    // on the same io_context.
    MarketEventReceivers rx;
    // Refers to a local of run_client, so a ClientRun must not be kept beyond the run.
    ShutdownSignal& signal;
    std::shared_ptr<FeedHealth> health;
    // Grows with each drain and is never emptied during a run, so predicates can look at
    // everything received since the start.
    Received got;
    bool client_done = false;
    Clock::time_point client_end{};
    std::vector<LinkStatus> links;  // every link status the client went through, in order

    // Takes the link status when it differs from the last one taken.
    void note_link() {
        auto now = health->link();
        // Only neighbours are compared: a status that returns after a different one is listed
        // again, so live, retrying, live gives three entries.
        if (links.empty() || links.back() != now) links.push_back(std::move(now));
    }
};

std::string show(const LinkStatus& l) {
    return std::string(to_text(l.state)) + " #" + std::to_string(l.attempt) + " '" + l.error + "'" +
           (l.refused ? " refused" : "");
}
// The first few and the last few.
std::string show(const std::vector<LinkStatus>& links) {
    std::string out;
    for (std::size_t i = 0; i < links.size(); ++i) {
        // Lists of up to 12 entries are printed whole. With 20, entries 0 to 5 are printed, then i
        // jumps from 6 to 14 and entries 14 to 19 follow, which makes six at either end.
        if (i == 6 && links.size() > 12) {
            out += "...; ";
            i = links.size() - 6;
        }
        out += show(links[i]) + "; ";
    }
    return out;
}

// A loopback UDP port where nothing listens: the kernel answers with a port unreachable.
std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket probe(io,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the kernel choose the number. It is read while the socket is still open; the
    // socket then closes on return, which leaves the port with no listener.
    return probe.local_endpoint().port();
}

// Shared base of the client tests. A test configures a relay, calls run_client with a coroutine
// that waits for something to happen, and then checks the events returned, the captured log lines
// and the health and link history that the run left in the fixture.
class QuicClientTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files. Each derived suite runs this set-up again and TearDownTestSuite removes
        // the directory, so nothing in it carries over between suites.
        certs_dir_ = std::filesystem::temp_directory_path() /
                     ("tessel-quic-test-" + std::to_string(::getpid()));
        // Three separate sets allow one fault at a time: options() trusts the CA of the first, the
        // second has the right names under another CA, and the third names only relay.test.
        certs_ = market_sim::generate_certs(certs_dir_ / "good", {"127.0.0.1", "localhost"});
        other_ = market_sim::generate_certs(certs_dir_ / "other", {"127.0.0.1", "localhost"});
        wrong_name_ = market_sim::generate_certs(certs_dir_ / "wrong-name", {"relay.test"});
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs_dir_); }

    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        // Adds a new sink for each test, so counts start at zero with every test but run on over
        // several run_client calls within the same one.
        log::sink_for_tests()->add_sink(sink_);
        // Failed decodes are logged at debug level, and several tests count those lines; at a
        // higher level they would never reach the sink.
        log::get(log::quic_client)->set_level(spdlog::level::debug);
    }

    void TearDown() override {
        log::sink_for_tests()->remove_sink(sink_);
        // Runs after each test of these fixtures, so every scenario also checks that the key stays
        // out of the log, including refusals and failed connections.
        for (const auto& l : sink_->lines()) {
            EXPECT_EQ(l.text.find(api_key), std::string::npos) << "key logged: " << l.text;
        }
    }

    // A relay that presents the first certificate set and accepts api_key. Tests change the
    // returned copy to bring in the fault they want.
    QuicServerConfig sim_config(FeedOptions feed = {}) const {
        QuicServerConfig c;
        c.cert_file = certs_.cert.string();
        c.key_file = certs_.key.string();
        c.api_key = api_key;
        c.feed = feed;
        return c;
    }

    QuicClientOptions options() const {
        QuicClientOptions o;
        // Short, so that tests which wait for a second attempt finish quickly. Those that need to
        // observe the pause itself set a longer one.
        o.reconnect_delay = 100ms;
        o.extra_ca_file = CaFile::from(certs_.ca.string());
        return o;
    }

    // Runs the client until `drive` returns and the client has stopped (at most 60 s).
    Received run_client(const std::string& url, QuicClientOptions opts, bool luld,
                        std::function<asio::awaitable<void>(ClientRun&)> drive,
                        std::optional<std::string> key = std::string(api_key),
                        bool raise_first = false) {
        // A fresh context for each run, so no timer or handler of an earlier run can reach into
        // this one.
        asio::io_context ctx;
        auto channels = make_market_channels(ctx.get_executor());
        ShutdownSignal signal(ctx.get_executor());
        // Raised before the client exists, so the very first look at the signal finds it set.
        // QuicShutdownTest uses this for its before_connect phase.
        if (raise_first) signal.raise();
        // The client and the run share one FeedHealth: the client writes link states and counts,
        // the test reads them. A test may supply its own through the options. It must be set
        // before opts is moved into the client below.
        if (!opts.health) opts.health = std::make_shared<FeedHealth>(ctx.get_executor());
        ClientRun run{std::move(channels.receivers), signal, opts.health, {}, false, {}, {}};
        // Records the state before the client has run, so the history has a known first entry.
        // LinkGoesLiveIsLostAndComesBackAfterAClear expects it to be connecting, attempt 1.
        run.note_link();
        QuicRelayClient client(symbol, url, std::move(key), luld, signal.watch(),
                               std::move(channels.senders), std::move(opts));
        asio::co_spawn(ctx, std::move(client).run(), [&](std::exception_ptr e) {
            // Set whichever way the client ends, by the signal, by itself or by an exception. The
            // loops that wait for it depend on that, and the end time taken beside it is what
            // shutdown tests measure against.
            run.client_done = true;
            run.client_end = Clock::now();
            if (e) ADD_FAILURE() << "the client task threw";
        });
        // Each link change wakes this watcher before the client can make the next one: every
        // change comes after a wait of the client's (I/O, a pause) or with a record.
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                while (!run.client_done) {
                    // Whichever finishes first cancels the other. The 20 ms sleep is needed
                    // because the client may end without another link change, and the loop would
                    // then never look at client_done again.
                    co_await (run.health->link_changed() || test::sleep_for(20ms));
                    run.note_link();
                }
            },
            asio::detached);
        asio::steady_timer watchdog(ctx, 60s);
        watchdog.async_wait([&](boost::system::error_code ec) {
            // Cancelling the timer also calls this handler, with an error code set, so only a real
            // expiry counts as a failure. Stopping the context lets a hung run fail instead of
            // blocking the whole test program.
            if (!ec) {
                ADD_FAILURE() << "test run did not finish";
                ctx.stop();
            }
        });
        test::run_async(ctx, [&]() -> asio::awaitable<void> {
            co_await drive(run);
            // The signal goes up as soon as drive returns, so a test that wants to see the client
            // stop by itself must wait for client_done inside drive. Raising it after the client
            // has ended is harmless to the loop below, which then exits at once.
            signal.raise();
            while (!run.client_done) co_await test::sleep_for(5ms);
            // Without this the pending timer would remain as work on the context for up to 60 s
            // after the client is done.
            watchdog.cancel();
        }());
        // Picks up events that arrived between the last poll of wait_until and the end of the
        // client.
        drain(run.rx, run.got);
        // The run and its context end with this function, so what the tests check afterwards is
        // copied into the fixture. A second run_client in the same test overwrites these values.
        client_end_ = run.client_end;
        health_ = run.health;
        links_ = run.links;
        // The explicit move is needed because got is a member of a local, which a return statement
        // would otherwise copy.
        return std::move(run.got);
    }

    // Waits, draining the channels, until `pred` holds; false after `limit`.
    static asio::awaitable<bool> wait_until(ClientRun& run, std::function<bool()> pred,
                                            std::chrono::milliseconds limit = 20s) {
        // The predicate is taken by value and so lives in the coroutine's frame; what it captures
        // by reference must still outlive the wait. The run itself is also held by reference.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // Draining comes before the predicate so that it judges the newest events. The
            // deadline is looked at last, so the predicate is tried at least once and a condition
            // that already holds succeeds even with a zero limit.
            drain(run.rx, run.got);
            if (pred()) co_return true;
            if (Clock::now() > deadline) co_return false;
            // Gives the context back to the client between polls; both run on it, so a loop
            // without this wait would starve the very thing it waits for.
            co_await test::sleep_for(2ms);
        }
    }

    std::vector<LogLine> lines() const { return sink_->lines(); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& l : sink_->lines()) out.push_back(l.text);
        return out;
    }
    std::size_t count(const std::string& text) const {
        const auto all = texts();
        // Compares whole lines, not parts of them, so the plain subscribed text does not count a
        // line that ends in " (with LULD)".
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        for (auto& l : sink_->lines()) {
            // Stricter than count(): the level and the logger name must match too, so the same
            // text at another level is not found.
            if (l.level == level && l.text == text && l.logger == "tessel::quic_client") {
                return true;
            }
        }
        return false;
    }
    bool logged_containing(const std::string& part) const {
        for (auto& t : texts()) {
            if (t.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::function<bool()> line_seen(const std::string& text, std::size_t times = 1) const {
        // The text is copied into the closure, so a temporary may be passed. The count covers the
        // whole test, not one run: a test with several runs must add the number already logged, as
        // FeedEndedCloseStopsWithItsReason does.
        return [this, text, times] { return count(text) >= times; };
    }

    static inline std::filesystem::path certs_dir_;
    static inline market_sim::CertFiles certs_;
    static inline market_sim::CertFiles other_;
    static inline market_sim::CertFiles wrong_name_;
    std::shared_ptr<CaptureSink> sink_;
    Clock::time_point client_end_{};      // when the last client task ended
    std::shared_ptr<FeedHealth> health_;  // of the last client run
    std::vector<LinkStatus> links_;       // of the last client run
};

// These strings are built during static initialisation, in the order written: subscribed_luld
// needs subscribed above it, and all of them use symbol, which is a compile-time constant and
// therefore ready before them.
const std::string subscribed = std::string("L2 QUIC: authenticated and subscribed to ") + symbol;
const std::string subscribed_luld = subscribed + " (with LULD)";
const std::string clean_end = std::string("L2 QUIC: clean disconnect for ") + symbol;
// Matched as fixed text. The 3s in it does not follow reconnect_delay: tests that set 100 ms, 300
// ms or 60 s expect the same words.
const std::string reconnecting =
    std::string("L2 QUIC disconnected for ") + symbol + ", reconnecting in 3s...";
const std::string error_prefix = std::string("L2 QUIC connection error for ") + symbol + ": ";

// ---------------------------------------------------------------------------------------------
// Records of every kind, over datagrams and over streams, against the simulator

class QuicDeliveryTest : public QuicClientTest, public testing::WithParamInterface<QuicDelivery> {};

// `got` is the start of `want` (exact), or a subsequence of it: the feed's records in its order,
// some possibly missing.
template <typename T, typename Same>
testing::AssertionResult in_feed_order(const std::vector<T>& got, const std::vector<T>& want,
                                       bool exact, Same same) {
    // w marks the first feed record not yet used. With want 1, 2, 3, 4 and exact off, got 1, 3
    // passes because the search skips 2, while got 3, 1 fails because the search for 1 starts
    // behind 3. An empty got passes in both modes, so callers check separately that enough
    // arrived.
    auto w = want.begin();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (exact) {
            // The client may stop before the feed does, so a shorter got is fine; running past the
            // end of want is a failure.
            if (w == want.end() || !same(got[i], *w))
                return testing::AssertionFailure() << "record " << i << " differs from the feed's";
            ++w;
            continue;
        }
        w = std::find_if(w, want.end(), [&](const T& x) { return same(got[i], x); });
        if (w == want.end())
            return testing::AssertionFailure()
                   << "record " << i << " of " << got.size() << " is not in the feed after record "
                   << (i == 0 ? 0 : i - 1);
        // Steps past the match, so one feed record cannot account for two received ones. A record
        // delivered twice is therefore reported unless the feed really repeats it.
        ++w;
    }
    return testing::AssertionSuccess();
}

// Compares what the client delivers with a second Feed built from the same options. The seed makes
// both produce the same records, so the test needs no stored expectations.
TEST_P(QuicDeliveryTest, EveryRecordKindArrivesAsItsEvent) {
    FeedOptions feed;
    feed.seed = 11;
    feed.rate = GetParam() == QuicDelivery::streams ? 0.0 : 4000.0;
    feed.luld_every = 40;
    feed.book_rows = 4;  // the snapshot fits in one datagram
    auto cfg = sim_config(feed);
    cfg.delivery = GetParam();
    SimRelay relay(cfg);

    const Received got =
        run_client(relay.url(), options(), true, [&](ClientRun& run) -> asio::awaitable<void> {
            // The thresholds make sure each of the six channels has delivered something before the
            // run stops; the comparisons below would accept an empty list.
            const bool all = co_await wait_until(run, [&] {
                const auto& g = run.got;
                return g.depth.size() >= 400 && g.trade.size() >= 10 && g.volume.size() >= 10 &&
                       !g.contract_info.empty() && g.luld.size() >= 2 && !g.depth_status.empty();
            });
            EXPECT_TRUE(all) << "depth " << run.got.depth.size() << " trade "
                             << run.got.trade.size() << " status " << run.got.depth_status.size()
                             << " luld " << run.got.luld.size();
        });

    EXPECT_TRUE(logged(spdlog::level::info, subscribed_luld));
    // The same feed in process: bands take no random draws, so everything but the bands
    // matches record for record.
    market_sim::Feed mirror(symbol, false, feed);
    Received want;
    for (auto& p : mirror.initial()) expect_record(decode_relay_record(p)->record, want);
    // Generates far more than the 400 depth rows the run waits for, because the client goes on
    // receiving until it has stopped. In exact mode a list that is too short would look like a
    // difference.
    while (want.depth.size() < 5000 || want.volume.size() < 500) {
        auto env = decode_relay_record(mirror.next());
        if (env) expect_record(env->record, want);
    }
    // Streams lose nothing, so the client must see exactly the feed's first records. A datagram
    // may be lost on a busy machine (the receive buffer overflows while the client is not
    // scheduled), so there every record must be one of the feed's, in the feed's order.
    const bool exact = GetParam() == QuicDelivery::streams;
    const auto same_trade = [](const TradeEvent& a, const TradeEvent& b) {
        // Trade times are wall-clock texts; the rest of each trade must match.
        return a.price == b.price && a.size == b.size && a.exchange == b.exchange &&
               !a.time.empty();
    };
    EXPECT_TRUE(in_feed_order(got.depth, want.depth, exact, std::equal_to<>{}));
    EXPECT_TRUE(in_feed_order(got.volume, want.volume, exact, std::equal_to<>{}));
    EXPECT_TRUE(in_feed_order(got.trade, want.trade, exact, same_trade));
    ASSERT_FALSE(got.contract_info.empty());
    EXPECT_EQ(got.contract_info.front(), want.contract_info.front());
    // The bands have no counterpart in the mirror, so only their shape is checked: the upper limit
    // lies above the lower one.
    for (const auto& band : got.luld) EXPECT_GT(band.limit_up, band.limit_down);
    for (const auto& status : got.depth_status) EXPECT_FALSE(status.message.empty());
}

INSTANTIATE_TEST_SUITE_P(Delivery, QuicDeliveryTest,
                         testing::Values(QuicDelivery::datagrams, QuicDelivery::streams),
                         [](const auto& info) {
                             return info.param == QuicDelivery::datagrams ? "Datagrams" : "Streams";
                         });

// ---------------------------------------------------------------------------------------------
// Damaged data is skipped; the connection carries on

struct DamageCase {
    const char* name;
    QuicDelivery delivery;
    // 0 turns this fault off. The test body also uses it to choose its branch: non-zero expects
    // decode failures and no gaps, zero expects gaps.
    std::uint64_t undecodable_every;
    double drop_percent;
    // The line that proves the fault was met must have this level as well as the prefix below, so
    // a change of log level fails the case.
    spdlog::level::level_enum level;
    const char* line_prefix;
};

class QuicDamageTest : public QuicClientTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(QuicDamageTest, NeverEndsTheConnection) {
    const auto& c = GetParam();
    FeedOptions feed;
    feed.rate = 5000.0;
    feed.book_rows = 4;  // the snapshot fits in a datagram: one transport, one order
    feed.undecodable_every = c.undecodable_every;
    feed.drop_datagram_percent = c.drop_percent;
    auto cfg = sim_config(feed);
    cfg.delivery = c.delivery;
    SimRelay relay(cfg);
    // Looks through the whole log at each poll, since the number of lines and their endings vary
    // between runs; only the level and the start of the line are fixed.
    const auto seen = [&] {
        for (const auto& l : lines()) {
            if (l.level == c.level && l.text.starts_with(c.line_prefix)) return true;
        }
        return false;
    };
    run_client(relay.url(), options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        // Three things must hold together: the fault was logged, more than 500 depth events came
        // through all the same, and, in the drop case, the health counter has moved.
        EXPECT_TRUE(co_await wait_until(run, [&] {
            // Dropped datagrams count as gaps once their grace is over.
            return seen() && run.got.depth.size() > 500 &&
                   (c.undecodable_every || run.health->counts().gaps > 0);
        }));
    });
    // A single subscription together with the absence of a connection error shows that the first
    // connection lasted through all the damage, not that a new one replaced it.
    EXPECT_EQ(count(subscribed), 1u);
    EXPECT_FALSE(logged_containing("connection error"));
    const auto counts = health_->counts();
    EXPECT_GT(counts.records, 500u);
    const auto all = texts();
    // The counter and the log have to agree one for one, so a failure that is logged but not
    // counted, or counted but not logged, shows up here.
    EXPECT_EQ(counts.decode_failures,
              static_cast<std::uint64_t>(std::count_if(all.begin(), all.end(), [](const auto& t) {
                  return t.starts_with("Failed to decode QUIC");
              })));
    if (c.undecodable_every) {
        EXPECT_GT(counts.decode_failures, 0u);
        // Undecodable payloads take no sequence number, so they leave no gap either.
        EXPECT_FALSE(logged_containing("seq gap"));
        EXPECT_EQ(counts.gaps, 0u);
    } else {
        EXPECT_GT(counts.gaps, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuicDamageTest,
    testing::Values(DamageCase{"UndecodableDatagrams", QuicDelivery::datagrams, 7, 0.0,
                               spdlog::level::debug, "Failed to decode QUIC datagram: "},
                    DamageCase{"UndecodableStreamPayloads", QuicDelivery::streams, 7, 0.0,
                               spdlog::level::debug, "Failed to decode QUIC stream payload: "},
                    DamageCase{"DroppedDatagrams", QuicDelivery::datagrams, 0, 10.0,
                               spdlog::level::warn, "L2 QUIC seq gap: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The recorder's tap: every payload the relay sent, before decoding, with how it came; the
// undecodable ones included, none left out.
TEST_P(QuicDeliveryTest, RawPayloadSinkSeesEveryPayloadWithItsDelivery) {
    FeedOptions feed;
    feed.rate = 5000.0;
    feed.book_rows = 4;
    feed.undecodable_every = 9;
    auto cfg = sim_config(feed);
    cfg.delivery = GetParam();
    SimRelay relay(cfg);
    const auto want = GetParam() == QuicDelivery::datagrams ? PayloadDelivery::quic_datagram
                                                            : PayloadDelivery::quic_stream;
    std::vector<std::pair<std::string, PayloadDelivery>> seen;
    auto opts = options();
    // Called by the client while it runs, so the vector it appends to is declared outside
    // run_client and outlives the run. The payload is a view and is copied before it is kept.
    opts.raw_payload_sink = [&](std::string_view payload, PayloadDelivery how) {
        seen.emplace_back(std::string(payload), how);
    };
    run_client(relay.url(), opts, false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, [&] { return seen.size() > 300; }));
    });
    std::size_t undecodable = 0;
    // 0 stands for no decodable payload seen yet, so the first one is accepted whatever its number
    // is.
    std::uint64_t last_seq = 0;
    for (const auto& [payload, how] : seen) {
        EXPECT_EQ(how, want);
        const auto env = decode_relay_record(payload);
        if (!env) {
            // The loop goes on without touching last_seq. For payloads 1, 2, undecodable, 3 the
            // last is compared with 2 and passes, which fits a relay that gives undecodable
            // payloads no number.
            ++undecodable;
            continue;
        }
        // Nothing decodable was left out between two that were seen.
        if (last_seq != 0) {
            EXPECT_EQ(env->seq, last_seq + 1);
        }
        last_seq = env->seq;
    }
    EXPECT_GT(undecodable, 0u);
    // Counted after the run, when neither list grows any more: each payload that fails to decode
    // here must have produced one failure line in the client.
    const auto failures = texts();
    EXPECT_EQ(undecodable, static_cast<std::size_t>(std::count_if(
                               failures.begin(), failures.end(), [](const std::string& t) {
                                   return t.starts_with("Failed to decode QUIC");
                               })));
}

// ---------------------------------------------------------------------------------------------
// Sequence gaps

TEST_F(QuicClientTest, SkippedSequenceNumberIsReported) {
    FeedOptions feed;
    feed.rate = 0.0;
    // After record 100 the relay jumps to 102, so 102 - 100 - 1 = 1 number is missing, which gives
    // the figures in the line below. Streams are used because a lost datagram would add gaps of
    // its own.
    feed.skip_seq_every = 100;
    auto cfg = sim_config(feed);
    cfg.delivery = QuicDelivery::streams;
    SimRelay relay(cfg);
    const std::string gap = "L2 QUIC seq gap: 1 messages missed (last=100, got=102)";
    run_client(relay.url(), options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, line_seen(gap)));
    });
    EXPECT_TRUE(logged(spdlog::level::warn, gap));
    // Only the first gap of each connection counts here: the first record never reports one.
    EXPECT_FALSE(logged_containing("(last=0,"));
}

// ---------------------------------------------------------------------------------------------
// The control stream's reply

struct AuthCase {
    const char* name;
    std::optional<std::string> reply;  // sent verbatim; empty: the relay's own answer
    std::optional<std::string> key;    // the client's key
    std::optional<std::string> error;  // the connection error, or none: subscribed
};

class QuicAuthTest : public QuicClientTest, public testing::WithParamInterface<AuthCase> {};

// Each case fixes the relay's reply and the client's key and names the single log line that must
// result. Error cases wait for that line twice, so they also show that a refusal is retried and
// not final.
TEST_P(QuicAuthTest, ReplyDecides) {
    const auto& c = GetParam();
    auto cfg = sim_config();
    cfg.auth_reply = c.reply;
    SimRelay relay(cfg);
    const std::string expected = c.error ? error_prefix + *c.error : subscribed;
    run_client(
        relay.url(), options(), false,
        [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, line_seen(expected)));
            // A refused connection is retried after the pause.
            if (c.error) {
                EXPECT_TRUE(co_await wait_until(run, line_seen(expected, 2)));
            }
        },
        c.key);
    // Success is logged at info and a refusal at warn, so the expected level follows from the same
    // field as the expected text.
    EXPECT_TRUE(logged(c.error ? spdlog::level::warn : spdlog::level::info, expected));
    if (c.error) {
        EXPECT_EQ(count(subscribed), 0u);
    }
}

// Acceptance rests on finding "ok" with its quotes anywhere in the line, not on parsing JSON, so a
// plain sentence passes and a bare ok does not. The UTF-8 case contains the quoted ok and is still
// refused, which shows that the encoding is checked first. The 5000-byte reply has no newline, so
// only the size limit can end the read.
INSTANTIATE_TEST_SUITE_P(
    Replies, QuicAuthTest,
    testing::Values(
        AuthCase{"RelayAcceptsKey", std::nullopt, std::string(api_key), std::nullopt},
        AuthCase{
            "RelayRefusesKey", std::nullopt, std::string("wrong-key"),
            std::string(R"(QUIC auth failed: {"status":"error","message":"invalid api key"})")},
        AuthCase{
            "AbsentKeyIsRefused", std::nullopt, std::nullopt,
            std::string(R"(QUIC auth failed: {"status":"error","message":"invalid api key"})")},
        AuthCase{"QuotedOkAnywhere", std::string("welcome, \"ok\" then\n"), std::string(api_key),
                 std::nullopt},
        AuthCase{"BareOkIsNotEnough", std::string("ok\n"), std::string(api_key),
                 std::string("QUIC auth failed: ok")},
        AuthCase{
            "ReplyOf4096BytesIsRead",
            std::string("{\"status\":\"ok\",\"pad\":\"") + std::string(4096 - 26, 'p') + "\"}\n",
            std::string(api_key), std::nullopt},
        AuthCase{"ReplyOver4096BytesIsRefused", std::string(5000, 'a'), std::string(api_key),
                 std::string("Response too large")},
        AuthCase{"ReplyMustBeUtf8", std::string("\"ok\" \xff\xfe\n"), std::string(api_key),
                 std::string("read_line failed: stream did not contain valid UTF-8")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Stream records up to 1,000,000 bytes

class QuicStreamLimitTest : public QuicClientTest,
                            public testing::WithParamInterface<std::uint32_t> {};

// Runs once at the limit and once a byte above it. The expected events are worked out from a
// mirror feed with the same options, which leaves out the padded records when they are too long.
TEST_P(QuicStreamLimitTest, LongestRecordIsReadLongerIsDropped) {
    const std::uint32_t length = GetParam();
    FeedOptions feed;
    feed.rate = 0.0;
    feed.seed = 5;
    feed.oversized_every = 3;
    feed.oversized_length = length;
    // The relay falls silent after a fixed number of records, so the set of events is finite and
    // can be compared exactly, without cutting off at some point in a running feed.
    feed.stall_after = 24;
    auto cfg = sim_config(feed);
    cfg.delivery = QuicDelivery::streams;
    SimRelay relay(cfg);

    // What the relay sends, in the order it sends it: every third stream carries a record
    // padded to `length` bytes.
    market_sim::Feed mirror(symbol, false, feed);
    std::vector<std::string> payloads = mirror.initial();
    while (!mirror.stalled()) payloads.push_back(mirror.next());
    Received want;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Counts from one, as the relay does: indexes 2, 5 and 8 are the third, sixth and ninth
        // stream. At 1,000,000 bytes they are still read and count as wanted; at 1,000,001 they
        // are expected to be dropped.
        if ((i + 1) % 3 == 0 && length > 1'000'000) {
            ++dropped;
            continue;
        }
        if (auto env = decode_relay_record(payloads[i])) expect_record(env->record, want);
    }

    const Received got =
        run_client(relay.url(), options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] { return run.got.total() >= want.total(); }));
            co_await test::sleep_for(100ms);  // nothing more may come
        });
    EXPECT_EQ(got.total(), want.total());
    EXPECT_EQ(got.depth, want.depth);
    const std::string too_large =
        "QUIC reliable stream payload too large: " + std::to_string(length) + " bytes";
    // At the limit itself dropped is 0, so this also checks that no such line appears there.
    EXPECT_EQ(count(too_large), dropped);
    if (dropped) {
        EXPECT_TRUE(logged(spdlog::level::warn, too_large));
    }
    // The connection outlives the dropped streams.
    EXPECT_EQ(count(clean_end), 1u);
    EXPECT_EQ(count(subscribed), 1u);
}

// The two lengths sit on either side of the limit, so a comparison that is off by one fails in one
// of them.
INSTANTIATE_TEST_SUITE_P(Lengths, QuicStreamLimitTest, testing::Values(1'000'000u, 1'000'001u),
                         [](const auto& info) { return std::to_string(info.param); });

// ---------------------------------------------------------------------------------------------
// Connections that end, and what follows

// The connection ends at its first depth record (the snapshot is skipped); the next attempt
// finds the depth channel closed when it sends its Clear, and the task ends there.
TEST_F(QuicClientTest, ReceiverDroppedEndsConnectionCleanlyAndTheTask) {
    SimRelay relay(sim_config());
    run_client(relay.url(), options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        // Closes the consumer's end while the client is running. The drains in wait_until skip the
        // empty receiver, so the test can go on polling for the end of the task.
        run.rx.depth.reset();
        EXPECT_TRUE(co_await wait_until(run, [&] { return run.client_done; }));
    });
    const auto all = texts();
    const auto first_end = std::find(all.begin(), all.end(), clean_end);
    ASSERT_NE(first_end, all.end());
    // Compares everything from the first clean end to the end of the log, so an extra line, such
    // as a third attempt, would fail. The lines before that point are left open.
    EXPECT_EQ(std::vector<std::string>(first_end, all.end()),
              (std::vector<std::string>{
                  clean_end, reconnecting,
                  std::string("L2 QUIC: receiver gone, not reconnecting for ") + symbol}));
    EXPECT_EQ(count(subscribed), 1u);
}

// The closing error must appear three ways in a row: as the read error at err level, as the same
// text behind the connection prefix at warn, and then the reconnect notice. Seeing a second
// subscription first guarantees that all three were logged.
TEST_F(QuicClientTest, RelayCloseIsAnErrorAndReconnects) {
    FeedOptions feed;
    feed.close_after = 30;
    SimRelay relay(sim_config(feed));
    const std::string closed = "QUIC datagram read error: closed by peer: application error 0";
    run_client(relay.url(), options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, line_seen(subscribed, 2)));
    });
    const auto all = lines();
    const auto it = std::find_if(all.begin(), all.end(), [&](const LogLine& l) {
        // Matched by its start because the relay's own reason follows the code.
        return l.level == spdlog::level::err && l.text.starts_with(closed);
    });
    ASSERT_NE(it, all.end());
    // Needed before the two lines after the match are looked at; otherwise it + 1 and it + 2 could
    // point past the end.
    ASSERT_GE(all.end() - it, 3);
    EXPECT_EQ((it + 1)->level, spdlog::level::warn);
    EXPECT_EQ((it + 1)->text, error_prefix + it->text);
    EXPECT_EQ((it + 2)->text, reconnecting);
}

TEST_F(QuicClientTest, SilentRelayTimesOutAndReconnects) {
    FeedOptions feed;
    // After five records the relay sends nothing more, yet it stays up and accepts the next
    // connection, so the client can subscribe a second time.
    feed.stall_after = 5;
    SimRelay relay(sim_config(feed));
    auto opts = options();
    opts.idle_timeout = 1s;
    const std::string timed_out = "QUIC datagram read error: timed out";
    Clock::time_point subscribed_at{};
    Clock::time_point timed_out_at{};
    run_client(relay.url(), opts, false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, line_seen(subscribed)));
        subscribed_at = Clock::now();
        EXPECT_TRUE(co_await wait_until(run, line_seen(timed_out)));
        timed_out_at = Clock::now();
        EXPECT_TRUE(co_await wait_until(run, line_seen(subscribed, 2)));
    });
    EXPECT_TRUE(logged(spdlog::level::err, timed_out));
    EXPECT_TRUE(logged(spdlog::level::warn, error_prefix + timed_out));
    EXPECT_TRUE(logged(spdlog::level::info, reconnecting));
    // Silence, not the client, ends the connection: no earlier than the timeout.
    EXPECT_GE(timed_out_at - subscribed_at, 900ms);
    // The user-facing text differs from the log text: "connection timed out" for the link and
    // "timed out" inside the read error. The attempt is already 2 because a retrying status names
    // the attempt to come.
    EXPECT_NE(std::find(links_.begin(), links_.end(),
                        LinkStatus{LinkState::retrying, 2, "connection timed out", false}),
              links_.end())
        << show(links_);
}

// A relay whose process is killed sends no close. On a quiet feed the client has nothing to
// send either; its keep-alive meets the refusal of the relay's host within a second or two,
// long before the 30 s idle timeout.
TEST_F(QuicClientTest, AKilledRelayIsNoticedWithinSeconds) {
    // A separate process, because SimRelay lives in this one and could not be killed without
    // taking the test with it. It listens on a port of its own choosing and uses its own
    // certificates, so both the URL and the CA are read from it.
    test::MarketSim sim(MARKET_SIM_PATH,
                        {"--quic-port", "0", "--api-key", api_key, "--stall-after", "20"});
    auto opts = options();
    opts.extra_ca_file = CaFile::from(sim.ca());
    const std::string url = "quic://127.0.0.1:" + std::to_string(sim.quic());
    // Stays empty if the link does not reach retrying within 15 s, so a missed detection is told
    // apart from a slow one.
    std::optional<Clock::duration> noticed;
    run_client(url, opts, false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, [&] { return run.got.depth.size() >= 5; }));
        // Every acknowledgement has gone out: the client has nothing more to send.
        co_await test::sleep_for(500ms);
        sim.signal(SIGKILL);
        const auto killed = Clock::now();
        if (co_await wait_until(
                run, [&] { return run.health->link().state == LinkState::retrying; }, 15s)) {
            noticed = Clock::now() - killed;
        }
    });
    ASSERT_TRUE(noticed) << show(links_);
    // Well under the 30 s idle timeout, so passing means that something other than that timeout
    // noticed the loss.
    EXPECT_LT(*noticed, 10s);
    EXPECT_TRUE(logged_containing("connection refused"));
}

// A relay that answers but sends no records for the idle timeout is given up and tried
// again, although its acknowledgements of the keep-alives keep the transport itself alive.
TEST_F(QuicClientTest, ARelayThatAnswersButSendsNothingTimesOut) {
    FeedOptions feed;
    feed.stall_after = 5;
    SimRelay relay(sim_config(feed));
    auto opts = options();
    // With a keep-alive every 300 ms about six of them fit into the 2 s timeout. If their
    // acknowledgements counted as activity, the timeout would never fire and the second
    // subscription would not come.
    opts.idle_timeout = 2s;
    opts.keep_alive = 300ms;
    run_client(relay.url(), opts, false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, line_seen(subscribed, 2)));
    });
    EXPECT_TRUE(logged(spdlog::level::err, "QUIC datagram read error: timed out"));
}

// ---------------------------------------------------------------------------------------------
// The link as the window shows it

// The relay closes every connection after 30 records: the link goes live, is lost and comes
// back, and the new connection's rows come after a Clear that drops the old connection's.
TEST_F(QuicClientTest, LinkGoesLiveIsLostAndComesBackAfterAClear) {
    FeedOptions feed;
    feed.close_after = 30;
    auto cfg = sim_config(feed);
    // In order: the rows of a connection start with its snapshot.
    cfg.delivery = QuicDelivery::streams;
    SimRelay relay(cfg);
    auto opts = options();
    // Longer than usual, so that the retrying status lasts long enough to be seen as a step of its
    // own.
    opts.reconnect_delay = 300ms;
    std::optional<std::chrono::nanoseconds> rtt_when_live;
    const Received got =
        run_client(relay.url(), opts, false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] {
                const auto l = run.health->link();
                return l.state == LinkState::live && l.attempt == 2;
            })) << show(run.links);
            // Read in the same step in which the link was found live, with no wait in between, so
            // it shows what is known right after the handshake.
            rtt_when_live = run.health->counts().rtt;
            // Rows of the second connection after its Clear.
            EXPECT_TRUE(co_await wait_until(run, [&] {
                const auto& d = run.got.depth;
                const auto clear = std::find_if(d.begin(), d.end(), [](const DepthEvent& e) {
                    return e.operation == DepthOperation::Clear;
                });
                // One row behind the Clear is enough here; the run then ends and the final drain
                // adds whatever else arrived.
                return clear != d.end() && clear + 1 != d.end();
            }));
        });
    const std::string lost = "closed by the relay: close after N records";
    ASSERT_GE(links_.size(), 5u) << show(links_);
    const std::vector<LinkStatus> want{{LinkState::connecting, 1, "", false},
                                       {LinkState::live, 1, "", false},
                                       {LinkState::retrying, 2, lost, false},
                                       // The last error stays until the new attempt is live.
                                       {LinkState::connecting, 2, lost, false},
                                       {LinkState::live, 2, "", false}};
    // Only the first five entries are fixed. The relay closes the second connection too, so a
    // third attempt may already have begun before the client stops.
    EXPECT_EQ(std::vector<LinkStatus>(links_.begin(), links_.begin() + 5), want) << show(links_);

    // One Clear per attempt after the first, each between two connections' rows. Every
    // connection gets the same feed from its start, so the rows after the first Clear repeat
    // those before it from the beginning: none of the first connection's came after it.
    const auto is_clear = [](const DepthEvent& e) { return e.operation == DepthOperation::Clear; };
    const auto clears =
        static_cast<std::uint32_t>(std::count_if(got.depth.begin(), got.depth.end(), is_clear));
    // The first attempt sends no Clear, so stopping on attempt 2 gives one, and stopping on
    // attempt 3 gives two. Taking the number from the last link status makes the check independent
    // of when the run ended.
    EXPECT_EQ(clears, links_.back().attempt - 1) << show(links_);
    const auto first_clear = std::find_if(got.depth.begin(), got.depth.end(), is_clear);
    ASSERT_NE(first_clear, got.depth.end());
    const std::vector<DepthEvent> before(got.depth.begin(), first_clear);
    // Ends at the next Clear, or at the end if there is none, so rows of a third connection are
    // not mixed in.
    const std::vector<DepthEvent> after(first_clear + 1,
                                        std::find_if(first_clear + 1, got.depth.end(), is_clear));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().operation, DepthOperation::Insert);  // the new snapshot
    // The first connection ran its full 30 records while the second may have been cut short, so
    // after can be shorter than before but not longer. This also keeps the three-argument
    // std::equal below within before.
    ASSERT_LE(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin()));

    const auto counts = health_->counts();
    EXPECT_GE(counts.reconnects, 1u);
    EXPECT_GT(counts.records, 30u);  // all 30 of the first connection, some of the second
    EXPECT_EQ(counts.decode_failures, 0u);
    EXPECT_EQ(counts.gaps, 0u);
    // Known as soon as the handshake is done, before anything else was measured.
    ASSERT_TRUE(rtt_when_live.has_value());
    EXPECT_GT(*rtt_when_live, 0ns);
    EXPECT_LT(*rtt_when_live, 1s);  // loopback; a hang guard, not a speed target
}

// What the user reads when a connection cannot be made.
enum class Far { relay, relay_other_ca, relay_wrong_name, nothing, silent, none };

struct LinkErrorCase {
    const char* name;
    Far far;
    std::string url;  // for Far::none; otherwise "quic://127.0.0.1:PORT" of the far end
    const char* key;
    LinkState state;    // retrying: attempts go on; stopped: the task ends by itself
    std::string error;  // "{addr}" stands for 127.0.0.1:PORT
    bool refused;
};

class QuicLinkErrorTest : public QuicClientTest,
                          public testing::WithParamInterface<LinkErrorCase> {};

// Builds the far end the case asks for, waits until the link shows the expected state and text
// together, and then checks what follows: either the task ends by itself or the attempts go on to
// a third.
TEST_P(QuicLinkErrorTest, TellsTheUserWhatIsWrong) {
    const auto& c = GetParam();
    std::optional<SimRelay> relay;
    asio::io_context silent_io;
    std::optional<asio::ip::udp::socket> silent;
    std::uint16_t port = 0;
    switch (c.far) {
        case Far::relay:
        case Far::relay_other_ca:
        case Far::relay_wrong_name: {
            auto cfg = sim_config();
            // options() trusts only the CA of certs_, apart from the system's, so other_ fails on
            // its issuer. For wrong_name_ the matching CA is put into the options further down,
            // which leaves the name as the only fault.
            const auto& certs = c.far == Far::relay            ? certs_
                                : c.far == Far::relay_other_ca ? other_
                                                               : wrong_name_;
            cfg.cert_file = certs.cert.string();
            cfg.key_file = certs.key.string();
            relay.emplace(cfg);
            port = relay->port();
            break;
        }
        case Far::nothing:
            port = free_udp_port();
            break;
        case Far::silent:
            // Takes every packet and answers none, so no ICMP refusal comes back either.
            silent.emplace(silent_io,
                           asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port = silent->local_endpoint().port();
            break;
        case Far::none:
            break;
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string url = c.far == Far::none ? c.url : "quic://" + addr;
    std::string error = c.error;
    // The port is known only now, so the table writes {addr}; 6 is the length of that placeholder.
    // Cases without it are left as they are.
    if (const auto at = error.find("{addr}"); at != std::string::npos) {
        error.replace(at, 6, addr);
    }
    auto opts = options();
    // Bounds the silent case. The two timing checks at the end depend on it: a refusal must be
    // reported clearly sooner than 1 s, silence not sooner than about 1 s.
    opts.handshake_timeout = 1s;
    if (c.far == Far::relay_wrong_name) opts.extra_ca_file = CaFile::from(wrong_name_.ca.string());
    const auto started = Clock::now();
    Clock::time_point told{};
    run_client(
        url, opts, false,
        [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(
                run,
                [&] {
                    const auto l = run.health->link();
                    // State and text are compared in one step, since the last error is kept while
                    // the next attempt is connecting and the text alone would not tell the two
                    // states apart.
                    return l.state == c.state && l.error == error;
                },
                10s))
                << show(run.links);
            told = Clock::now();
            if (c.state == LinkState::stopped) {
                // Nothing is tried again: the task ends without being told to.
                EXPECT_TRUE(co_await wait_until(
                    run, [&] { return run.client_done; }, 5s));
            } else {
                // Attempts go on, each failing the same way.
                EXPECT_TRUE(co_await wait_until(
                    run, [&] { return run.health->link().attempt >= 3; }, 15s))
                    << show(run.links);
            }
        },
        std::string(c.key));
    ASSERT_FALSE(links_.empty());
    const auto& last = links_.back();
    // Checked on the last status, whatever stage the last attempt had reached, so the flag has to
    // outlast the change from retrying to connecting.
    EXPECT_EQ(last.refused, c.refused) << show(links_);
    if (c.state == LinkState::stopped) {
        // Attempt 1 shows that no second try was counted before the task gave up.
        EXPECT_EQ(last, (LinkStatus{LinkState::stopped, 1, error, c.refused})) << show(links_);
        EXPECT_FALSE(logged_containing(reconnecting));
    }
    for (const auto& l : links_) EXPECT_NE(l.state, LinkState::live) << show(links_);
    if (c.far == Far::nothing) {
        // The refusal ends the attempt, not the handshake bound.
        EXPECT_LT(told - started, 900ms);
    }
    if (c.far == Far::silent) {
        EXPECT_GE(told - started, 900ms);  // only the handshake bound ends the attempt
    }
}

// Faults that may pass, such as a refused key, an untrusted certificate, an unknown host or a dead
// port, keep the client retrying. A URL that cannot be used as written stops it. Names under
// .invalid are reserved and never resolve. NothingListening and NoAnswer share one text and are
// told apart by the timing checks.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicLinkErrorTest,
    testing::Values(LinkErrorCase{"WrongKey", Far::relay, "", "wrong-key", LinkState::retrying,
                                  "API key refused by the relay", true},
                    LinkErrorCase{"UntrustedCertificate", Far::relay_other_ca, "", api_key,
                                  LinkState::retrying, "certificate not trusted: issuer unknown",
                                  true},
                    LinkErrorCase{"CertificateForAnotherName", Far::relay_wrong_name, "", api_key,
                                  LinkState::retrying,
                                  "certificate not trusted: not valid for 127.0.0.1", true},
                    LinkErrorCase{"HostNotFound", Far::none, "quic://nosuch.invalid:4433", api_key,
                                  LinkState::retrying, "host not found: nosuch.invalid", false},
                    LinkErrorCase{"NothingListening", Far::nothing, "", api_key,
                                  LinkState::retrying, "nothing listening at {addr}", false},
                    LinkErrorCase{"NoAnswer", Far::silent, "", api_key, LinkState::retrying,
                                  "nothing listening at {addr}", false},
                    LinkErrorCase{"NoPortAtAll", Far::none, "quic://", api_key, LinkState::stopped,
                                  "URL has no port", false},
                    LinkErrorCase{"HostWithoutPort", Far::none, "quic://relay.example", api_key,
                                  LinkState::stopped, "URL has no port", false},
                    LinkErrorCase{"EmptyPort", Far::none, "quic://relay.example:", api_key,
                                  LinkState::stopped, "URL has no port", false},
                    LinkErrorCase{"OtherScheme", Far::none, "udp://relay.example:4433", api_key,
                                  LinkState::stopped, "QUIC URL must start with quic://", false},
                    LinkErrorCase{"BadPort", Far::none, "quic://relay.example:44x3", api_key,
                                  LinkState::stopped,
                                  "Invalid port '44x3': invalid digit found in string", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Stopping in every phase

enum class Phase { before_connect, handshake, pause, receiving };

class QuicShutdownTest : public QuicClientTest, public testing::WithParamInterface<Phase> {};

// Brings the client into one phase, lets run_client raise the signal, and checks two things: that
// the task ends within 500 ms and that exactly the expected lines were logged.
TEST_P(QuicShutdownTest, StopsPromptlyWithItsLines) {
    std::optional<SimRelay> relay;
    // A UDP port that swallows everything: the handshake never completes.
    asio::io_context silent_io;
    // Nobody reads from this socket. Being bound is enough: the kernel then accepts the packets
    // and sends no refusal, so the client stays in its handshake.
    asio::ip::udp::socket silent(silent_io,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string url = "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto opts = options();
    if (GetParam() == Phase::receiving) {
        relay.emplace(sim_config());
        url = relay->url();
    }
    if (GetParam() == Phase::pause) {
        url = "quic://127.0.0.1:" + std::to_string(free_udp_port());  // refused at once
        // With a pause this long the 500 ms bound can be met only if the signal interrupts the
        // pause.
        opts.reconnect_delay = 60s;
    }
    Clock::time_point raised{};
    std::size_t lines_before = 0;
    const bool first = GetParam() == Phase::before_connect;
    run_client(
        url, opts, false,
        [&](ClientRun& run) -> asio::awaitable<void> {
            switch (GetParam()) {
                case Phase::before_connect:
                    break;
                case Phase::handshake:
                    co_await test::sleep_for(300ms);
                    break;
                case Phase::pause:
                    EXPECT_TRUE(co_await wait_until(run, line_seen(reconnecting)));
                    break;
                case Phase::receiving:
                    EXPECT_TRUE(
                        co_await wait_until(run, [&] { return run.got.depth.size() > 10; }));
                    break;
            }
            // Taken as the last step before drive returns, and the signal goes up right after it,
            // so the lines from this index on are those the stop caused.
            lines_before = texts().size();
            raised = Clock::now();
        },
        std::string(api_key), first);
    // Every wait that watches the signal gives way at once.
    EXPECT_LT(client_end_ - raised, 500ms);
    const auto all = texts();
    const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                         all.end());
    switch (GetParam()) {
        case Phase::before_connect:
            // The whole log is compared here and in the handshake case, so a connection or error
            // line before the stop would fail as well.
            EXPECT_EQ(all,
                      (std::vector<std::string>{
                          std::string("L2 QUIC task: shutdown before connect for ") + symbol}));
            break;
        case Phase::handshake:
            EXPECT_EQ(all, std::vector<std::string>{clean_end});
            break;
        case Phase::pause:
            // Stopping during the pause adds no line: the connection had already ended and was
            // reported before it. The front() is evaluated only when the check fails, when the
            // list is not empty.
            EXPECT_TRUE(after.empty()) << after.front();
            break;
        case Phase::receiving:
            EXPECT_EQ(after,
                      (std::vector<std::string>{
                          std::string("L2 QUIC: shutdown signal for ") + symbol, clean_end}));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, QuicShutdownTest,
                         testing::Values(Phase::before_connect, Phase::handshake, Phase::pause,
                                         Phase::receiving),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Phase::before_connect:
                                     return "BeforeConnect";
                                 case Phase::handshake:
                                     return "DuringHandshake";
                                 case Phase::pause:
                                     return "DuringPause";
                                 default:
                                     return "WhileReceiving";
                             }
                         });

// ---------------------------------------------------------------------------------------------
// Who the client agrees to talk to

struct PeerCase {
    const char* name;
    int server_certs;     // 0: good, 1: other CA, 2: names relay.test only
    int client_ca;        // -1: none (system store only), else as server_certs
    const char* host;     // in the URL
    const char* alpn;     // the relay's protocol
    const char* outcome;  // a part of the connection error, or "" for subscribed
};

class QuicPeerCheckTest : public QuicClientTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(QuicPeerCheckTest, OnlyTheRightRelayIsAccepted) {
    const auto& c = GetParam();
    // The order gives the numbers in PeerCase their meaning: 0, 1 and 2 pick from this list for
    // both the server's certificate and the client's CA.
    const market_sim::CertFiles* sets[] = {&certs_, &other_, &wrong_name_};
    auto cfg = sim_config();
    cfg.cert_file = sets[c.server_certs]->cert.string();
    cfg.key_file = sets[c.server_certs]->key.string();
    cfg.alpn = c.alpn;
    SimRelay relay(cfg);
    auto opts = options();
    // A negative number passes no extra CA at all, which leaves the system's store; the test CA is
    // not in it, so even the good certificate is refused.
    opts.extra_ca_file =
        c.client_ca < 0 ? std::nullopt : CaFile::from(sets[c.client_ca]->ca.string());
    const std::string url = std::string("quic://") + c.host + ":" + std::to_string(relay.port());
    const bool accepted = std::string(c.outcome).empty();
    run_client(url, opts, false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, [&] {
            // For a refusal the start of the error line is enough to end the wait; which error it
            // was is checked after the run.
            return accepted ? count(subscribed) > 0 : logged_containing(error_prefix);
        }));
    });
    if (accepted) return;
    EXPECT_EQ(count(subscribed), 0u);
    // A peer that fails the checks must not be reported as connected, not even for a moment before
    // the error.
    EXPECT_FALSE(logged_containing("L2 QUIC: connected to"));
    EXPECT_TRUE(logged_containing(c.outcome)) << testing::PrintToString(texts());
}

// The two wrong-name cases trust the CA that signed the certificate, so the name is the only thing
// left to object to. They try an address and a host name, as do the two accepted cases.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicPeerCheckTest,
    testing::Values(PeerCase{"TrustedByAddress", 0, 0, "127.0.0.1", "orvane-l2", ""},
                    PeerCase{"TrustedByName", 0, 0, "localhost", "orvane-l2", ""},
                    PeerCase{"UnknownCa", 1, 0, "127.0.0.1", "orvane-l2", "NOT trusted"},
                    PeerCase{"SystemStoreOnly", 0, -1, "127.0.0.1", "orvane-l2", "NOT trusted"},
                    PeerCase{"WrongName", 2, 2, "127.0.0.1", "orvane-l2", "does not match"},
                    PeerCase{"WrongNameByName", 2, 2, "localhost", "orvane-l2", "does not match"},
                    PeerCase{"WrongAlpn", 0, 0, "127.0.0.1", "h3", "application protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// An independent relay: @matrixai/quic 2.0.9 (quiche), scripted by a scenario file

class QuicPeerTest : public QuicClientTest {
  protected:
    void SetUp() override {
        // Must come before the skip below. GoogleTest runs TearDown for a skipped test too, and
        // the base TearDown reads the sink that this call creates.
        QuicClientTest::SetUp();
        if (!std::filesystem::exists(std::filesystem::path(QUIC_PEER_DIR) /
                                     "node_modules/@matrixai/quic")) {
            GTEST_SKIP() << "run `npm ci` in tests/relay/quic-peer";
        }
    }

    // Starts the peer with `scenario` and returns its URL.
    std::string start_peer(nlohmann::json scenario) {
        // Added to each scenario so that tests state only the behaviour they are about. The peer
        // presents the first certificate set, which options() already trusts.
        scenario["cert"] = certs_.cert.string();
        scenario["key"] = certs_.key.string();
        scenario["api_key"] = api_key;
        const auto file = certs_dir_ / ("scenario-" + std::to_string(++scenarios_) + ".json");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the process that reads it starts.
        std::ofstream(file) << scenario.dump();
        // The old peer is dropped and its output cleared before the new one starts. Tests that
        // start several peers count lines, and leftovers would be added to the next count.
        peer_.reset();
        peer_out_.clear();
        peer_.emplace(std::vector<std::string>{"node", std::string(QUIC_PEER_DIR) + "/server.mjs",
                                               file.string()},
                      true);
        // The peer prints its port once it is listening, so waiting for that line also ensures
        // that the client does not connect too early.
        const auto first = peer_->read_line(20s);
        EXPECT_TRUE(first && first->starts_with("listening ")) << first.value_or("(nothing)");
        // 10 is the length of "listening " with its space, so "listening 4433" gives 4433. Without
        // that line the failure is already recorded and port 0 merely completes the URL.
        return "quic://127.0.0.1:" + (first ? first->substr(10) : std::string("0"));
    }

    // Everything the peer has reported so far.
    const std::vector<std::string>& peer_lines() {
        while (auto line = peer_->read_line(10ms)) peer_out_.push_back(*line);
        // Returns the collected list itself, which later calls extend, so iterators into it must
        // not be kept across another call. Reading stops once no line has come for 10 ms; output
        // still on its way is found by the next call.
        return peer_out_;
    }
    bool peer_said(const std::string& line) {
        const auto& all = peer_lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    std::optional<test::ChildProcess> peer_;
    std::vector<std::string> peer_out_;
    int scenarios_ = 0;
};

// Wraps a record in the envelope the peer's script uses: via says how it is to be sent and record
// is the payload.
nlohmann::json record(nlohmann::json fields, const char* via) {
    return {{"via", via}, {"record", std::move(fields)}};
}

nlohmann::json one_of_each(const char* via) {
    using J = nlohmann::json;
    // Seven records numbered 1 to 7 without a hole. They make nine events, because the snapshot
    // has three rows: 1 + 3 depth events and one for each of the other five records. The rows mix
    // the array and the object form, and two of them leave out the exchange.
    return J::array({
        record({{"seq", 1},
                {"type", "depth"},
                {"symbol", symbol},
                {"position", 2},
                {"operation", 1},
                {"side", "ask"},
                {"price", 101.25},
                {"size", 300},
                {"exchange", "ARCA"}},
               via),
        record({{"seq", 2},
                {"type", "snapshot"},
                {"symbol", symbol},
                {"bids",
                 J::array({J::array({0, "bid", 101.0, 100, "NSDQ"}),
                           {{"position", 1}, {"side", "bid"}, {"price", 100.99}, {"size", 200}}})},
                {"asks", J::array({J::array({0, "ask", 101.02, 500})})}},
               via),
        record({{"seq", 3},
                {"type", "trade"},
                {"symbol", symbol},
                {"time", "09:30:01.123"},
                {"price", 101.01},
                {"size", 50},
                {"exchange", "D"}},
               via),
        record({{"seq", 4},
                {"type", "rt_volume"},
                {"symbol", symbol},
                {"total_volume", 123456},
                {"vwap", 100.75}},
               via),
        record({{"seq", 5},
                {"type", "contract_info"},
                {"symbol", symbol},
                {"long_name", "APPLE INC"},
                {"industry", "Technology"},
                {"category", "Computers"}},
               via),
        record({{"seq", 6},
                {"type", "depth_status"},
                {"symbol", symbol},
                {"message", "depth feed delayed"}},
               via),
        record({{"seq", 7},
                {"type", "luld"},
                {"symbol", symbol},
                {"limit_up", 111.1},
                {"limit_down", 90.9},
                {"indicator", nullptr}},
               via),
    });
}

class QuicPeerDeliveryTest : public QuicPeerTest,
                             public testing::WithParamInterface<const char*> {};

TEST_P(QuicPeerDeliveryTest, EveryRecordKindArrivesAsItsEvent) {
    const std::string url =
        start_peer({{"wait_for_luld", true}, {"records", one_of_each(GetParam())}});
    const Received got =
        run_client(url, options(), true, [&](ClientRun& run) -> asio::awaitable<void> {
            // 9 is the number of events in the script, which the comparisons below then expect
            // exactly. The short sleep gives an unwanted tenth event the chance to arrive and be
            // noticed.
            EXPECT_TRUE(co_await wait_until(run, [&] { return run.got.total() >= 9; }))
                << testing::PrintToString(peer_lines());
            co_await test::sleep_for(50ms);
        });
    // The control lines, byte for byte.
    EXPECT_TRUE(
        peer_said(std::string("line {\"action\":\"auth\",\"api_key\":\"") + api_key + "\"}"));
    EXPECT_TRUE(peer_said(R"(line {"action":"subscribe","symbol":"AAPL"})"));
    EXPECT_TRUE(peer_said(R"(line {"action":"subscribe_luld","symbol":"AAPL"})"));
    EXPECT_TRUE(logged(spdlog::level::info, subscribed_luld));

    using S = Side;
    using O = DepthOperation;
    // The single depth update comes first, followed by the snapshot's rows as inserts, bids before
    // asks. Rows without an exchange get an empty one.
    EXPECT_EQ(got.depth, (std::vector<DepthEvent>{{"ARCA", 101.25, 300, 2, S::Ask, O::Update},
                                                  {"NSDQ", 101.0, 100, 0, S::Bid, O::Insert},
                                                  {"", 100.99, 200, 1, S::Bid, O::Insert},
                                                  {"", 101.02, 500, 0, S::Ask, O::Insert}}));
    EXPECT_EQ(got.trade, (std::vector<TradeEvent>{{"09:30:01.123", 101.01, 50, "D"}}));
    EXPECT_EQ(got.volume, (std::vector<VolumeEvent>{{123456.0, 100.75}}));
    EXPECT_EQ(got.contract_info,
              (std::vector<ContractInfoEvent>{{"APPLE INC", "Technology", "Computers"}}));
    EXPECT_EQ(got.depth_status, (std::vector<DepthStatusEvent>{{"depth feed delayed"}}));
    // The record's indicator is null and must not make it undecodable; the event carries just the
    // two limits.
    EXPECT_EQ(got.luld, (std::vector<LuldBandEvent>{{111.1, 90.9}}));
    EXPECT_FALSE(logged_containing("seq gap"));
}

INSTANTIATE_TEST_SUITE_P(Via, QuicPeerDeliveryTest, testing::Values("datagram", "stream"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(QuicPeerTest, GapIsReportedOnceWithItsNumbers) {
    auto depth = [](int seq) {
        return record({{"seq", seq},
                       {"type", "depth"},
                       {"symbol", symbol},
                       {"position", 0},
                       {"operation", 0},
                       {"side", "bid"},
                       {"price", 10.0},
                       {"size", seq}},
                      "stream");
    };
    // 105 after 100 leaves 101 to 104 open, so 105 - 100 - 1 = 4 are reported. 103 and 104 then
    // arrive late: they are still delivered as events, but they must not cause a second report.
    // Starting at 100 must not be reported either.
    const std::string url = start_peer(
        {{"records", nlohmann::json::array({depth(100), depth(105), depth(103), depth(104)})}});
    run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, [&] { return run.got.depth.size() >= 4; }));
    });
    EXPECT_TRUE(
        logged(spdlog::level::warn, "L2 QUIC seq gap: 4 messages missed (last=100, got=105)"));
    const auto all = texts();
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [](const std::string& t) { return t.find("seq gap") != std::string::npos; }),
        1);
}

TEST_F(QuicPeerTest, QuotedOkDecidesTheReply) {
    for (const auto& [reply, ok] : {std::pair<std::string, bool>{"{\"status\":\"ok\"}\n", true},
                                    std::pair<std::string, bool>{"ok\n", false}}) {
        const std::string url = start_peer({{"auth_reply", reply}});
        // The log goes on through both passes, so subscriptions are counted as a difference.
        // Otherwise the success of the first pass would be charged to the second, which expects
        // none.
        const std::size_t before = count(subscribed);
        const std::string expected = ok ? subscribed : error_prefix + "QUIC auth failed: ok";
        run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, line_seen(expected)));
        });
        EXPECT_EQ(count(subscribed) - before, ok ? 1u : 0u) << reply;
    }
}

TEST_F(QuicPeerTest, StreamOf1000000BytesIsReadAndLongerIsDropped) {
    auto depth = [](int seq, int size) {
        return nlohmann::json{{"seq", seq},    {"type", "depth"}, {"symbol", symbol},
                              {"position", 0}, {"operation", 0},  {"side", "bid"},
                              {"price", 10.0}, {"size", size}};
    };
    // pad_to asks the peer to stretch the record to this many bytes. One sits exactly at the limit
    // and one a byte above it, with an ordinary record behind them to show that reading goes on.
    nlohmann::json longest{{"via", "stream"}, {"record", depth(1, 1)}, {"pad_to", 1'000'000}};
    nlohmann::json too_long{{"via", "stream"}, {"record", depth(2, 2)}, {"pad_to", 1'000'001}};
    const std::string url = start_peer(
        {{"records", nlohmann::json::array({longest, too_long, record(depth(3, 3), "stream")})}});
    const Received got =
        run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] { return run.got.depth.size() >= 2; }));
            co_await test::sleep_for(50ms);
        });
    // The size repeats the sequence number, so 1 and 3 show which records came through.
    ASSERT_EQ(got.depth.size(), 2u);
    EXPECT_EQ(got.depth[0].size, 1);
    EXPECT_EQ(got.depth[1].size, 3);
    EXPECT_TRUE(
        logged(spdlog::level::warn, "QUIC reliable stream payload too large: 1000001 bytes"));
    // The dropped record is never decoded, so its number 2 is missing as if it had been lost: 3 -
    // 1 - 1 = 1.
    EXPECT_TRUE(logged(spdlog::level::warn, "L2 QUIC seq gap: 1 messages missed (last=1, got=3)"));
}

TEST_F(QuicPeerTest, StopClosesWithCodeZeroAndReasonShutdown) {
    const std::string url = start_peer({{"records", one_of_each("datagram")}});
    run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, line_seen(subscribed)));
    });
    // The close travels to another process, which prints it on its own time, so the test polls for
    // the line after the client has already ended.
    EXPECT_TRUE(test::eventually([&] { return peer_said("closed app 0 shutdown"); }, 5s))
        << testing::PrintToString(peer_lines());
}

nlohmann::json depth_record(int seq) {
    // The size repeats the sequence number, so a received depth event shows which record it came
    // from; the event itself carries no number.
    return {{"seq", seq},     {"type", "depth"}, {"symbol", symbol}, {"position", 0},
            {"operation", 0}, {"side", "bid"},   {"price", 10.0},    {"size", seq}};
}

// A relay stream reset before its first byte takes its place in stream order and is skipped:
// the records after it, on streams and as datagrams, keep arriving.
TEST_F(QuicPeerTest, StreamResetBeforeItsFirstByteIsSkipped) {
    const std::string url =
        start_peer({{"datagrams_every_ms", 100},
                    {"records", nlohmann::json::array({{{"via", "reset"}},
                                                       {{"via", "pause"}, {"ms", 300}},
                                                       record(depth_record(1), "stream")})}});
    const Received got =
        run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] { return !run.got.depth.empty(); }))
                << testing::PrintToString(peer_lines());
            // The peer's periodic datagrams arrive as status events. Waiting for two more than at
            // this moment shows that they still flow after the reset stream and the record behind
            // it.
            const auto seen = run.got.depth_status.size();
            EXPECT_TRUE(
                co_await wait_until(run, [&] { return run.got.depth_status.size() >= seen + 2; }));
        });
    ASSERT_EQ(got.depth.size(), 1u);
    EXPECT_EQ(got.depth[0].size, 1);
    // One clean end at the stop means the reset stream did not cost the connection.
    EXPECT_EQ(count(clean_end), 1u);
}

// A relay that stalls the control exchange or one stream record, while its datagrams keep the
// connection from going idle, cannot hold a stopped client: the stop ends the connection at
// once with code 0 "shutdown".
TEST_F(QuicPeerTest, StopWinsWhileTheRelayStalls) {
    struct Case {
        const char* name;
        nlohmann::json scenario;
        std::string reached;                   // the line that shows the stall has begun
        std::vector<std::string> after_raise;  // the lines from the stop on
    };
    nlohmann::json stalled_stream = record(depth_record(1), "stream");
    // Set on the envelope, not in the record: it tells the peer to begin the stream and never
    // finish it.
    stalled_stream["stall"] = true;
    // The search for the reached line covers the log of the whole test, so each case needs a line
    // that no earlier case has logged. The first never gets as far as subscribing, which leaves
    // that line to the second.
    const std::vector<Case> cases{
        {"auth reply never comes",
         {{"stall_auth", true}, {"datagrams_every_ms", 100}},
         "L2 QUIC: connected to 127.0.0.1",
         {clean_end}},
        {"stream record never completes",
         {{"datagrams_every_ms", 100}, {"records", nlohmann::json::array({stalled_stream})}},
         subscribed,
         {std::string("L2 QUIC: shutdown signal for ") + symbol, clean_end}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = start_peer(c.scenario);
        std::size_t lines_before = 0;
        Clock::time_point raised{};
        run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] {
                for (const auto& t : texts()) {
                    if (t.starts_with(c.reached)) return true;
                }
                return false;
            }));
            // Datagrams keep coming meanwhile.
            co_await test::sleep_for(500ms);
            // Same pattern as in QuicShutdownTest: remember the length of the log as the last
            // step, then compare all that follows with the expected lines.
            lines_before = texts().size();
            raised = Clock::now();
        });
        EXPECT_LT(client_end_ - raised, 5s);
        const auto all = texts();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                           all.end()),
                  c.after_raise);
        EXPECT_TRUE(test::eventually([&] { return peer_said("closed app 0 shutdown"); }, 5s))
            << testing::PrintToString(peer_lines());
    }
}

// The relay's "feed ended" close stops the client with the relay's reason; any other code
// is a lost connection and tried again.
TEST_F(QuicPeerTest, FeedEndedCloseStopsWithItsReason) {
    struct Case {
        std::uint64_t code;
        const char* reason;
        LinkState state;
        std::string error;
    };
    // The second case differs by one in the code, so only the exact value ends the feed. It also
    // shows how the reason is presented: alone when the feed has ended, behind "closed by the
    // relay: " otherwise.
    const std::vector<Case> cases{
        {kQuicFeedEndedCode, "Replay ended", LinkState::stopped, "Replay ended"},
        {kQuicFeedEndedCode + 1, "Going away", LinkState::retrying,
         "closed by the relay: Going away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string url = start_peer(
            {{"records", nlohmann::json::array(
                             {record(depth_record(1), "stream"),
                              {{"via", "close"}, {"code", c.code}, {"reason", c.reason}}})}});
        // Earlier cases have already logged subscriptions. The retry case therefore waits for two
        // more than this count: its own first connection and the one after the close.
        const std::size_t subscribed_before = count(subscribed);
        run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] {
                const auto l = run.health->link();
                return l.state == c.state && l.error == c.error;
            })) << show(run.links);
            if (c.state == LinkState::stopped) {
                EXPECT_TRUE(co_await wait_until(
                    run, [&] { return run.client_done; }, 5s));
                // Well past the reconnect pause: nothing tries again.
                co_await test::sleep_for(500ms);
            } else {
                EXPECT_TRUE(co_await wait_until(run, line_seen(subscribed, subscribed_before + 2)));
            }
        });
        // The peer is started anew for each case and its output cleared, so these auth lines
        // belong to this case alone. One means a single connection, two or more mean the client
        // came back.
        const auto& all = peer_lines();
        const auto auths = std::count_if(all.begin(), all.end(), [](const std::string& l) {
            return l.starts_with("line {\"action\":\"auth\"");
        });
        if (c.state == LinkState::stopped) {
            EXPECT_EQ(auths, 1);
            EXPECT_EQ(links_.back(), (LinkStatus{LinkState::stopped, 1, c.error, false}))
                << show(links_);
            EXPECT_TRUE(logged(
                spdlog::level::info,
                std::string("L2 QUIC: the relay ended the feed for ") + symbol + ": Replay ended"));
            // Covers the log of the whole test, so it relies on the stopping case running first;
            // the lost connection of the next case could log such a line.
            EXPECT_FALSE(logged_containing("QUIC datagram read error"));
        } else {
            EXPECT_GE(auths, 2);
        }
    }
}

// A datagram that passes a record still on its stream leaves a hole that the stream record
// fills within the grace: no gap. A number that never comes counts once its grace is over,
// even when nothing arrives after it.
TEST_F(QuicPeerTest, OnlyNumbersThatNeverComeCountAsGaps) {
    // The client should see 1, 3, then 2 on its stream, then 5. The hole at 2 is filled after 300
    // ms and must not count; the hole at 4 is never filled and must count once.
    const std::string url =
        start_peer({{"records", nlohmann::json::array({record(depth_record(1), "datagram"),
                                                       record(depth_record(3), "datagram"),
                                                       {{"via", "pause"}, {"ms", 300}},
                                                       record(depth_record(2), "stream"),
                                                       {{"via", "pause"}, {"ms", 100}},
                                                       record(depth_record(5), "datagram")})}});
    std::uint64_t gaps_at_arrival = 0;
    const Received got =
        run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await wait_until(run, [&] { return run.got.depth.size() >= 4; }))
                << testing::PrintToString(peer_lines());
            // Read as soon as the fourth event is in, when 4 has only just been found missing. The
            // wait after it then shows the count rising although nothing more arrives.
            gaps_at_arrival = run.health->counts().gaps;
            EXPECT_TRUE(co_await wait_until(
                run, [&] { return run.health->counts().gaps > 0; }, 5s));
            // Time for a wrong second count to appear before the totals are compared.
            co_await test::sleep_for(200ms);
        });
    ASSERT_EQ(got.depth.size(), 4u);
    EXPECT_EQ(got.depth[2].size, 2);  // the stream record did come after the datagram
    EXPECT_EQ(health_->counts().gaps, 1u);
    EXPECT_EQ(health_->counts().records, 4u);
    // Within its grace the missing 4 was not counted yet.
    EXPECT_EQ(gaps_at_arrival, 0u);
}

// The refusal comes from the peer here: it speaks another protocol and ends the handshake with a
// TLS alert. The client must report that as a connection error without having logged a connection
// or a subscription.
TEST_F(QuicPeerTest, OtherProtocolIsRefused) {
    const std::string url = start_peer({{"alpn", "h3"}});
    run_client(url, options(), false, [&](ClientRun& run) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await wait_until(run, [&] { return logged_containing(error_prefix); }));
    });
    EXPECT_EQ(count(subscribed), 0u);
    EXPECT_FALSE(logged_containing("L2 QUIC: connected to"));
    EXPECT_TRUE(logged_containing(error_prefix + "closed by peer: TLS alert"))
        << testing::PrintToString(texts());
}

}  // namespace
}  // namespace tessel
