// The WebSocket relay client against real servers on loopback: the market simulator (our
// relay for demos and tests, ws:// and wss:// with its own CA), a scripted relay on the `ws`
// npm package, and bare TCP listeners for the connect phase.

#include "tessel/relay/ws_client.hpp"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "feed.hpp"
#include "relay_test_support.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/task.hpp"
#include "tessel/relay/feed_end.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tls_certs.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace tessel;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tessel::test::ChildProcess;
using tessel::test::eventually;
using Level = spdlog::level::level_enum;

namespace {

// Every test uses this key; no captured log line may ever contain it.
const std::string api_key = "k3y-S3CRET-7f1d";

// The product's options with a short pause between attempts and this receive bound.
WsClientOptions pausing(std::chrono::milliseconds reconnect_delay,
                        std::chrono::milliseconds receive_bound = 60s) {
    WsClientOptions o;
    // The options not set here keep the client's defaults, such as handshake_timeout and
    // ping_interval, which some tests change on their own copy.
    o.reconnect_delay = reconnect_delay;
    o.receive_bound = receive_bound;
    return o;
}

// The client's disconnect line reads "reconnecting in 5s..." even with this 100 ms pause, so the
// tests match that text literally and must not derive a delay from it.
const WsClientOptions fast = pausing(100ms);

// Makes a fresh directory with a unique name. The caller owns it and has to remove it, since
// nothing here does.
std::filesystem::path make_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ws-client-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and after the call it holds the real path that is returned.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Polls the channel from the test thread until a value comes or the time is up. The polling stops
// at the first value, so no second one is taken and lost. On a timeout the result is empty, which
// never equals an expected event, so a comparison fails without reading a missing value.
template <class T>
std::optional<T> next_event(Receiver<T>& rx, std::chrono::milliseconds timeout = 10s) {
    std::optional<T> v;
    eventually([&] { return (v = rx.try_recv()).has_value(); }, timeout);
    return v;
}

// One client task as the product runs it: a Task (its own strand) on a two-thread runtime; the
// test thread watches its channels, its FeedHealth and the log.
class ClientRun {
  public:
    // Members are built in the order of their declaration, not of this list: the runtime first,
    // then the signal, channels and health, and the client last, which takes a watch on the
    // signal, the senders and the shared health. Only the senders are moved out of channels_; the
    // receivers stay behind for the test. A FeedHealth supplied in the options is used in place of
    // a new one.
    ClientRun(std::string symbol, std::string url, bool luld, WsClientOptions options = fast)
        : signal_(std::in_place, io_.get_executor()),
          channels_(make_market_channels(io_.get_executor())),
          health_(options.health ? options.health
                                 : std::make_shared<FeedHealth>(io_.get_executor())),
          client_(std::in_place, std::move(symbol), std::move(url), luld, signal_->watch(),
                  std::move(channels_.senders), with_health(std::move(options), health_)) {}
    // Stops the run in the order its parts depend on each other: raise the signal, wait for the
    // task, wait for the link watcher, then stop the runtime and join its threads. The signal may
    // already be gone after close_signal(), and the task is missing when start() was never called,
    // so both are checked first.
    ~ClientRun() {
        if (signal_) signal_->raise();
        if (task_) eventually([&] { return task_->finished(); }, 10s);
        // The watcher holds the FeedHealth whose wake-up holds the watcher's wait.
        if (watching_) eventually([&] { return watched_.load(); }, 10s);
        // Releasing the guard lets run() return when no work is left, and stop() makes it return
        // even if a wait above timed out. The threads must be joined here, as destroying a
        // joinable std::thread terminates the program.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // From now on every change of the link is kept for links(), until the signal is raised.
    ClientRun& watch_links() {
        // Tells the destructor that a watcher exists and has to be waited for. Tests call this
        // before start(), so the watcher is already queued when the runtime threads begin and sees
        // the link from the first attempt on.
        watching_ = true;
        // The lambda captures nothing and gets all it needs as parameters, because the closure is
        // gone once this call returns while parameters live on in the coroutine's frame. The mutex
        // and the vector are passed by reference to members, so the watcher must end before this
        // object does. Its completion handler sets watched_, also when it ended by an exception.
        asio::co_spawn(
            io_.get_executor(),
            [](std::shared_ptr<FeedHealth> h, ShutdownWatch stop, std::mutex& m,
               std::vector<LinkStatus>& out) -> asio::awaitable<void> {
                {
                    // The state found on entry is stored first, as the loop below adds an entry
                    // only after a change. The extra block releases the lock before the first
                    // co_await: a coroutine may resume on the other runtime thread, and a
                    // std::mutex must be unlocked by the thread that locked it.
                    std::lock_guard lock(m);
                    out.push_back(h->link());
                }
                for (;;) {
                    // Waits for whichever comes first and cancels the other wait. Index 0 is a
                    // change of the link, index 1 the end of the signal, after which no further
                    // state is recorded.
                    const auto which = co_await (h->link_changed() || stop.wait_raised());
                    if (which.index() == 1) co_return;
                    // This lock is taken after the wait and ends with the loop body, so it is
                    // never held across the next co_await.
                    std::lock_guard lock(m);
                    out.push_back(h->link());
                }
            }(health_, signal_->watch(), links_mutex_, links_),
            [this](std::exception_ptr) { watched_ = true; });
        return *this;
    }
    // Returns a copy made under the lock, so a test can walk through it while the watcher goes on
    // appending.
    std::vector<LinkStatus> links() const {
        std::lock_guard lock(links_mutex_);
        return links_;
    }
    // Waits until the link has been in this state (with this attempt) since watch_links().
    bool reaches(LinkState state, std::uint32_t attempt, std::chrono::milliseconds t = 10s) const {
        // Searches the whole history rather than the current state. A retrying state may last only
        // 100 ms and be over before a poll sees it, yet it still counts here. Without
        // watch_links() the history stays empty and this waits out its full time.
        return eventually(
            [&] {
                for (const auto& l : links()) {
                    if (l.state == state && l.attempt == attempt) return true;
                }
                return false;
            },
            t);
    }

    // Queues the client's coroutine first and starts the two runtime threads last. The client
    // object is destroyed in between, before any thread runs the coroutine, so run() must have
    // taken over what it needs by then. Call this once per run.
    ClientRun& start() {
        task_.emplace(Task::spawn(io_.get_executor(), std::move(*client_).run()));
        client_.reset();
        for (int k = 0; k < 2; ++k) threads_.emplace_back([this] { io_.run(); });
        return *this;
    }
    // Needs the signal to be still there, so it must not be called after close_signal(). It may
    // come before start(); the task then finds the signal already raised.
    void raise() { signal_->raise(); }
    // The owner of the signal goes away without raising it.
    void close_signal() { signal_.reset(); }
    // False as long as start() has not been called, so waiting for the end of a run that never
    // began times out instead of succeeding.
    bool finished() const { return task_ && task_->finished(); }
    bool ends_within(std::chrono::milliseconds t) const {
        return eventually([&] { return finished(); }, t);
    }
    // Handed out by reference so that a test can also reset a single receiver and play a consumer
    // that has gone away.
    MarketEventReceivers& rx() { return channels_.receivers; }
    FeedHealth& health() { return *health_; }
    // True when the runtime runs dry by itself after the task has ended: nothing that the
    // connection started is left behind.
    bool runs_dry_within(std::chrono::milliseconds t) {
        // Without the guard, run() returns once no handler or timer is pending, and the io_context
        // then counts as stopped. A forgotten timer or read keeps it busy, so the wait fails. Call
        // this after the task has ended, or the task itself is the pending work.
        work_.reset();
        return eventually([&] { return io_.stopped(); }, t);
    }

  private:
    // Puts the shared FeedHealth into the options, so that the client writes to the same object
    // that health() and the link watcher read.
    static WsClientOptions with_health(WsClientOptions o, std::shared_ptr<FeedHealth> h) {
        o.health = std::move(h);
        return o;
    }

    // Declared first and therefore destroyed last: the signal, channels, health and task below are
    // all tied to this runtime's executor.
    asio::io_context io_;
    // Keeps the runtime threads inside run() while nothing is pending. It is optional so that it
    // can be released before the object's end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    // Optional so that a test can destroy the signal without raising it, as an owner that goes
    // away would.
    std::optional<ShutdownSignal> signal_;
    MarketChannels channels_;
    std::shared_ptr<FeedHealth> health_;
    mutable std::mutex links_mutex_;
    bool watching_ = false;
    // Written on a runtime thread and polled by the destructor on the test thread, hence atomic.
    // watching_ is used by the test thread alone and needs no such care.
    std::atomic<bool> watched_{false};
    std::vector<LinkStatus> links_;
    std::optional<WsRelayClient> client_;
    std::optional<Task> task_;
    std::vector<std::thread> threads_;
};

// The scripted relay on the `ws` package (tests/relay/ws-peer/peer.mjs).
class WsPeer {
  public:
    // With `tls`, the peer serves wss:// with that certificate (for 127.0.0.1).
    explicit WsPeer(const market_sim::CertFiles* tls = nullptr)
        : proc_(command(tls)), tls_(tls != nullptr) {
        // The peer chooses its port and reports it in its first event. When the event does not
        // come within the default 10 s, next() throws and the test fails here rather than at a
        // later connect.
        port_ = next("listening").at("port").get<int>();
    }

