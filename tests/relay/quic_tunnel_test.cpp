// The TCP-over-QUIC tunnel against two tunnel endpoints, an independent one (@matrixai/quic,
// quiche) and the market simulator's, each forwarding the streams to a TCP service run by the
// test: bytes both ways, half-closes, the one shared connection, every refusal, shutdown, and
// flow control in both directions.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "relay_test_support.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/quic_tunnel.hpp"
#include "tls_certs.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::eventually;

// TearDown searches each captured log line for this exact text, so it has to stay distinctive
// enough that no ordinary message could contain it.
constexpr const char* api_key = "k-71ab-tunnel-never-logged";

// A TCP service on loopback with one thread per accepted connection running `serve`.
class Service {
  public:
    using Serve = std::function<void(tcp::socket&)>;

    // Port 0 lets the kernel pick a free port, which is read back once bound. Listening starts
    // before the accept thread does, so address() is usable as soon as the constructor returns and
    // early connections wait in the backlog.
    explicit Service(Serve serve) : serve_(std::move(serve)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                // The worker's lambda keeps the last reference to the socket, so the connection
                // stays open for as long as `serve` runs and closes when it returns.
                auto socket = std::make_shared<tcp::socket>(acceptor_.accept(ec));
                // The flag is tested after accept as well, so the destructor's wake-up connection
                // is dropped here instead of being handed to `serve`.
                if (ec || stopping_) return;
                workers_.emplace_back([this, socket] { serve_(*socket); });
            }
        });
    }
    // The accept thread is joined before the workers are walked, because that thread is the one
    // appending to workers_. Joining a worker waits for its `serve` call to return, so a test
    // whose service blocks on a promise must release it before the Service goes out of scope.
    ~Service() {
        stopping_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        // Wake the accept call.
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
        thread_.join();
        for (auto& w : workers_) w.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    // Never run: the sockets made from it are used with blocking calls on the service's own
    // threads.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    Serve serve_;
    std::atomic<bool> stopping_{false};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> workers_;
};

std::unique_ptr<Service> start_service(Service::Serve serve) {
    return std::make_unique<Service>(std::move(serve));
}

// Echoes everything; after the client's end of input, adds "bye" and closes.
void echo_then_bye(tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        // read_some may return any part of what was sent, so the echo goes out in pieces of up to
        // 4096 bytes. End of input arrives as an error code, and that is what leaves the loop.
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(s, asio::buffer(buf, n), ec);
        if (ec) return;
    }
    asio::write(s, asio::buffer(std::string("bye")), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    // Hold the socket until the far side has closed too.
    while (!ec) s.read_some(asio::buffer(buf), ec);
}

// Blocks until the connection ends and has no time limit. A clean end and a reset look the same to
// the caller, so a test that must tell them apart uses read_to_end.
std::string read_all(tcp::socket& s) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.append(buf, n);
    }
    return out;
}

// How a local connection ended: what it read, and "eof", "reset", another error's text, or
// "still open" when nothing ended it within `limit`.
struct Ending {
    std::string bytes;
    std::string how;
};

// The limit covers the whole call, not each read: with 10 s, a byte arriving after 9 s leaves 1 s
// for the rest. Bytes received before the ending are kept in every outcome, including "still
// open".
Ending read_to_end(tcp::socket& s, std::chrono::milliseconds limit = 10s) {
    Ending out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.how = "still open";
            return out;
        }
        // poll also wakes for a hang-up or an error, which need not be requested, so a reset
        // without any data still reaches the recv below.
        pollfd p{s.native_handle(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline check decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        // MSG_DONTWAIT keeps a readiness report with nothing behind it from blocking past the
        // deadline. It shows up as EAGAIN and the loop polls again.
        const auto n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            out.how = "eof";
            return out;
        } else if (errno != EAGAIN && errno != EINTR) {
            out.how = errno == ECONNRESET ? "reset" : std::strerror(errno);
            return out;
        }
    }
}

// Ends a TCP connection with a reset instead of a clean close.
void reset(tcp::socket& s) {
    // With linger on and a time of zero, close drops unsent data and sends RST instead of FIN.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
}

// Runs the tunnel on io_ with two threads while the test thread plays the local client with
// blocking sockets. A test starts a service, then an endpoint, then the tunnel, in that order,
// since each needs the address of the one before.
class TunnelFixture : public testing::Test {
  protected:
    // Certificates are generated once per suite and shared by its tests. The process id in the
    // directory name keeps test processes running at the same time apart.
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("tessel-tunnel-test-" + std::to_string(::getpid()));
        certs_ = market_sim::generate_certs(dir_ / "certs", {"127.0.0.1", "localhost"});
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        // This check covers the simulator's tests too: without the npm package the whole fixture
        // is skipped.
        if (!std::filesystem::exists(std::filesystem::path(QUIC_PEER_DIR) /
                                     "node_modules/@matrixai/quic")) {
            GTEST_SKIP() << "run `npm ci` in tests/relay/quic-peer";
        }
        sink_ = std::make_shared<test::CaptureSink>();
        log::sink_for_tests()->add_sink(sink_);
        // The "Tunnel established" and "Tunnel closed" lines are looked up at debug level, so the
        // logger has to let that level through.
        log::get(log::tunnel_client)->set_level(spdlog::level::debug);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        // No sink means SetUp skipped the test before starting any thread, so there is nothing to
        // undo.
        if (!sink_) return;
        signal_.reset();  // closes the signal: the accept loop ends
        // run() returns only when no work is left. Both the signal and this guard must go before
        // the joins, or the threads would never finish.
        work_.reset();
        for (auto& t : threads_) t.join();
        // Removed only after the threads have ended, so the key check below also sees what the
        // tunnel logged while shutting down.
        log::sink_for_tests()->remove_sink(sink_);
        for (const auto& l : sink_->lines()) {
            EXPECT_EQ(l.text.find(api_key), std::string::npos) << "key logged: " << l.text;
        }
    }

    // Starts the simulator as the endpoint, forwarding "ibkr" to `service`.
    std::string start_sim(const std::string& service) {
        sim_.emplace(MARKET_SIM_PATH,
                     std::vector<std::string>{"--quic-port", "0", "--api-key", api_key,
                                              "--tunnel-service", "ibkr=" + service});
        // Remembered for start_tunnel, which then trusts this CA instead of the fixture's own.
        // That is why the endpoint must be started first.
        ca_ = sim_->ca();
        return "quic://127.0.0.1:" + std::to_string(sim_->quic());
    }

    // Starts the npm endpoint with `scenario` and returns its quic:// URL.
    std::string start_peer(nlohmann::json scenario) {
        scenario["cert"] = certs_.cert.string();
        scenario["key"] = certs_.key.string();
        scenario["api_key"] = api_key;
        // gtest builds a new fixture for each test, so the numbering restarts at 1 and a later
        // test overwrites the file of an earlier one.
        const auto file = dir_ / ("scenario-" + std::to_string(++scenarios_) + ".json");
        std::ofstream(file) << scenario.dump();
        peer_.emplace(std::vector<std::string>{"node", std::string(QUIC_PEER_DIR) + "/tunnel.mjs",
                                               file.string()},
                      true);
        // The endpoint prints its port once it is listening, so this wait also keeps the tunnel
        // from dialling too early.
        const auto first = peer_->read_line(20s);
        EXPECT_TRUE(first && first->starts_with("listening ")) << first.value_or("(nothing)");
        // "listening " is ten characters long, so "listening 4433" yields "4433". Without a line
        // the port becomes 0; the expectation above has already failed the test by then.
        return "quic://127.0.0.1:" + (first ? first->substr(10) : std::string("0"));
    }

    // Sets the CA in `options` itself, replacing whatever the caller put there. A failed start is
    // a non-fatal failure and returns an empty endpoint, so the test body carries on. `key`
    // differs from the default only where a refusal is wanted.
    tcp::endpoint start_tunnel(const std::string& url, TunnelOptions options = {},
                               std::string key = api_key) {
        options.extra_ca_file = CaFile::from(ca_.empty() ? certs_.ca.string() : ca_);
        auto local = QuicTunnel::start(io_.get_executor(), TunnelConfig{url, key, "ibkr"},
                                       signal_->watch(), options);
        EXPECT_TRUE(local) << (local ? "" : local.error());
        return local ? *local : tcp::endpoint{};
    }

    tcp::socket dial(const tcp::endpoint& to) {
        tcp::socket s(client_io_);
        s.connect(to);
        return s;
    }

    // Collects output until a 10 ms wait brings no line. Lines are kept in peer_out_, so counts
    // cover the whole test and not just the latest read. It needs peer_ to be set, which is why
    // tests shared with the simulator go through peer_count_or.
    const std::vector<std::string>& peer_lines() {
        while (auto line = peer_->read_line(10ms)) peer_out_.push_back(*line);
        return peer_out_;
    }
    std::size_t peer_count(const std::string& line) {
        const auto& all = peer_lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    std::size_t count(const std::string& text) const { return sink_->count(text); }
    std::size_t count_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
        return sink_->texts(level, prefix).size();
    }

    // The client's local address is what the tunnel sees as its peer and prints in its log lines.
    // Take it while the socket is still open, since a closed one has no endpoint to report.
    static std::string peer_of(const tcp::socket& s) {
        const auto ep = s.local_endpoint();
        return ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    static inline std::filesystem::path dir_;
    static inline market_sim::CertFiles certs_;
    asio::io_context io_;
    // Keeps io_.run() from returning in the gap between SetUp starting the threads and the test
    // starting the tunnel.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    // Optional so that TearDown can destroy it early, which is what stops a tunnel whose test
    // never raised the signal.
    std::optional<ShutdownSignal> signal_{std::in_place, io_.get_executor()};
    std::vector<std::thread> threads_;
    asio::io_context client_io_;
    std::shared_ptr<test::CaptureSink> sink_;
    std::optional<test::ChildProcess> peer_;
    std::optional<test::MarketSim> sim_;
    std::string ca_;  // the simulator's CA, when it is the endpoint
    std::vector<std::string> peer_out_;
    int scenarios_ = 0;
};