    // The address without the key, which is also the form the client's log lines are expected to
    // show. url() is the same address with the key appended.
    std::string remote(std::string_view path = "/api/ws/l2") const {
        return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path);
    }
    std::string url() const { return relay_url_with_key(remote(), api_key); }

    // One command is one line of JSON on the peer's standard input. dump() without an indent
    // escapes line breaks inside strings, so a command cannot spill over into a second line.
    void command(const json& c) { proc_.write_line(c.dump()); }
    void record(const json& r) { command({{"cmd", "record"}, {"record", r}}); }
    void text(std::string_view t) { command({{"cmd", "text"}, {"data", t}}); }

    // The next event of this kind not returned before, waiting for it when needed.
    json next(const std::string& kind, std::chrono::milliseconds timeout = 10s) {
        // One deadline covers the whole call, so a stream of events of other kinds cannot extend
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Each kind has its own position in the common event list. With the events connection,
            // text, connection, a first next("text") skips index 0 and returns index 1;
            // next("connection") then still returns index 0, and after that index 2. Waiting for
            // one kind therefore never loses another.
            auto& at = cursor_[kind];
            for (; at < events_.size(); ++at) {
                if (events_[at].at("event") == kind) return events_[at++];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("no '" + kind + "' event from the peer");
            // Stores the event whatever its kind and lets the loop above look at it. If no line
            // came in time, the next round finds no time left and throws.
            if (auto line = proc_.read_line(left)) events_.push_back(json::parse(*line));
        }
    }

    // Every event of this kind that has come in within `settle` from now.
    std::vector<json> all(const std::string& kind, std::chrono::milliseconds settle = 0ms) {
        // With the default settle of 0 ms nothing new is read, and the answer comes from the
        // events that earlier calls have stored.
        const auto deadline = std::chrono::steady_clock::now() + settle;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (auto line = proc_.read_line(left)) events_.push_back(json::parse(*line));
        }
        // The positions used by next() play no part here: events it has already returned are
        // counted again, and none is used up. A count from all() is thus the total since the peer
        // started.
        std::vector<json> out;
        for (const auto& e : events_) {
            if (e.at("event") == kind) out.push_back(e);
        }
        return out;
    }

    // Waits for the client's connection and its subscribe message.
    void await_subscribed() {
        // Takes one connection and the next text not yet taken, assuming that this text is the
        // subscribe message. Call it once per connection and take other texts, such as pongs,
        // beforehand. With LULD the second subscribe message stays in the list for a later
        // next("text").
        next("connection");
        next("text");
    }

  private:
    static std::vector<std::string> command(const market_sim::CertFiles* tls) {
        // Checks for the installed package up front, so a missing npm step gives its remedy
        // instead of a child process that dies without its listening event.
        if (!std::filesystem::exists(std::string(WS_PEER_DIR) + "/node_modules/ws")) {
            throw std::runtime_error(
                std::string("the ws peer is not installed: run `npm ci --prefix ") + WS_PEER_DIR +
                "`");
        }
        std::vector<std::string> argv{"node", std::string(WS_PEER_DIR) + "/peer.mjs"};
        if (tls) argv.insert(argv.end(), {"--tls", tls->cert.string(), tls->key.string()});
        return argv;
    }

    ChildProcess proc_;
    bool tls_ = false;
    int port_ = 0;
    // Everything the peer has reported, in order of arrival. It only grows, which keeps the
    // positions in cursor_ valid.
    std::vector<json> events_;
    std::map<std::string, std::size_t> cursor_;
};

// The market simulator as a child process, every listener on a free port.
class Sim {
  public:
    // Port 0 lets the system pick free ports, so several simulators can run side by side. The
    // extra arguments are appended after the standard ones, and the directory receives this
    // simulator's own certificates.
    explicit Sim(std::vector<std::string> extra = {}) : dir_(make_temp_dir()) {
        std::vector<std::string> argv = {MARKET_SIM_PATH, "--ws-port",  "0",
                                         "--wss-port",    "0",          "--api-key",
                                         api_key,         "--cert-dir", dir_.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<ChildProcess>(argv);
        // The simulator prints its ready line once its ports are known. Reading it both waits for
        // the start and yields the addresses.
        const auto line = proc_->read_line(20s);
        if (!line) throw std::runtime_error("market-sim did not get ready");
        char ca[4096] = {};
        // The QUIC port is parsed but not stored, and %*d does not count towards the result, so
        // three conversions mean success. The width 4095 leaves room for the terminating zero in
        // the 4096-byte buffer. %s stops at white space, so the path must not contain any.
        if (std::sscanf(line->c_str(), "market-sim ready ws=%d wss=%d quic=%*d ca=%4095s", &ws_,
                        &wss_, ca) != 3) {
            throw std::runtime_error("unexpected ready line: " + *line);
        }
        ca_ = ca;
    }
    ~Sim() {
        // The child is ended before its certificate directory is removed. A failed removal is
        // ignored, since a destructor should not throw.
        proc_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string ws_remote(std::string_view host = "127.0.0.1") const {
        return fmt::format("ws://{}:{}/api/ws/l2", host, ws_);
    }
    // The default host is a name here and an address in ws_remote(), because over TLS the host in
    // the URL is also checked against the certificate.
    std::string wss_remote(std::string_view host = "localhost") const {
        return fmt::format("wss://{}:{}/api/ws/l2", host, wss_);
    }
    const std::string& ca() const { return ca_; }
    bool running() { return proc_->running(); }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> proc_;
    int ws_ = 0;
    int wss_ = 0;
    std::string ca_;
};

// Captures what the client logs during a test. The capture hangs on the logging set-up shared by
// the whole process, so it is attached and detached around each test, and the client's logger runs
// at debug level because several tests read debug lines.
class WsClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tessel::log::sink_for_tests()->add_sink(capture_);
        tessel::log::get(tessel::log::ws_client)->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        // Runs after the test body's own objects are gone, so the key check below also covers the
        // lines written while a client was shutting down.
        tessel::log::get(tessel::log::ws_client)->set_level(spdlog::level::info);
        tessel::log::sink_for_tests()->remove_sink(capture_);
        expect_no_key();
    }

    // Starts a new capture for the next row of a table.
    void restart_capture() {
        // The old lines are checked before they are dropped, or a key in an earlier row would go
        // unnoticed. A client that is still running writes into the new capture from here on, so a
        // row that counts lines should end its run first.
        expect_no_key();
        tessel::log::sink_for_tests()->remove_sink(capture_);
        capture_ = std::make_shared<test::CaptureSink>();
        tessel::log::sink_for_tests()->add_sink(capture_);
    }

    void expect_no_key() const {
        for (const auto& l : capture_->lines()) {
            EXPECT_EQ(l.text.find(api_key), std::string::npos) << "key in a log line: " << l.text;
        }
    }

    // Waits, because the client writes its line on a runtime thread and the peer may report an
    // event before that line is there.
    bool logged(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return capture_->count(text) > 0; }, timeout);
    }
    std::vector<std::string> texts(Level level, std::string_view prefix = {}) const {
        return capture_->texts(level, prefix);
    }

    std::shared_ptr<test::CaptureSink> capture_ = std::make_shared<test::CaptureSink>();
};

// --- URL helpers -------------------------------------------------------------------------

TEST(RelayUrl, KeyIsAppendedWithTheRightSeparatorAndLeftOutOfLogs) {
    struct Case {
        std::string remote;
        std::string key;
        std::string url;
        std::string redacted;
    };
    const std::vector<Case> cases = {
        {"wss://relay.example/api/ws/l2", "K", "wss://relay.example/api/ws/l2?api_key=K",
         "wss://relay.example/api/ws/l2"},
        {"wss://relay.example/api/ws/l2?x=1", "K", "wss://relay.example/api/ws/l2?x=1&api_key=K",
         "wss://relay.example/api/ws/l2?x=1"},
        // A question mark anywhere counts, and the key goes in exactly as stored.
        {"ws://h/p?", "a b&c=d", "ws://h/p?&api_key=a b&c=d", "ws://h/p?"},
        {"ws://h:81", "%41", "ws://h:81?api_key=%41", "ws://h:81"},
    };
    // Each row goes both ways: the key is added, then redaction has to give back the address as it
    // was, including a lone trailing question mark.
    for (const auto& c : cases) {
        const auto url = relay_url_with_key(c.remote, c.key);
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(redact_api_key(url), c.redacted) << url;
    }
    // Only a parameter whose whole name is api_key is cut. The my_api_key in front of it stays,
    // although it contains the same letters.
    EXPECT_EQ(redact_api_key("ws://h/p?my_api_key=1&api_key=K"), "ws://h/p?my_api_key=1");
    // Everything from the key to the end is cut, x=1 included. As the key goes in unescaped and
    // may itself contain an ampersand, its end cannot be told from the next parameter.
    EXPECT_EQ(redact_api_key("ws://h/p?api_key=K&x=1"), "ws://h/p");
    EXPECT_EQ(redact_api_key("ws://h/p"), "ws://h/p");
}

// --- against the `ws` peer ---------------------------------------------------------------