// The tests every endpoint must pass.
class QuicTunnelTest : public TunnelFixture, public testing::WithParamInterface<const char*> {
  protected:
    // Compares the text, not the pointers, as the parameter is a plain C string.
    bool npm() const { return std::string_view(GetParam()) == "npm"; }
    std::string start_endpoint(const std::string& service) {
        return npm() ? start_peer({{"services", {{"ibkr", service}}}}) : start_sim(service);
    }
    // What only the npm endpoint reports.
    std::size_t peer_count_or(const std::string& line, std::size_t otherwise) {
        // Callers pass the expected value as `otherwise`, so the check holds trivially against the
        // simulator: peer_count_or("connection 2", 0) is 0 there.
        return npm() ? peer_count(line) : otherwise;
    }
};

TEST_P(QuicTunnelTest, BytesFlowBothWaysAndEachSideEndsOnItsOwn) {
    auto service = start_service(echo_then_bye);
    const auto url = start_endpoint(service->address());
    const auto local = start_tunnel(url);
    EXPECT_EQ(local.address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(count("Tunnel listener bound on 127.0.0.1:" + std::to_string(local.port())), 1u);

    auto s = dial(local);
    const std::string peer = peer_of(s);
    // Much larger than the service's 4096-byte buffer, so it crosses in many pieces. It is written
    // in full before anything is read, so the echo has to fit in the buffers along the way; a far
    // larger payload could block both directions.
    const std::string payload(300'000, 'q');
    asio::write(s, asio::buffer(payload));
    // The local side ends its input; the relay's side keeps going until the service ends it.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_all(s), payload + "bye");

    const std::string closed =
        "Tunnel closed: " + peer + " (tcp->quic: Ok(300000), " + "quic->tcp: Ok(300003))";
    // The line may be logged after the client has seen its end of input, hence the wait. The
    // return count is 300000 echoed bytes plus the 3 of "bye".
    EXPECT_TRUE(eventually([&] { return count(closed) == 1; })) << closed;
    EXPECT_EQ(count("Tunnel accepted TCP from " + peer), 1u);
    EXPECT_EQ(count("Tunnel established: " + peer + " -> " + url + " (service: ibkr)"), 1u);
    EXPECT_EQ(count("Tunnel authenticated with " + url), 1u);
    EXPECT_EQ(count_prefix(spdlog::level::info, "Tunnel QUIC connected to 127.0.0.1:"), 1u);
    // The key is expected in the endpoint's own output, which is separate from the captured log
    // that TearDown searches for it.
    EXPECT_EQ(
        peer_count_or(std::string("line {\"action\":\"auth\",\"api_key\":\"") + api_key + "\"}", 1),
        1u);
    EXPECT_EQ(peer_count_or("line {\"service\":\"ibkr\"}", 1), 1u);
}

TEST_P(QuicTunnelTest, ConnectionsArrivingTogetherShareOneQuicConnection) {
    auto service = start_service(echo_then_bye);
    const auto url = start_endpoint(service->address());
    const auto local = start_tunnel(url);

    std::vector<tcp::socket> sockets;
    // All five connect before any of them writes, so they can arrive while the first is still
    // bringing up the QUIC connection. Five separate connects would show in the counts below.
    for (int i = 0; i < 5; ++i) sockets.push_back(dial(local));
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const std::string text = "conn-" + std::to_string(i);
        asio::write(sockets[i], asio::buffer(text));
        sockets[i].shutdown(tcp::socket::shutdown_send);
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        EXPECT_EQ(read_all(sockets[i]), "conn-" + std::to_string(i) + "bye");
    }
    EXPECT_EQ(count_prefix(spdlog::level::info, "Tunnel connecting to "), 1u);
    EXPECT_EQ(count("Tunnel connecting to " + url +
                    " (127.0.0.1:" + url.substr(url.rfind(':') + 1) + ")"),
              1u);
    EXPECT_EQ(count("Tunnel QUIC connection lost, reconnecting..."), 0u);
    EXPECT_EQ(peer_count_or("connection 1", 1), 1u);
    EXPECT_EQ(peer_count_or("connection 2", 0), 0u);
}

// `error` does double duty: it is matched in the log, and its prefix tells the test whether
// authentication was the step that failed.
struct RefusalCase {
    const char* name;
    nlohmann::json scenario;  // merged into the peer's scenario
    std::string key;
    std::string error;  // the {error} of the WARN line
};

// Runs against the npm endpoint only, because the odd replies are scripted through its scenario
// file.
class QuicTunnelRefusalTest : public TunnelFixture,
                              public testing::WithParamInterface<RefusalCase> {};

TEST_P(QuicTunnelRefusalTest, EndsOnlyThatConnectionAndTheNextTriesAgain) {
    auto service = start_service(echo_then_bye);
    nlohmann::json scenario = GetParam().scenario;
    scenario["services"] = {{"ibkr", service->address()}};
    const auto url = start_peer(scenario);
    const auto local = start_tunnel(url, {}, GetParam().key);

    // The second attempt shows that the listener survived the first refusal. Each attempt has its
    // own client port, so its log line is counted separately.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto s = dial(local);
        const std::string peer = peer_of(s);
        // The local client sees its connection closed.
        EXPECT_EQ(read_all(s), "");
        const std::string line = "Tunnel session from " + peer + " ended: " + GetParam().error;
        EXPECT_TRUE(eventually([&] { return count(line) == 1; })) << line;
    }
    // A refused authentication keeps the slot empty: the second connection connects again.
    const bool auth_refused = GetParam().error.starts_with("Tunnel auth failed");
    // The first two cases of the table fail in authentication and expect two connects. The other
    // three fail on the service reply, after authentication, and the second attempt reuses the
    // connection.
    EXPECT_EQ(count_prefix(spdlog::level::info, "Tunnel connecting to "), auth_refused ? 2u : 1u);
    EXPECT_EQ(count("Tunnel QUIC connection lost, reconnecting..."), 0u);
}