TEST_F(WsClientTest, SubscribesWithExactlyTheseMessages) {
    struct Case {
        std::string symbol;
        bool luld;
        std::vector<std::string> sent;
        std::string connected;
    };
    // The last row has a quote and a backslash in the symbol: they must be escaped in the JSON
    // message but appear as they are in the log line.
    const std::vector<Case> cases = {
        {"AAPL",
         false,
         {R"({"action":"subscribe","symbol":"AAPL"})"},
         "L2 WS connected, subscribed to AAPL"},
        {"AAPL",
         true,
         {R"({"action":"subscribe","symbol":"AAPL"})",
          R"({"action":"subscribe_luld","symbol":"AAPL"})"},
         "L2 WS connected, subscribed to AAPL (with LULD)"},
        {"B\"R\\K",
         false,
         {R"({"action":"subscribe","symbol":"B\"R\\K"})"},
         "L2 WS connected, subscribed to B\"R\\K"},
    };
    for (const auto& c : cases) {
        WsPeer peer;
        ClientRun run(c.symbol, peer.url(), c.luld);
        run.start();
        const auto conn = peer.next("connection");
        EXPECT_EQ(conn.at("url"), "/api/ws/l2?api_key=" + api_key);
        for (const auto& want : c.sent) EXPECT_EQ(peer.next("text").at("data"), want);
        EXPECT_TRUE(logged(c.connected));
        // all() counts the messages already taken above as well, so the total must equal the
        // expected number. The 200 ms give a surplus message time to show up.
        EXPECT_EQ(peer.all("text", 200ms).size(), c.sent.size()) << c.symbol << " " << c.luld;
    }
}

TEST_F(WsClientTest, RecordsOfEveryKindArriveAsTheirEvents) {
    WsPeer peer;
    ClientRun run("AAPL", peer.url(), true);
    run.start();
    peer.await_subscribed();
    const json base = {{"symbol", "AAPL"}};
    // Adds the symbol to each record, so the records below list only the fields that differ.
    auto rec = [&](json fields) {
        fields.update(base);
        peer.record(fields);
    };
    rec({{"seq", 1},
         {"type", "depth"},
         {"position", 3},
         {"operation", 1},
         {"side", "bid"},
         {"price", 187.25},
         {"size", 300},
         {"exchange", "NSDQ"}});
    rec({{"seq", 2},
         {"type", "trade"},
         {"time", "14:31:07"},
         {"price", 187.3},
         {"size", 100},
         {"exchange", "ARCA"}});
    rec({{"seq", 3}, {"type", "rt_volume"}, {"total_volume", 51234567}, {"vwap", 186.9831}});
    rec({{"seq", 4},
         {"type", "contract_info"},
         {"long_name", "APPLE INC"},
         {"industry", "Technology"},
         {"category", "Computers"}});
    // The levels of a snapshot may come as maps or as arrays. The first ask has four elements and
    // no exchange, which must arrive as an empty exchange; the second has a fifth element that
    // names one.
    rec({{"seq", 5},
         {"type", "snapshot"},
         {"bids", json::array({{{"position", 0},
                                {"side", "bid"},
                                {"price", 187.24},
                                {"size", 500},
                                {"exchange", "NSDQ"}}})},
         {"asks", json::array({json::array({0, "ask", 187.26, 200}),
                               json::array({1, "ask", 187.27, 100, "EDGX"})})}});
    rec({{"seq", 6}, {"type", "depth_status"}, {"message", "Depth feed recovered"}});
    rec({{"seq", 7},
         {"type", "luld"},
         {"limit_up", 196.61},
         {"limit_down", 177.89},
         {"indicator", nullptr}});
    // Covers three tolerances at once: an integer price where others have a fraction, no exchange,
    // and an extra field that the expected event does not show.
    rec({{"seq", 8},
         {"type", "depth"},
         {"position", 0},
         {"operation", 2},
         {"side", "ask"},
         {"price", 5},
         {"size", 0},
         {"ts_ns", 1}});

    auto& rx = run.rx();
    // All depth changes share one channel, so this is also the order of delivery: record 1, then
    // the snapshot of record 5 with its bids before its asks, each as an Insert, then record 8 as
    // a Delete.
    const std::vector<DepthEvent> depth = {
        {"NSDQ", 187.25, 300, 3, Side::Bid, DepthOperation::Update},
        {"NSDQ", 187.24, 500, 0, Side::Bid, DepthOperation::Insert},
        {"", 187.26, 200, 0, Side::Ask, DepthOperation::Insert},
        {"EDGX", 187.27, 100, 1, Side::Ask, DepthOperation::Insert},
        {"", 5.0, 0, 0, Side::Ask, DepthOperation::Delete},
    };
    for (const auto& want : depth) EXPECT_EQ(next_event(rx.depth), want);
    EXPECT_EQ(next_event(rx.trade), (TradeEvent{"14:31:07", 187.3, 100, "ARCA"}));
    EXPECT_EQ(next_event(rx.volume), (VolumeEvent{51234567.0, 186.9831}));
    EXPECT_EQ(next_event(rx.contract_info),
              (ContractInfoEvent{"APPLE INC", "Technology", "Computers"}));
    EXPECT_EQ(next_event(rx.depth_status), (DepthStatusEvent{"Depth feed recovered"}));
    EXPECT_EQ(next_event(rx.luld), (LuldBandEvent{196.61, 177.89}));
    // The sequence numbers run from 1 to 8 without a hole, so not even a gap warning may appear.
    EXPECT_TRUE(texts(Level::warn).empty());
    EXPECT_TRUE(texts(Level::debug, "Failed to decode").empty());
}

// Feeds sequence numbers that jump forwards and backwards with two undecodable payloads in
// between, then compares the warnings with the counters in FeedHealth.
TEST_F(WsClientTest, GapsAreReportedAndUndecodableRecordsSkipped) {
    WsPeer peer;
    ClientRun run("X", peer.url(), false);
    run.start();
    peer.await_subscribed();
    auto depth = [&](std::uint64_t seq) {
        peer.record({{"seq", seq},
                     {"type", "depth"},
                     {"symbol", "X"},
                     {"position", 0},
                     {"operation", 0},
                     {"side", "bid"},
                     {"price", 1.5},
                     {"size", 10}});
    };
    // After a record that fails to decode, the last sequence number is still 9.
    for (std::uint64_t seq : {100, 105, 106, 100, 7, 9}) depth(seq);
    peer.command({{"cmd", "binary"}, {"hex", "920102"}});  // an array, not a map
    peer.command({{"cmd", "binary"}, {"hex", "81a3736571cb3ff8000000000000"}});  // seq 1.5
    depth(11);
    // Six records before the undecodable ones and one after. Once the seventh has arrived, all
    // earlier messages have been handled, so the log and the counters can be read without further
    // waiting.
    for (int k = 0; k < 7; ++k) ASSERT_TRUE(next_event(run.rx().depth)) << k;

    // A step forward reports the numbers in between: from 100 to 105 that is 105 - 100 - 1 = 4. A
    // step back, 106 to 100 or 100 to 7, reports nothing but still becomes the new last number,
    // which is why the second line says last=7.
    EXPECT_EQ(texts(Level::warn),
              (std::vector<std::string>{"L2 seq gap: 4 messages missed (last=100, got=105)",
                                        "L2 seq gap: 1 messages missed (last=7, got=9)",
                                        "L2 seq gap: 1 messages missed (last=9, got=11)"}));
    EXPECT_EQ(texts(Level::debug, "Failed to decode msgpack L2 message: ").size(), 2u);
    EXPECT_FALSE(run.finished());
    const auto counts = run.health().counts();
    EXPECT_EQ(counts.records, 7u);
    EXPECT_EQ(counts.decode_failures, 2u);
    EXPECT_TRUE(counts.last_record.has_value());
}

// The sink gets each binary payload whether or not it decodes, an empty one included, while text
// messages stay out of it.
TEST_F(WsClientTest, RawPayloadSinkSeesEveryBinaryMessageUndecodedAndInOrder) {
    WsPeer peer;
    // The sink runs on a runtime thread while the test thread reads the list. Both objects are
    // declared before the run, so they are still there when its last message comes in.
    std::mutex m;
    std::vector<std::pair<std::string, PayloadDelivery>> seen;
    auto opts = fast;
    opts.raw_payload_sink = [&](std::string_view payload, PayloadDelivery how) {
        std::lock_guard lock(m);
        // The payload is copied, since a string_view owns no bytes and the test reads them long
        // after the call.
        seen.emplace_back(std::string(payload), how);
    };
    ClientRun run("X", peer.url(), false, opts);
    run.start();
    peer.await_subscribed();
    // Undecodable payloads are kept too; text messages are not payloads.
    const std::vector<std::string> hex = {"920102", "81a3736571cb3ff8000000000000", "", "c1"};
    for (const auto& h : hex) peer.command({{"cmd", "binary"}, {"hex", h}});
    peer.text(R"({"type":"Status"})");
    peer.command({{"cmd", "binary"}, {"hex", "81a3736571cb3ff8000000000000"}});
    // Four payloads from the list and the repeated one make five. The text message was sent before
    // the last payload, so had it reached the sink, it would stand in the list ahead of it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return seen.size() == 5;
    }));
    // The lengths are given because the payloads contain zero bytes, at which a plain string
    // literal would end. The long one has 14 bytes: two, the three letters, three more and six
    // zeros.
    const std::vector<std::pair<std::string, PayloadDelivery>> want = {
        {std::string("\x92\x01\x02", 3), PayloadDelivery::ws_binary},
        {std::string("\x81\xa3seq\xcb\x3f\xf8\0\0\0\0\0\0", 14), PayloadDelivery::ws_binary},
        {std::string(), PayloadDelivery::ws_binary},
        {std::string("\xc1", 1), PayloadDelivery::ws_binary},
        {std::string("\x81\xa3seq\xcb\x3f\xf8\0\0\0\0\0\0", 14), PayloadDelivery::ws_binary},
    };
    // Declared after the run and so released before it is destroyed; the sink could otherwise be
    // blocked while the destructor waits for the task.
    std::lock_guard lock(m);
    EXPECT_EQ(seen, want);
}

TEST_F(WsClientTest, AnswersPingsAndLogsOtherTextMessages) {
    WsPeer peer;
    ClientRun run("X", peer.url(), false);
    run.start();
    peer.await_subscribed();
    for (const char* t :
         {"ping", R"({"type":"ping"})", R"({"type":"Status","state":"ok"})",
          R"({"type":"Ping","t":1})", "[1,2]", R"({"type":7})", R"({"kind":"Ping"})"}) {
        peer.text(t);
    }
    // A ping frame of the protocol, unlike the JSON Ping above: it has to come back as a pong
    // frame with the same data, while the JSON one is answered by a text message.
    peer.command({{"cmd", "ping"}, {"data", "hb-1"}});
    EXPECT_EQ(peer.next("pong").at("data"), "hb-1");
    EXPECT_EQ(peer.next("text").at("data"), R"({"action":"pong"})");
    // Messages are handled in order: once this second Ping is answered, all of the above were.
    peer.text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.next("text").at("data"), R"({"action":"pong"})");
    EXPECT_EQ(peer.all("text", 200ms).size(), 3u);  // the subscribe and two answers

    // The type is compared with its case, so "ping" in lower case is unknown and gets no answer.
    // The same goes for JSON that is no object, a type that is no string, and a missing type. The
    // bare word ping, which is not JSON, leaves no such line.
    EXPECT_EQ(texts(Level::debug, "L2 WS unknown text message: "),
              (std::vector<std::string>{R"(L2 WS unknown text message: {"type":"ping"})",
                                        "L2 WS unknown text message: [1,2]",
                                        R"(L2 WS unknown text message: {"type":7})",
                                        R"(L2 WS unknown text message: {"kind":"Ping"})"}));
    EXPECT_EQ(
        texts(Level::debug, "L2 WS status message: "),
        (std::vector<std::string>{R"(L2 WS status message: {"type":"Status","state":"ok"})"}));
}

// For each of the three kinds that the task cannot do without, drops the receiver and sends one
// more record of that kind. The task must end and must not connect again.
TEST_F(WsClientTest, GoneDepthTradeOrVolumeReceiverEndsTheTaskWithoutReconnect) {
    struct Case {
        std::string kind;
        json record;
        std::function<void(MarketEventReceivers&)> drop;
    };
    const std::vector<Case> cases = {
        {"depth",
         {{"type", "depth"},
          {"position", 0},
          {"operation", 0},
          {"side", "bid"},
          {"price", 1.0},
          {"size", 1}},
         [](MarketEventReceivers& rx) { rx.depth.reset(); }},
        {"trade",
         {{"type", "trade"}, {"time", "09:30:00"}, {"price", 1.0}, {"size", 1}},
         [](MarketEventReceivers& rx) { rx.trade.reset(); }},
        {"rt_volume",
         {{"type", "rt_volume"}, {"total_volume", 1}, {"vwap", 1.0}},
         [](MarketEventReceivers& rx) { rx.volume.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        WsPeer peer;
        ClientRun run("X", peer.url(), false);
        run.start();
        peer.await_subscribed();
        // Nobody listening for these three kinds does not matter.
        run.rx().contract_info.reset();
        run.rx().depth_status.reset();
        run.rx().luld.reset();
        peer.record({{"seq", 1},
                     {"type", "contract_info"},
                     {"symbol", "X"},
                     {"long_name", "X"},
                     {"industry", "I"},
                     {"category", "C"}});
        peer.record({{"seq", 2}, {"type", "depth_status"}, {"symbol", "X"}, {"message", "m"}});
        peer.record({{"seq", 3},
                     {"type", "luld"},
                     {"symbol", "X"},
                     {"limit_up", 2.0},
                     {"limit_down", 1.0}});
        peer.record({{"seq", 4},
                     {"type", "trade"},
                     {"symbol", "X"},
                     {"time", "t"},
                     {"price", 1.0},
                     {"size", 7}});
        // The trade was sent last, so its arrival proves that the three records without a listener
        // did not end the task. In the trade row it is left in the channel, whose receiver is
        // dropped next anyway.
        ASSERT_TRUE(c.kind == "trade" || next_event(run.rx().trade));

        // Dropping the receiver is not enough to end the task: it notices when it tries to deliver
        // the next record of that kind, which follows here.
        c.drop(run.rx());
        json r = c.record;
        r["seq"] = 5;
        r["symbol"] = "X";
        peer.record(r);
        EXPECT_TRUE(run.ends_within(5s));
        EXPECT_EQ(capture_->count("Receiver dropped, closing WS"), 1u);
        EXPECT_EQ(peer.next("close").at("code"), 1005);  // a close without a status code
        // The 400 ms are four times the reconnect pause, so another attempt would have shown up as
        // a second connection.
        EXPECT_EQ(peer.all("connection", 400ms).size(), 1u);
        EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 0u);
        restart_capture();
    }
}

// A snapshot that cannot be delivered is passed over, whereas a single depth record in the same
// situation ends the task. The trade in between shows that the connection was still in use.
TEST_F(WsClientTest, SnapshotIsSkippedWhileTheDepthReceiverIsGoneUntilTheNextDepthRecord) {
    WsPeer peer;
    ClientRun run("X", peer.url(), false);
    run.start();
    peer.await_subscribed();
    run.rx().depth.reset();
    peer.record(
        {{"seq", 1},
         {"type", "snapshot"},
         {"symbol", "X"},
         {"bids", json::array({json::array({0, "bid", 1.0, 5}), json::array({1, "bid", 0.9, 5})})},
         {"asks", json::array({json::array({0, "ask", 1.1, 5})})}});
    peer.record({{"seq", 2},
                 {"type", "trade"},
                 {"symbol", "X"},
                 {"time", "t"},
                 {"price", 1.0},
                 {"size", 3}});
    EXPECT_TRUE(next_event(run.rx().trade));  // the connection carried on after the snapshot
    EXPECT_FALSE(run.finished());
    EXPECT_EQ(capture_->count("Receiver dropped, closing WS"), 0u);
    peer.record({{"seq", 3},
                 {"type", "depth"},
                 {"symbol", "X"},
                 {"position", 0},
                 {"operation", 0},
                 {"side", "bid"},
                 {"price", 1.0},
                 {"size", 1}});
    EXPECT_TRUE(run.ends_within(5s));
    EXPECT_EQ(capture_->count("Receiver dropped, closing WS"), 1u);
}

TEST_F(WsClientTest, ReconnectsAfterTheRelayClosesAndStartsTheGapCheckAfresh) {
    WsPeer peer;
    ClientRun run("X", peer.url(), false);
    run.start();
    auto depth = [&](std::uint64_t seq) {
        peer.record({{"seq", seq},
                     {"type", "depth"},
                     {"symbol", "X"},
                     {"position", 0},
                     {"operation", 0},
                     {"side", "bid"},
                     {"price", 1.0},
                     {"size", 1}});
    };
    peer.await_subscribed();
    depth(10);
    ASSERT_TRUE(next_event(run.rx().depth));
    // The jump from 10 to 50 would be reported as 39 missed messages if the last sequence number
    // outlived this close.
    peer.command({{"cmd", "close"}});
    peer.await_subscribed();
    depth(50);  // the first record of a new connection never reports a gap
    ASSERT_TRUE(next_event(run.rx().depth));
    EXPECT_TRUE(texts(Level::warn).empty());

    // A relay that closes on every subscribe: one disconnect line per attempt, no error line.
    peer.command({{"cmd", "close_on_subscribe"}, {"on", true}});
    peer.command({{"cmd", "close"}});
    // With the peer closing on every subscribe message, each round is a whole connection of its
    // own, so three of them prove that the client keeps trying.
    for (int n = 0; n < 3; ++n) peer.await_subscribed();
    // The two explicit closes give two disconnect lines and the three connections just seen add
    // theirs, so at least four have to appear.
    EXPECT_TRUE(eventually(
        [&] { return capture_->count("L2 WS disconnected for X, reconnecting in 5s...") >= 4; }));
    // Every disconnect line follows its own connect line (one snapshot of the log: the client
    // keeps cycling while the test reads).
    std::string cycle;
    // Reduces the log to one letter per connect and disconnect line. A correct run reads like
    // "cdcdc": connects at even positions, disconnects at odd ones. A last c without its d is
    // fine, as that connection may still be open.
    for (const auto& text : texts(Level::info, "L2 WS ")) {
        if (text == "L2 WS connected, subscribed to X") cycle += 'c';
        if (text == "L2 WS disconnected for X, reconnecting in 5s...") cycle += 'd';
    }
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        EXPECT_EQ(cycle[i], i % 2 == 0 ? 'c' : 'd') << "lines in order: " << cycle;
    }
    EXPECT_TRUE(texts(Level::err).empty());
    EXPECT_TRUE(texts(Level::warn).empty());
}