// The expected errors quote the reply without its line end: the reply "ok\n" gives "Tunnel auth
// failed: ok".
INSTANTIATE_TEST_SUITE_P(
    Table, QuicTunnelRefusalTest,
    testing::Values(
        RefusalCase{"WrongKey", nlohmann::json::object(), "wrong-key",
                    R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})"},
        RefusalCase{"AuthReplyWithoutQuotedOk",
                    {{"auth_reply", "ok\n"}},
                    api_key,
                    "Tunnel auth failed: ok"},
        RefusalCase{"ServiceReplyWithoutQuotes",
                    {{"service_reply", "connected\n"}},
                    api_key,
                    "Tunnel handshake failed: connected"},
        RefusalCase{"ServiceReplyTooLong",
                    {{"service_reply", std::string(5000, 'x') + "\n"}},
                    api_key,
                    "Response too large"},
        // "connected" in quotes, then a cut UTF-8 sequence.
        RefusalCase{"ServiceReplyNotUtf8",
                    {{"service_reply_base64", "ImNvbm5lY3RlZCIgwwo="}},
                    api_key,
                    "read_line failed: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused reply without quotes: the word with its quotes is enough,
// wherever it stands in the line and whatever surrounds it.
TEST_F(TunnelFixture, ServiceReplyWithQuotedConnectedAnywhereIsAccepted) {
    auto service = start_service(echo_then_bye);
    const auto url = start_peer({{"services", {{"ibkr", service->address()}}},
                                 {"service_reply", "{\"status\":\"connected\",\"x\":1}\n"}});
    auto s = dial(start_tunnel(url));
    asio::write(s, asio::buffer(std::string("ping")));
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_all(s), "pingbye");
}

TEST_F(TunnelFixture, BadUrlEndsTheConnectionWithTheUrlError) {
    // Starting succeeds even with this URL: the listener is bound, and the error appears only when
    // a connection arrives.
    const auto local = start_tunnel("http://127.0.0.1:1");
    auto s = dial(local);
    const std::string peer = peer_of(s);
    EXPECT_EQ(read_all(s), "");
    EXPECT_TRUE(eventually([&] {
        return count_prefix(spdlog::level::warn, "Tunnel session from " + peer + " ended: ") == 1;
    }));
    EXPECT_EQ(count_prefix(spdlog::level::info, "Tunnel connecting to "), 0u);
}

TEST_P(QuicTunnelTest, ConnectionAfterTheSharedOneTimedOutReconnects) {
    auto service = start_service(echo_then_bye);
    const auto url = start_endpoint(service->address());
    TunnelOptions options;
    options.idle_timeout = 1s;
    const auto local = start_tunnel(url, options);

    for (int round = 1; round <= 2; ++round) {
        auto s = dial(local);
        asio::write(s, asio::buffer(std::string("r")));
        s.shutdown(tcp::socket::shutdown_send);
        // Reading to the end finishes this round's stream, so the shared connection has no traffic
        // left to keep it from idling out.
        EXPECT_EQ(read_all(s), "rbye");
        if (round == 1) {
            EXPECT_EQ(count("Tunnel QUIC connection lost, reconnecting..."), 0u);
            // Silence longer than the idle timeout ends the shared connection.
            std::this_thread::sleep_for(2500ms);
        }
    }
    // One loss for two rounds: it is noticed when the second connection needs the shared one,
    // which makes two connects in total.
    EXPECT_EQ(count("Tunnel QUIC connection lost, reconnecting..."), 1u);
    EXPECT_EQ(count_prefix(spdlog::level::info, "Tunnel connecting to "), 2u);
    EXPECT_TRUE(eventually([&] { return peer_count_or("connection 2", 1) == 1; }));
}

TEST_P(QuicTunnelTest, ShutdownClosesTheConnectionWithShutdownAndFreesThePort) {
    // The service holds its connection open and silent.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto service = start_service([released](tcp::socket&) { released.wait(); });
    const auto url = start_endpoint(service->address());
    const auto local = start_tunnel(url);
    auto s = dial(local);
    const std::string peer = peer_of(s);
    // Shutdown must meet a running session, so wait until the tunnel has set it up.
    ASSERT_TRUE(eventually(
        [&] { return count_prefix(spdlog::level::debug, "Tunnel established: " + peer) == 1; }));

    signal_->raise();
    EXPECT_TRUE(eventually([&] { return peer_count_or("closed app 0 shutdown", 1) == 1; }));
    EXPECT_TRUE(eventually([&] { return count("Tunnel accept loop shutting down") == 1; }));
    // The running connection ends with its closing line, an error on both sides.
    EXPECT_TRUE(eventually([&] {
        return count_prefix(spdlog::level::debug, "Tunnel closed: " + peer + " (tcp->quic: Err(") ==
               1;
    }));
    // read_all takes either a clean end or a reset, so this checks only that the connection ended
    // without any bytes.
    EXPECT_EQ(read_all(s), "");
    // The port is freed some time after the signal, so connects are repeated until one is refused.
    // A probe that still gets through is closed when the lambda returns.
    EXPECT_TRUE(eventually([&] {
        tcp::socket probe(client_io_);
        boost::system::error_code ec;
        probe.connect(local, ec);
        return ec == asio::error::connection_refused;
    }));
    // Lets the service's worker return; otherwise the Service destructor would wait on it forever.
    release.set_value();
}

// The service resets its connection after a last message, while the local client sends
// nothing: the client gets that message, then a reset at once, never a clean end.
TEST_P(QuicTunnelTest, AServiceResetReachesTheLocalClientAfterItsLastBytes) {
    auto service = start_service([](tcp::socket& s) {
        asio::write(s, asio::buffer(std::string("last words")));
        // An abortive close can discard bytes still on their way, so the pause gives the endpoint
        // time to take the message first.
        std::this_thread::sleep_for(200ms);
        reset(s);
    });
    const auto url = start_endpoint(service->address());
    auto s = dial(start_tunnel(url));
    const Ending end = read_to_end(s);
    EXPECT_EQ(end.bytes, "last words");
    EXPECT_EQ(end.how, "reset");
}

// A local client that resets its connection while the service is silent: the stream is reset
// and the service's connection ends too, so the gateway frees that session and client id.
TEST_P(QuicTunnelTest, ALocalResetEndsTheServicesConnection) {
    std::promise<std::string> service_end;
    auto ended = service_end.get_future();
    // The 20 s limit outlasts the 10 s the test waits. If the connection never ends, the test
    // fails first, and the worker still returns so that the service can be joined.
    auto service =
        start_service([&](tcp::socket& s) { service_end.set_value(read_to_end(s, 20s).how); });
    const auto url = start_endpoint(service->address());
    auto s = dial(start_tunnel(url));
    const std::string peer = peer_of(s);
    ASSERT_TRUE(eventually(
        [&] { return count_prefix(spdlog::level::debug, "Tunnel established: " + peer) == 1; }));
    reset(s);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the service's connection is open";
    // A clean end and a reset both count; what matters is that the service's connection did not
    // stay open.
    EXPECT_NE(ended.get(), "still open");
    EXPECT_TRUE(eventually([&] {
        return count_prefix(spdlog::level::debug, "Tunnel closed: " + peer + " (tcp->quic: Err(") ==
               1;
    }));
}

// The relay goes away mid-transfer: the local client is told with a reset, not a clean end of
// file that would pass for the whole transfer.
TEST_P(QuicTunnelTest, ALostRelayEndsTheLocalConnectionWithAReset) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto service = start_service([released](tcp::socket& s) {
        asio::write(s, asio::buffer(std::string("part of it")));
        released.wait();
    });
    const auto url = start_endpoint(service->address());
    TunnelOptions options;
    // Bounds the wait when the endpoint vanishes without closing the connection: the tunnel then
    // notices by silence after 1 s, well inside the 10 s of read_to_end.
    options.idle_timeout = 1s;
    auto s = dial(start_tunnel(url, options));
    std::string got(10, '\0');
    // Reads exactly the 10 bytes of "part of it", so the ending checked later must bring no
    // further bytes.
    asio::read(s, asio::buffer(got));
    EXPECT_EQ(got, "part of it");
    npm() ? peer_.reset() : sim_.reset();
    const Ending end = read_to_end(s);
    EXPECT_EQ(end.bytes, "");
    EXPECT_EQ(end.how, "reset");
    release.set_value();
}