// Over ws and over wss (with `certs`): the client subscribes, the relay sends its close the way
// `how` says (a command of the ws peer), and `then` looks at what follows.
void after_relay_close(const market_sim::CertFiles& certs, const std::string& how,
                       std::chrono::milliseconds handshake_timeout,
                       const std::function<void(WsPeer&, ClientRun&)>& then) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(fmt::format("{} over {}", how, tls ? "wss" : "ws"));
        // The peer is declared before the run and thus destroyed after it, so the client is
        // stopped while its relay still exists.
        WsPeer peer(tls ? &certs : nullptr);
        WsClientOptions options = fast;
        options.handshake_timeout = handshake_timeout;
        // The peer's certificate comes from the CA generated for the test, which the system does
        // not know, so the client has to be told to trust it.
        if (tls) options.extra_ca_file = CaFile::from(certs.ca.string());
        ClientRun run("X", peer.url(), false, options);
        run.start();
        peer.await_subscribed();
        peer.command({{"cmd", how}});
        then(peer, run);
    }
}

// The relay's close is the normal end of a connection over ws and wss, whether the relay then
// drops TCP at once or keeps it open and never answers the closing handshake.
TEST_F(WsClientTest, RelayCloseEndsTheConnectionNormallyWhateverTheTransportDoesAfter) {
    const auto dir = make_temp_dir();
    const auto certs = market_sim::generate_certs(dir, market_sim::default_cert_names());
    for (const std::string how : {"close_drop", "close_keep_open"}) {
        after_relay_close(certs, how, 1s, [&](WsPeer& peer, ClientRun& run) {
            // Connected again after one disconnect line.
            peer.await_subscribed();
            EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 1u);
            EXPECT_TRUE(texts(Level::err).empty()) << texts(Level::err).front();
            // The run is ended before the capture is replaced, so none of its later lines can fall
            // into the next row and spoil the count there.
            run.raise();
            EXPECT_TRUE(run.ends_within(5s));
            restart_capture();
        });
    }
    std::filesystem::remove_all(dir);
}

// A relay that sends its close and keeps TCP open holds the client back by about a second, not
// by the handshake bound, and the reconnect pause counts from the close's arrival.
TEST_F(WsClientTest, RelayThatKeepsTcpOpenAfterItsCloseDelaysTheNextAttemptOnlyByThePause) {
    WsPeer peer;
    WsClientOptions options = pausing(3s);
    options.handshake_timeout = 10s;
    ClientRun run("X", peer.url(), false, options);
    run.start();
    peer.await_subscribed();
    // Taken before the command goes out, so the measured outage can only be longer than what the
    // client sees, not shorter.
    const auto closed = std::chrono::steady_clock::now();
    peer.command({{"cmd", "close_keep_open"}});
    peer.await_subscribed();
    const auto outage = std::chrono::steady_clock::now() - closed;
    EXPECT_GE(outage, 2900ms);  // the pause is kept
    // Held until the handshake bound, the next attempt would come 13 s after the close.
    EXPECT_LT(outage, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(outage).count();
    EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 1u);
    run.raise();
    EXPECT_TRUE(run.ends_within(5s));
}

// A stop while the relay holds the closing handshake open ends the task at once, long before
// the handshake would time out.
TEST_F(WsClientTest, ShutdownDuringTheRelaysUnansweredCloseEndsAtOnce) {
    // The 60 s handshake timeout is far beyond the 5 s allowed below, so a task that merely waited
    // for the handshake to time out would fail the test.
    const auto dir = make_temp_dir();
    const auto certs = market_sim::generate_certs(dir, market_sim::default_cert_names());
    after_relay_close(certs, "close_keep_open", 60s, [](WsPeer& peer, ClientRun& run) {
        peer.next("raw");  // the client's answering close: it is in the closing handshake
        run.raise();
        EXPECT_TRUE(run.ends_within(5s));
        EXPECT_TRUE(run.runs_dry_within(5s));
    });
    std::filesystem::remove_all(dir);
}

TEST_F(WsClientTest, SilentConnectionIsKeptAndShutdownClosesIt) {
    // Raising the signal and closing it (its owner gone) both stop the task.
    for (const bool close_signal : {false, true}) {
        SCOPED_TRACE(close_signal ? "closed" : "raised");
        WsPeer peer;
        // A receive bound of 200 ms against a silence of 1200 ms: the bound must lead neither to a
        // close nor to a reconnect.
        ClientRun run("X", peer.url(), false, pausing(100ms, 200ms));
        run.start();
        peer.await_subscribed();
        std::this_thread::sleep_for(1200ms);  // six receive bounds without a message
        EXPECT_EQ(peer.all("connection").size(), 1u);
        EXPECT_TRUE(peer.all("close").empty());
        // The record proves that the connection still carries data after the silence, which the
        // mere absence of a close event does not.
        peer.record(
            {{"seq", 1}, {"type", "depth_status"}, {"symbol", "X"}, {"message", "still here"}});
        EXPECT_EQ(next_event(run.rx().depth_status), DepthStatusEvent{"still here"});

        close_signal ? run.close_signal() : run.raise();
        EXPECT_TRUE(run.ends_within(3s));
        EXPECT_TRUE(logged("L2 WS task: shutdown signal for X, closing"));
        // 1005 is what a WebSocket peer reports when the close frame carried no status code.
        EXPECT_EQ(peer.next("close").at("code"), 1005);
        EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 0u);
        restart_capture();
    }
}

TEST_F(WsClientTest, NothingOfAnEndedConnectionIsLeftRunning) {
    // A receive bound far shorter than a connection's life: its timer often fires just as the
    // task ends, and must not arm itself again after that.
    WsPeer peer;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        ClientRun run("X", peer.url(), false, pausing(100ms, 1ms));
        run.start();
        peer.await_subscribed();
        run.raise();
        ASSERT_TRUE(run.ends_within(3s));
        // A receive timer that had armed itself again would keep the runtime busy, and this wait
        // would fail. Thirty rounds give the timer and the end of the task many chances to
        // coincide.
        ASSERT_TRUE(run.runs_dry_within(2s));
    }
}

// --- what the client tells the window about its link -------------------------------------

DepthEvent bid(double price) {
    // The counterpart of send_bid(): what that record must look like on arrival, with operation 0
    // as an Insert and no exchange. Change both together.
    return {"", price, 1, 0, Side::Bid, DepthOperation::Insert};
}

// The other fields keep their defaults, and since events are compared as a whole, the client's
// Clear must leave them so too.
DepthEvent book_clear() {
    DepthEvent e;
    e.operation = DepthOperation::Clear;
    return e;
}

void send_bid(WsPeer& peer, std::uint64_t seq, double price) {
    peer.record({{"seq", seq},
                 {"type", "depth"},
                 {"symbol", "X"},
                 {"position", 0},
                 {"operation", 0},
                 {"side", "bid"},
                 {"price", price},
                 {"size", 1}});
}

// Follows one loss of the connection through all channels of information: the depth events, the
// history of the link and the counters.
TEST_F(WsClientTest, LinkReportsEachAttemptAndTheBookIsClearedBeforeAReconnectsRecords) {
    WsPeer peer;
    auto options = fast;
    options.reconnect_delay = 300ms;
    ClientRun run("X", peer.url(), false, options);
    run.watch_links().start();
    peer.await_subscribed();
    send_bid(peer, 1, 1.0);
    EXPECT_EQ(next_event(run.rx().depth), bid(1.0));  // the first attempt clears nothing
    ASSERT_TRUE(run.reaches(LinkState::live, 1));

    peer.command({{"cmd", "close"}, {"reason", "maintenance"}});
    peer.await_subscribed();
    send_bid(peer, 1, 2.0);
    // The consumer's book still holds the 1.0 bid of the lost connection, so the Clear has to come
    // ahead of the first new record, or old and new levels would mix.
    EXPECT_EQ(next_event(run.rx().depth), book_clear());
    EXPECT_EQ(next_event(run.rx().depth), bid(2.0));
    ASSERT_TRUE(run.reaches(LinkState::live, 2));

    const std::string lost = "the relay closed the connection: maintenance";
    // A retrying state already carries the number of the attempt to come, hence retrying 2 after
    // live 1. The reason for the loss stays visible while the next attempt is connecting and is
    // emptied once the link is live.
    const std::vector<LinkStatus> want = {
        {LinkState::connecting, 1, "", false}, {LinkState::live, 1, "", false},
        {LinkState::retrying, 2, lost, false}, {LinkState::connecting, 2, lost, false},
        {LinkState::live, 2, "", false},
    };
    EXPECT_EQ(run.links(), want);
    const auto counts = run.health().counts();
    // Two records came from the relay. The Clear is made by the client and does not count as one.
    EXPECT_EQ(counts.records, 2u);
    EXPECT_EQ(counts.reconnects, 1u);
    EXPECT_EQ(counts.gaps, 0u);

    // A stop by the signal leaves the link as it was.
    run.raise();
    ASSERT_TRUE(run.ends_within(3s));
    EXPECT_EQ(run.health().link(), (LinkStatus{LinkState::live, 2, "", false}));
    // No Clear follows a stop by the signal, so the last book remains with the consumer.
    EXPECT_FALSE(run.rx().depth.try_recv());
}

// How the relay ended a connection that was up, as the user reads it; every one is retried.
TEST_F(WsClientTest, TheRelaysCloseSaysWhyTheConnectionEnded) {
    const std::string refused(link_error::key_refused);
    struct Case {
        std::string name;
        std::vector<json> commands;
        std::string error;
        bool refused;
    };
    const json close_1000 = {{"cmd", "close"}};
    // What counts as a refusal: the codes 4001 and 4003 even without a reason, 1008 only when its
    // reason speaks of the key, and a plain close when an error message about authentication came
    // before it. Other closes show the relay's reason, if it gave one, after a fixed sentence.
    const std::vector<Case> cases = {
        {"private-use forbidden",
         {{{"cmd", "close"}, {"code", 4003}, {"reason", "Forbidden"}}},
         refused,
         true},
        {"private-use unauthorized", {{{"cmd", "close"}, {"code", 4001}}}, refused, true},
        {"policy close naming the key",
         {{{"cmd", "close"}, {"code", 1008}, {"reason", "Invalid API key"}}},
         refused,
         true},
        {"policy close for something else",
         {{{"cmd", "close"}, {"code", 1008}, {"reason", "too many connections"}}},
         "the relay closed the connection: too many connections",
         false},
        {"error message, then a plain close",
         {{{"cmd", "text"}, {"data", R"({"type":"error","message":"authentication failed"})"}},
          close_1000},
         refused,
         true},
        {"another error message, then a plain close",
         {{{"cmd", "text"}, {"data", R"({"type":"error","message":"symbol unknown"})"}},
          close_1000},
         "the relay closed the connection",
         false},
        {"TCP dropped after the close",
         {{{"cmd", "close_drop"}}},
         "the relay closed the connection",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeer peer;
        ClientRun run("X", peer.url(), false);
        run.watch_links().start();
        peer.await_subscribed();
        for (const auto& command : c.commands) peer.command(command);
        ASSERT_TRUE(run.reaches(LinkState::retrying, 2));
        peer.await_subscribed();  // tried again, also after a refusal
        // Only the retrying entries are examined. The connecting entry after them repeats the
        // error, and the live ones have none.
        for (const auto& l : run.links()) {
            if (l.state != LinkState::retrying) continue;
            EXPECT_EQ(l.error, c.error);
            EXPECT_EQ(l.refused, c.refused);
        }
        restart_capture();
    }
}

// A close with the feed-ended code is final: the task stops by itself, without the signal, and
// keeps the relay's reason.
TEST_F(WsClientTest, FeedEndedCloseStopsWithItsReasonAndNoReconnect) {
    WsPeer peer;
    ClientRun run("X", peer.url(), false);
    run.start();
    peer.await_subscribed();
    send_bid(peer, 1, 1.0);
    ASSERT_TRUE(next_event(run.rx().depth));
    peer.command(
        {{"cmd", "close"}, {"code", tessel::kWsFeedEndedCode}, {"reason", "Replay ended"}});
    EXPECT_TRUE(run.ends_within(5s));
    // The attempt number stays at 1, as no further attempt is planned. The reason stands in the
    // error field, though refused is false.
    EXPECT_EQ(run.health().link(), (LinkStatus{LinkState::stopped, 1, "Replay ended", false}));
    EXPECT_EQ(peer.next("close").at("code"), kWsFeedEndedCode);  // the closing handshake ended
    EXPECT_EQ(peer.all("connection", 400ms).size(), 1u);
    EXPECT_TRUE(logged("L2 WS feed ended for X: Replay ended"));
    EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 0u);
    EXPECT_TRUE(run.runs_dry_within(3s));  // no ping or timer of the connection is left
}

// The simulator's replay of a recording ends with the feed-ended close: the client takes the
// whole recording and stops with the simulator's reason.
TEST_F(WsClientTest, TheSimulatorsReplayEndsTheFeedWithItsReason) {
    Sim sim({"--replay", std::string(TESSEL_FIXTURES_DIR) + "/recordings/sample.tsrec", "--speed",
             "0"});
    ClientRun run("X", relay_url_with_key(sim.ws_remote(), api_key), false);
    run.start();
    // Drained while it runs, so that a full channel never holds the client up.
    std::uint64_t depth = 0;
    // Each poll empties all six channels before it asks whether the task has finished. Depth
    // events are counted and the others thrown away; events that arrive after the last round are
    // not counted, so the check below asks for a minimum and not for an exact number.
    ASSERT_TRUE(eventually(
        [&] {
            while (run.rx().depth.try_recv()) ++depth;
            while (run.rx().trade.try_recv()) {
            }
            while (run.rx().volume.try_recv()) {
            }
            while (run.rx().contract_info.try_recv()) {
            }
            while (run.rx().depth_status.try_recv()) {
            }
            while (run.rx().luld.try_recv()) {
            }
            return run.finished();
        },
        30s));
    EXPECT_EQ(run.health().link().state, LinkState::stopped);
    EXPECT_EQ(run.health().link().error, "Replay ended");
    EXPECT_GT(depth, 100u);
    EXPECT_EQ(run.health().counts().decode_failures, 0u);
    EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 0u);
    EXPECT_TRUE(sim.running());
}

// A hole counts once its grace has passed, also while no record arrives, and every
// connection's numbering starts afresh.
TEST_F(WsClientTest, GapsAreConfirmedAfterTheirGraceAndCountedPerConnection) {
    WsPeer peer;
    auto options = fast;
    options.ping_interval = 100ms;
    ClientRun run("X", peer.url(), false, options);
    run.start();
    peer.await_subscribed();
    // After 100 and 104 the numbers 101, 102 and 103 are open. The late 102 closes one of them,
    // which leaves two holes to be confirmed.
    for (std::uint64_t seq : {100, 104, 102}) send_bid(peer, seq, 1.0);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(next_event(run.rx().depth));
    EXPECT_EQ(run.health().counts().gaps, 0u);  // 101 and 103 are still within their grace
    EXPECT_TRUE(eventually([&] { return run.health().counts().gaps == 2; }, 5s));

    peer.command({{"cmd", "close"}});
    peer.await_subscribed();
    // Adds a single hole, 501, for a total of 3. The distance from 104 to 500 does not count,
    // because it lies between two connections.
    for (std::uint64_t seq : {500, 502}) send_bid(peer, seq, 1.0);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(next_event(run.rx().depth));  // with the Clear
    EXPECT_TRUE(eventually([&] { return run.health().counts().gaps == 3; }, 5s));
    // Gives a wrongly opened hole time to be confirmed, so that the count of 3 is shown to be
    // final and not just a passing value.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(run.health().counts().gaps, 3u);
    // Three records on the first connection and two on the second. The late one counts like any
    // other, the Clear does not.
    EXPECT_EQ(run.health().counts().records, 5u);
}

TEST_F(WsClientTest, RoundTripIsTheTimeToThePongOfOurOwnPing) {
    WsPeer peer;
    // Set before the client connects, so that its first ping is already answered late. At a ping
    // every 100 ms and a delay of 300 ms, about three pings are on their way at any time.
    peer.command({{"cmd", "pong_delay"}, {"ms", 300}});
    auto options = fast;
    options.ping_interval = 100ms;
    ClientRun run("X", peer.url(), false, options);
    run.start();
    peer.await_subscribed();
    // Slower pongs than pings: each pong still measures from its own ping.
    ASSERT_TRUE(eventually([&] { return run.health().counts().rtt.has_value(); }, 5s));
    const auto slow = *run.health().counts().rtt;
    // A pong matched to the latest ping instead of its own would give a time well below the 300 ms
    // delay.
    EXPECT_GE(slow, 300ms);
    EXPECT_LT(slow, 3s);
    const auto pings = peer.all("ping", 300ms);
    ASSERT_GE(pings.size(), 3u);
    // Every ping must carry data of its own, since that is what allows a pong to be matched to the
    // ping it answers. Equal data would make the set smaller than the list.
    std::set<std::string> payloads;
    for (const auto& p : pings) payloads.insert(p.at("data").get<std::string>());
    EXPECT_EQ(payloads.size(), pings.size());

    peer.command({{"cmd", "pong_delay"}, {"ms", 0}});
    // The stored round trip follows the newest pong, so it drops once the relay answers without
    // delay.
    EXPECT_TRUE(eventually([&] { return *run.health().counts().rtt < 200ms; }, 5s));
    // A pong the relay sends of its own accord measures nothing.
    peer.command({{"cmd", "pong_delay"}, {"ms", 100000}});
    std::this_thread::sleep_for(500ms);  // the pongs still on their way have come in
    const auto before = *run.health().counts().rtt;
    peer.command({{"cmd", "unsolicited_pong"}, {"data", "7"}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*run.health().counts().rtt, before);
}

// --- the connect phase and the pauses ----------------------------------------------------

// A TCP listener that accepts and then never answers.
class SilentListener {
  public:
    SilentListener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Started in the constructor's body, when all members exist, including accepted_, which is
        // declared after the thread. The accepted socket stays open in socket_ and is never read,
        // so a client gets a TCP connection but no reply.
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            acceptor_.accept(socket_, ec);
            accepted_ = !ec;
        });
    }
    ~SilentListener() {
        boost::system::error_code ignored;
        // Unblock a pending accept by connecting to ourselves.
        if (!accepted_) tcp::socket(io_).connect(acceptor_.local_endpoint(), ignored);
        // The thread ends once its accept has returned, through a client or through the connection
        // made above, so this join does not hang.
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    bool accepted() const { return accepted_; }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket_{io_};
    std::thread thread_;
    std::atomic<bool> accepted_{false};
};