// The authentication stream is finished once its reply is in, not held open for the
// connection's life.
TEST_F(TunnelFixture, TheAuthenticationStreamIsFinishedAfterItsReply) {
    auto service = start_service(echo_then_bye);
    const auto url = start_peer({{"services", {{"ibkr", service->address()}}}});
    auto s = dial(start_tunnel(url));
    asio::write(s, asio::buffer(std::string("x")));
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_all(s), "xbye");
    EXPECT_TRUE(eventually([&] { return peer_count("auth stream finished") == 1; }))
        << testing::PrintToString(peer_lines());
}

// How many bytes a side could push before the tunnel stopped taking them.
std::size_t push_until_blocked(tcp::socket& s, std::size_t limit) {
    s.non_blocking(true);
    const std::string chunk(64 * 1024, 'f');
    std::size_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < limit) {
        boost::system::error_code ec;
        const auto n = s.write_some(asio::buffer(chunk), ec);
        if (n > 0) {
            sent += n;
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (ec != asio::error::would_block) break;
        // Blocked for a whole second: the chain has stopped taking bytes.
        if (std::chrono::steady_clock::now() - last_progress > 1s) break;
        std::this_thread::sleep_for(5ms);
    }
    // The callers go on with asio::write, which in non-blocking mode would fail with would_block
    // instead of waiting.
    s.non_blocking(false);
    return sent;
}

TEST_P(QuicTunnelTest, StalledLocalReaderStallsTheService) {
    // The service writes 48 MB as fast as the chain takes them; the local client reads nothing
    // until the service is blocked, then reads everything.
    constexpr std::size_t total = 48u << 20;
    std::atomic<std::size_t> pushed{0};
    std::promise<void> blocked;
    auto service = start_service([&](tcp::socket& s) {
        // Stored before the promise is fulfilled, so the test thread reads the final count once
        // its wait is over.
        pushed = push_until_blocked(s, total);
        blocked.set_value();
        const std::string chunk(64 * 1024, 'f');
        boost::system::error_code ec;
        for (std::size_t sent = pushed; sent < total && !ec;) {
            // Partial writes leave `sent` off a chunk boundary, so the last chunk is cut to land
            // exactly on the total.
            sent += asio::write(s, asio::buffer(chunk, std::min(chunk.size(), total - sent)), ec);
        }
        s.shutdown(tcp::socket::shutdown_send, ec);
    });
    const auto url = start_endpoint(service->address());
    auto s = dial(start_tunnel(url));
    // A fixed receive buffer keeps the kernel from growing it and hiding the stall by absorbing
    // more of the transfer.
    s.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
    blocked.get_future().wait();
    // Kernel buffers on four sockets and the endpoint's own queue hold some; the tunnel itself
    // holds one copy buffer and one stream window. Everything else stays with the service.
    EXPECT_LT(pushed.load(), std::size_t{24} << 20) << pushed.load();
    std::cout << "pushed before the service blocked: " << pushed.load() << " bytes\n";
    s.shutdown(tcp::socket::shutdown_send);
    const std::string got = read_all(s);
    EXPECT_EQ(got.size(), total);
    // The size shows that nothing was lost or repeated across the stall; this shows that no byte
    // was altered.
    EXPECT_EQ(got.find_first_not_of('f'), std::string::npos);
}