// A signal raised before the first step must prevent even the TCP connection. The listener is
// there to show that none was made.
TEST_F(WsClientTest, ShutdownBeforeConnectEndsAtOnce) {
    SilentListener listener;
    ClientRun run("X",
                  relay_url_with_key(fmt::format("ws://127.0.0.1:{}/", listener.port()), api_key),
                  false);
    // Raised before the task starts, so that its very first check finds the signal and no timing
    // is involved.
    run.raise();
    run.start();
    EXPECT_TRUE(run.ends_within(2s));
    EXPECT_TRUE(logged("L2 WS task: shutdown before connect for X"));
    EXPECT_EQ(capture_->lines().size(), 1u);
    EXPECT_FALSE(listener.accepted());
}

TEST_F(WsClientTest, ShutdownDuringConnectAbandonsTheHandshake) {
    // The silent listener stops the two schemes at different stages: ws while waiting for the
    // answer to its upgrade request, wss inside the TLS handshake.
    for (const std::string scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        SilentListener listener;
        ClientRun run(
            "X",
            relay_url_with_key(fmt::format("{}://127.0.0.1:{}/", scheme, listener.port()), api_key),
            false);
        run.start();
        ASSERT_TRUE(eventually([&] { return listener.accepted(); }));
        std::this_thread::sleep_for(100ms);  // the upgrade request or ClientHello is out
        run.raise();
        EXPECT_TRUE(run.ends_within(2s));
        EXPECT_EQ(capture_->count("L2 WS task: shutdown during connect for X"), 1u);
        // Breaking off a connect because of the signal is not a failed connect and must not be
        // logged as one.
        EXPECT_TRUE(texts(Level::warn).empty());
        restart_capture();
    }
}

// The refused connect brings the client into its pause of 30 s. The stop has to cut that short
// within 1 s and add no line of its own.
TEST_F(WsClientTest, ShutdownDuringThePauseEndsSilently) {
    int port = 0;
    {
        // A port that was just free refuses the connection.
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    const auto remote = fmt::format("ws://127.0.0.1:{}/api/ws/l2", port);
    ClientRun run("X", relay_url_with_key(remote, api_key), false, pausing(30s));
    run.start();
    ASSERT_TRUE(logged("L2 WS disconnected for X, reconnecting in 5s..."));
    EXPECT_EQ(texts(Level::warn), std::vector<std::string>{fmt::format(
                                      "L2 WS connect failed ({}): Connection refused", remote)});
    // Taken after the disconnect line, the last one before the pause, so an increase could only
    // come from the stop.
    const auto before = capture_->lines().size();
    run.raise();
    EXPECT_TRUE(run.ends_within(1s));
    EXPECT_EQ(capture_->lines().size(), before);
}

// --- against the market simulator --------------------------------------------------------

// What the simulator sends for a seed, decoded and converted here, kind by kind.
struct ExpectedFeed {
    std::vector<DepthEvent> depth;
    std::vector<TradeEvent> trades;
    std::vector<VolumeEvent> volume;
    std::vector<ContractInfoEvent> info;
    std::vector<DepthStatusEvent> status;

    // Runs the simulator's own feed inside the test with the same symbol and options as the child
    // process, then decodes and sorts the payloads by kind. The results match only if both sides
    // use the same seed and the same settings that shape the feed.
    ExpectedFeed(const std::string& symbol, market_sim::FeedOptions opts, int records) {
        market_sim::Feed feed(symbol, false, opts);
        auto payloads = feed.initial();
        for (int k = 0; k < records; ++k) payloads.push_back(feed.next());
        for (const auto& p : payloads) {
            auto env = decode_relay_record(p);
            if (!env) throw std::runtime_error(env.error());
            std::visit(
                [&](const auto& r) {
                    using R = std::decay_t<decltype(r)>;
                    // One snapshot turns into several depth events, placed where the snapshot
                    // stood among the depth records. Kinds without a branch here, such as LULD,
                    // are left out.
                    if constexpr (std::is_same_v<R, SnapshotRecord>) {
                        for (auto& e : snapshot_events(r)) depth.push_back(e);
                    } else if constexpr (std::is_same_v<R, DepthRecord>) {
                        depth.push_back(to_event(r));
                    } else if constexpr (std::is_same_v<R, TradeRecord>) {
                        trades.push_back(to_event(r));
                    } else if constexpr (std::is_same_v<R, RtVolumeRecord>) {
                        volume.push_back(to_event(r));
                    } else if constexpr (std::is_same_v<R, ContractInfoRecord>) {
                        info.push_back(to_event(r));
                    } else if constexpr (std::is_same_v<R, DepthStatusRecord>) {
                        status.push_back(to_event(r));
                    }
                },
                env->record);
        }
    }
};

// Stops at the first wait that times out and returns what it has so far. A feed that is too short
// thus shows up as a difference in the comparison and not as a test that waits again for every
// missing event.
template <class T>
std::vector<T> take(Receiver<T>& rx, std::size_t n) {
    std::vector<T> out;
    while (out.size() < n) {
        auto v = next_event(rx);
        if (!v) break;
        out.push_back(std::move(*v));
    }
    return out;
}

TEST_F(WsClientTest, SimulatorFeedArrivesWholeAndInOrderOverWsAndWss) {
    market_sim::FeedOptions opts;
    opts.seed = 11;
    opts.luld_every = 50;
    const ExpectedFeed want("TSLA", opts, 6000);
    // The comparisons below take the first 400 depth events, 40 trades and 2 status events;
    // iterating past the end of a shorter list would be undefined, so the sizes are checked first.
    ASSERT_GE(want.depth.size(), 400u);
    ASSERT_GE(want.trades.size(), 40u);
    ASSERT_GE(want.status.size(), 2u);
    // The seed 11 and a LULD record every 50 must agree with the options above. The rate and the
    // ping interval only concern timing.
    Sim sim({"--rate", "4000", "--seed", "11", "--luld-every", "50", "--ping-interval", "0.05"});
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WsClientOptions options = fast;
        if (tls) options.extra_ca_file = CaFile::from(sim.ca());
        // The wss round also asks for LULD, so the two rounds cover both transports as well as
        // both kinds of subscription.
        ClientRun run("TSLA", relay_url_with_key(tls ? sim.wss_remote() : sim.ws_remote(), api_key),
                      tls, options);
        run.start();
        auto& rx = run.rx();
        EXPECT_EQ(take(rx.depth, 400),
                  std::vector<DepthEvent>(want.depth.begin(), want.depth.begin() + 400));
        auto trades = take(rx.trade, 40);
        ASSERT_EQ(trades.size(), 40u);
        // Compared field by field and without the time, which comes from the simulator's clock and
        // differs from that of the expected feed.
        for (std::size_t k = 0; k < trades.size(); ++k) {
            EXPECT_EQ(trades[k].price, want.trades[k].price);
            EXPECT_EQ(trades[k].size, want.trades[k].size);
            EXPECT_EQ(trades[k].exchange, want.trades[k].exchange);
            EXPECT_EQ(trades[k].time.size(), 8u);  // HH:MM:SS of the relay's clock
        }
        EXPECT_EQ(take(rx.volume, 41),
                  std::vector<VolumeEvent>(want.volume.begin(), want.volume.begin() + 41));
        EXPECT_EQ(take(rx.contract_info, 1), want.info);
        EXPECT_EQ(take(rx.depth_status, 2),
                  std::vector<DepthStatusEvent>(want.status.begin(), want.status.begin() + 2));
        if (tls) {
            const auto bands = take(rx.luld, 2);
            ASSERT_EQ(bands.size(), 2u);
            EXPECT_GT(bands[0].limit_up, bands[0].limit_down);
        } else {
            // Without the LULD subscription no band may arrive, even though the simulator is set
            // up to produce them.
            EXPECT_FALSE(rx.luld.try_recv());
        }
        EXPECT_TRUE(logged(tls ? "L2 WS connected, subscribed to TSLA (with LULD)"
                               : "L2 WS connected, subscribed to TSLA"));
        EXPECT_TRUE(texts(Level::warn).empty());
        EXPECT_TRUE(texts(Level::err).empty());
        // The relay's Status message and Pings were handled as such.
        EXPECT_EQ(texts(Level::debug, "L2 WS status message: ").size(), 1u);
        EXPECT_TRUE(texts(Level::debug, "L2 WS unknown").empty());
        restart_capture();
    }
    EXPECT_TRUE(sim.running());
}

// Lets the simulator skip numbers, send undecodable payloads and close after a while, all in one
// run. The client has to report each fault in its own way and keep reconnecting.
TEST_F(WsClientTest, RelayFaultsAreReportedAndSurvived) {
    Sim sim({"--rate", "3000", "--skip-seq-every", "10", "--undecodable-every", "7",
             "--close-after", "60"});
    ClientRun run("QQQ", relay_url_with_key(sim.ws_remote(), api_key), false);
    run.start();
    // A third connect implies that two earlier connections have ended, which is why at least two
    // disconnect lines are expected next.
    EXPECT_TRUE(
        eventually([&] { return capture_->count("L2 WS connected, subscribed to QQQ") >= 3; }));
    EXPECT_GE(capture_->count("L2 WS disconnected for QQQ, reconnecting in 5s..."), 2u);
    const auto gaps = texts(Level::warn, "L2 seq gap: ");
    ASSERT_FALSE(gaps.empty());
    // Every warning is a gap warning: neither an undecodable payload, logged at debug level, nor
    // the relay's close may add one.
    EXPECT_EQ(gaps.size(), texts(Level::warn).size());
    EXPECT_TRUE(gaps.front().starts_with("L2 seq gap: 1 messages missed")) << gaps.front();
    EXPECT_FALSE(texts(Level::debug, "Failed to decode msgpack L2 message: ").empty());
    EXPECT_TRUE(texts(Level::err).empty());
    EXPECT_TRUE(sim.running());
}

TEST_F(WsClientTest, RelayRefusesAWrongOrMissingKeyAndTheClientRetries) {
    Sim sim;
    const auto remote = sim.ws_remote();
    // Both URLs give the same log line, since the line shows the address without the key. If the
    // check fails, only the length of the URL is printed, as the first one contains the key with
    // one letter in front.
    for (const auto& url : {relay_url_with_key(remote, "x" + api_key), remote}) {
        ClientRun run("X", url, false);
        run.start();
        const auto line = fmt::format(
            "L2 WS connect failed ({}): The WebSocket handshake was declined by the remote peer "
            "(HTTP 401 Unauthorized)",
            remote);
        EXPECT_TRUE(eventually([&] { return capture_->count(line) >= 2; })) << url.size();
    }
    EXPECT_EQ(capture_->count("L2 WS connected, subscribed to X"), 0u);
}

TEST_F(WsClientTest, WssRefusesAnUntrustedOrMisnamedServer) {
    // A second, unrelated set of certificates. Its CA is valid in itself but did not sign the
    // simulator's certificate.
    const auto other_dir = make_temp_dir();
    const auto other = market_sim::generate_certs(other_dir, market_sim::default_cert_names());
    struct Case {
        std::string name;
        std::vector<std::string> sim_args;
        std::string host;
        bool trust_sim_ca;
        std::string reason;
    };
    // The last two rows trust the simulator's CA, so the chain of the certificate is accepted and
    // the check of the name or address alone can fail. Otherwise the missing issuer would be
    // reported first and hide it.
    const std::vector<Case> cases = {
        {"system trust only", {}, "localhost", false, "(unable to get local issuer certificate)"},
        {"another CA", {}, "localhost", false, "(unable to get local issuer certificate)"},
        {"address not in the certificate",
         {"--bind", "127.0.0.2"},
         "127.0.0.2",
         true,
         "(IP address mismatch)"},
        {"name not in the certificate",
         {"--cert-name", "relay.other.example"},
         "localhost",
         true,
         "(hostname mismatch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(c.sim_args);
        WsClientOptions options = fast;
        options.extra_ca_file = CaFile::from(c.trust_sim_ca           ? sim.ca()
                                             : c.name == "another CA" ? other.ca.string()
                                                                      : "");
        ClientRun run("X", relay_url_with_key(sim.wss_remote(c.host), api_key), false, options);
        run.start();
        const auto prefix = fmt::format("L2 WS connect failed ({}): ", sim.wss_remote(c.host));
        ASSERT_TRUE(eventually([&] { return !texts(Level::warn, prefix).empty(); }));
        const auto line = texts(Level::warn, prefix).front();
        // Checks the general cause and the specific reason apart: OpenSSL's verify message within
        // the line, then the detail at its end.
        EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(c.reason)) << line;
        EXPECT_EQ(capture_->count("L2 WS connected, subscribed to X"), 0u);
    }
    std::filesystem::remove_all(other_dir);
}

// Each way an attempt fails reaches the window in the user's words, the key nowhere in them,
// and the client keeps trying, attempt after attempt.
TEST_F(WsClientTest, EachFailedAttemptIsReportedInTheUsersWords) {
    Sim sim;
    Sim misnamed({"--cert-name", "relay.other.example"});
    int closed_port = 0;
    {
        asio::io_context io;
        // The listener reserves a free port and gives it up at the end of the block, so a connect
        // to that number is refused.
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        std::string name;
        std::string url;
        std::string trusted_ca;
        std::string error;
        bool refused;
    };
    const std::string refused(link_error::key_refused);
    // The certificate rows count as refused although no key was involved, whereas an unknown host
    // or a closed port does not. Names under .invalid are reserved and never resolve, so that row
    // does not depend on the network.
    const std::vector<Case> cases = {
        {"wrong key", relay_url_with_key(sim.ws_remote(), "x" + api_key), "", refused, true},
        {"no key", sim.ws_remote(), "", refused, true},
        {"untrusted certificate", relay_url_with_key(sim.wss_remote(), api_key), "",
         "certificate not trusted: issuer unknown", true},
        {"certificate for another name", relay_url_with_key(misnamed.wss_remote(), api_key),
         misnamed.ca(), "certificate not trusted: hostname mismatch", true},
        {"unresolvable host", relay_url_with_key("ws://relay.invalid:8080/api/ws/l2", api_key), "",
         "host not found: relay.invalid", false},
        {"closed port",
         relay_url_with_key(fmt::format("ws://127.0.0.1:{}/api/ws/l2", closed_port), api_key), "",
         fmt::format("nothing listening at 127.0.0.1:{}", closed_port), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = fast;
        if (!c.trusted_ca.empty()) options.extra_ca_file = CaFile::from(c.trusted_ca);
        ClientRun run("X", c.url, false, options);
        run.watch_links().start();
        // The retrying state for attempt 3 appears after two failed attempts, so it proves that
        // the client went on even where the error counts as a refusal. The 20 s allow for a slow
        // name lookup.
        ASSERT_TRUE(run.reaches(LinkState::retrying, 3, 20s));
        const auto links = run.links();
        const std::vector<LinkStatus> want = {
            {LinkState::connecting, 1, "", false},
            {LinkState::retrying, 2, c.error, c.refused},
            {LinkState::connecting, 2, c.error, c.refused},
            {LinkState::retrying, 3, c.error, c.refused},
        };
        // Guards the four elements copied below. More may follow, since the client keeps trying
        // while the test reads.
        ASSERT_GE(links.size(), want.size());
        EXPECT_EQ(std::vector<LinkStatus>(links.begin(), links.begin() + 4), want);
        for (const auto& l : links) EXPECT_EQ(l.error.find(api_key), std::string::npos);
        EXPECT_EQ(capture_->count("L2 WS connected, subscribed to X"), 0u);
        restart_capture();
    }
}

// A URL the client cannot use stops it at once with the reason; trying again would not help.
TEST_F(WsClientTest, AUrlTheClientCannotUseStopsIt) {
    struct Case {
        std::string url;
        std::string shown;  // in the log line
        std::string error;
    };
    const std::vector<Case> cases = {
        {relay_url_with_key("http://127.0.0.1:1/api", api_key), "http://127.0.0.1:1/api",
         "unsupported relay URL scheme 'http'"},
        {relay_url_with_key("ws://127.0.0.1:99999/api", api_key), "ws://127.0.0.1:99999/api",
         "invalid port '99999' in relay URL"},
        {relay_url_with_key("ws://:80/api", api_key), "ws://:80/api", "relay URL has no host"},
        // A "://" inside the key is no scheme.
        {relay_url_with_key("relay.example/api", api_key + "://x"), "relay.example/api",
         "relay URL has no scheme"},
    };
    for (const auto& c : cases) {
        // Traces the length of the URL in place of the URL itself, which contains the key.
        SCOPED_TRACE(c.url.size());
        ClientRun run("X", c.url, false);
        run.start();
        EXPECT_TRUE(run.ends_within(3s));
        // The link goes to stopped at attempt 1, unlike a failed connect, which leads to retrying
        // with the next number. The task ends by itself, without the signal.
        EXPECT_EQ(run.health().link(), (LinkStatus{LinkState::stopped, 1, c.error, false}));
        // Exactly one warning: the faulty URL is reported once, with the key removed, and no
        // second attempt repeats it.
        EXPECT_EQ(texts(Level::warn), std::vector<std::string>{fmt::format(
                                          "L2 WS connect failed ({}): {}", c.shown, c.error)});
        EXPECT_EQ(capture_->count("L2 WS disconnected for X, reconnecting in 5s..."), 0u);
        restart_capture();
    }
}

}  // namespace