TEST_P(QuicTunnelTest, StalledServiceStallsTheLocalWriter) {
    if (npm()) {
        GTEST_SKIP() << "the npm endpoint hands bytes on to TCP at a few hundred KB/s: too slow "
                        "for a transfer that has to outgrow the kernel's socket buffers";
    }
    // The service reads nothing until the local client is blocked, then reads everything.
    constexpr std::size_t total = 48u << 20;
    std::promise<void> go;
    auto go_now = go.get_future().share();
    std::atomic<std::size_t> received{0};
    auto service = start_service([&](tcp::socket& s) {
        s.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
        // Until this returns the service reads nothing, so only buffers take what the client
        // pushes.
        go_now.wait();
        received = read_all(s).size();
    });
    const auto url = start_endpoint(service->address());
    auto s = dial(start_tunnel(url));
    const std::size_t pushed = push_until_blocked(s, total);
    EXPECT_LT(pushed, std::size_t{24} << 20) << pushed;
    std::cout << "pushed before the local writer blocked: " << pushed << " bytes\n";
    go.set_value();
    const std::string chunk(64 * 1024, 'f');
    for (std::size_t sent = pushed; sent < total;) {
        sent += asio::write(s, asio::buffer(chunk, std::min(chunk.size(), total - sent)));
    }
    s.shutdown(tcp::socket::shutdown_send);
    // `received` is stored once, after read_all has seen the end of input, so it goes from 0
    // straight to the final size. The longer limit allows for the whole transfer draining.
    EXPECT_TRUE(eventually([&] { return received.load() == total; }, 60s)) << received.load();
}

// Each shared test runs once per name. "npm" is the value npm() looks for; the other one selects
// the simulator.
INSTANTIATE_TEST_SUITE_P(Endpoint, QuicTunnelTest, testing::Values("npm", "sim"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessel
