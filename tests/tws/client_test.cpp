// The client's handshake and the client-id fallback against the fake gateway.

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tessel/broker/ibkr_client.hpp"
#include "tws_fixture.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using test::FakeGateway;
using test::FakeGatewayOptions;

// Adds nothing to the fixture; googletest names a suite after its class, so this gives the tests
// here a suite of their own.
class TwsClient : public test::TwsFixture {};

TEST_F(TwsClient, HandshakeAndStartApi) {
    FakeGateway gw(ctx.get_executor());
    // The closure is a temporary that lives to the end of this full expression, and run_until()
    // drives the coroutine within it, so the captured references hold while it runs. Inside,
    // checks are EXPECT_ and a co_return: the ASSERT_ macros use a plain return, which a coroutine
    // may not contain.
    auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
        auto client = co_await tws::Client::connect(address(gw), 7);
        EXPECT_TRUE(client.has_value()) << client.error();
        if (!client) co_return false;
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->managed_accounts(), "DU1234567");
        // Farm notices arrive after nextValidId; they are logged, never routed as data.
        const bool noticed = co_await eventually([&] {
            return logs.has("TWS notice 2158: Sec-def data farm connection is OK:secdefnj");
        });
        // Wound down whether or not the check held, so the gateway always closes.
        const bool wound_down = co_await wind_down(gw);
        const bool held = noticed && wound_down;
        co_return held;
    }());
    EXPECT_TRUE(ok);
    EXPECT_EQ(gw.hello(), "v100..187");
    ASSERT_FALSE(gw.received().empty());
    // The 7 given to connect() has to come back as the third field of the first message the
    // gateway recorded.
    EXPECT_EQ(gw.received().front(), (tws::Fields{"71", "2", "7", ""}));
    EXPECT_TRUE(logs.has("TWS notice 2104: Market data farm connection is OK:usfarm"));
}

TEST_F(TwsClient, ManagedAccountsWhicheverComesFirst) {
    for (const bool next_id_first : {false, true}) {
        SCOPED_TRACE(next_id_first ? "nextValidId first" : "managedAccounts first");
        FakeGatewayOptions o;
        o.next_id_first = next_id_first;
        FakeGateway gw(ctx.get_executor(), o);
        auto ok = test::run_until(ctx, [&]() -> asio::awaitable<bool> {
            auto client = co_await tws::Client::connect(address(gw), 7);
            if (!client) co_return false;
            // Polled rather than read once, so the check also holds when the account list arrives
            // after connect() has returned.
            const bool seen =
                co_await eventually([&] { return client->managed_accounts() == "DU1234567"; });
            const bool wound_down = co_await wind_down(gw);
            const bool held = seen && wound_down;
            co_return held;
        }());
        EXPECT_TRUE(ok);
    }
}

TEST_F(TwsClient, RefusesAServerItCannotSpeakWith) {
    FakeGatewayOptions o;
    o.server_version = "176";
    FakeGateway gw(ctx.get_executor(), o);
    auto r = test::run_until(ctx, tws::Client::connect(address(gw), 7));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("TWS/IB Gateway 10.30 or newer required"), std::string::npos)
        << r.error();
    // The refusal text is expected in error() alone, with nothing reported as coming from the
    // gateway.
    EXPECT_TRUE(r.gateway_error().empty()) << r.gateway_error();
}

// Pins the match on the message text: "x326y" counts although the digits sit inside a word, and a
// close during the handshake counts without any number. Error 502 and a refused TCP connection
// must not count. ConnectionRefusedIsOneAttempt covers texts where 326 comes from the address
// instead.
TEST(TwsRefusalMarkers, WhereverTheyAppear) {
    const struct {
        const char* text;
        bool refused;
    } cases[] = {
        {"TWS error 326: Unable to connect as the client id is already in use.", true},
        {"x326y", true},
        {"client id already in use?", true},
        {"connection closed during the handshake (early eof)", true},
        {"cannot connect to 127.0.0.1:4001: Connection refused", false},
        {"TWS error 502: Couldn't connect to TWS.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_client_id_refusal(c.text), c.refused) << c.text;
}

// One connect_tws() run and what it must leave behind. A row with connected_id 0 expects failure
// and must set error_has, which is searched for in the error text; the rows that connect leave it
// null because it is not read for them.
struct FallbackCase {
    const char* name;
    FakeGatewayOptions options;
    std::int32_t base;
    // Counts the first try too, so it is at least 1 in each row.
    int attempts;      // "Connecting" lines
    int connected_id;  // 0: connect_tws fails
    const char* error_has;
};

// Consecutive ids starting at from: ids(1100, 10) gives 1100 to 1109. The sum is made in int, so
// from + count - 1 has to fit.
std::set<std::int32_t> ids(int from, int count) {
    std::set<std::int32_t> out;
    for (int i = 0; i < count; ++i) out.insert(from + i);
    return out;
}

// Each row's log is compared line by line with what its base id and attempt count imply. For "base
// id busy once" that is a connect line for 1100, then one for 1101 marked "retry 2/10", and two
// warnings: "Client ID 1100 in use, trying 1101" and the one naming 1101 as the alternate.
TEST_F(TwsClient, ClientIdFallback) {
    FakeGatewayOptions busy_once;
    busy_once.busy_ids = {1100};
    FakeGatewayOptions all_busy;
    all_busy.busy_ids = ids(1100, 10);
    FakeGatewayOptions closing;  // refuses by closing, without a 326 message
    closing.busy_ids = {1100, 1101};
    closing.busy_close_only = true;
    FakeGatewayOptions early;
    early.close_after_handshake = true;
    constexpr auto kTop = std::numeric_limits<std::int32_t>::max();
    FakeGatewayOptions top_busy;
    top_busy.busy_ids = {kTop - 1, kTop};
    const FallbackCase cases[] = {
        {"base id free", {}, 1100, 1, 1100, nullptr},
        {"base id busy once", busy_once, 1100, 2, 1101, nullptr},
        {"all ten busy", all_busy, 1100, 10, 0, "all client ids 1100-1109 are in use"},
        {"refused by closing", closing, 1100, 3, 1102, nullptr},
        // Closed after startApi every time: maybe ids in use, maybe not; the text says what
        // happened.
        {"closed after the handshake", early, 1100, 10, 0, "client ids 1100-1109 refused"},
        // The ids run out before the ten attempts do: no wrap to a negative id.
        {"no id above the largest int32", top_busy, kTop - 1, 2, 0,
         "all client ids 2147483646-2147483647 are in use"},
        {"the largest int32 free", {}, kTop, 1, kTop, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each row, so that the counts below do not include lines of the rows
        // before.
        test::LogCapture case_logs;
        FakeGateway gw(ctx.get_executor(), c.options);
        const auto addr = address(gw);
        auto r = test::run_until(ctx, connect_tws(args_for(gw, c.base)));
        // Done before the ASSERT_ checks below: a failed one returns from the test at once and
        // would skip the wind-down.
        EXPECT_TRUE(test::run_until(ctx, wind_down(gw)));
        std::vector<std::string> connecting, warns, infos;
        for (const auto& l : case_logs.lines()) {
            // The warnings are compared as a whole list, so a line from another log target would
            // break the match.
            if (l.target != log::ibkr) continue;
            if (l.text.starts_with("Connecting to IBKR")) connecting.push_back(l.text);
            if (l.level == spdlog::level::warn) warns.push_back(l.text);
            if (l.level == spdlog::level::info) infos.push_back(l.text);
        }
        // Has to stop the test on a mismatch, since front() and the indexing below rely on this
        // size.
        ASSERT_EQ(static_cast<int>(connecting.size()), c.attempts);
        EXPECT_EQ(connecting.front(),
                  fmt::format("Connecting to IBKR at {} (client_id={})", addr, c.base));
        // 64-bit, so that a wrong expectation cannot wrap the way the code must not.
        const std::int64_t base = c.base;
        // k is the distance from the base id, and the retry number is one more because the first
        // try counts. For the base kTop - 1 the loop runs once: id 2147483647, "retry 2/10". The
        // 10 stays although only two ids are left.
        for (int k = 1; k < c.attempts; ++k) {
            EXPECT_EQ(connecting[static_cast<std::size_t>(k)],
                      fmt::format("Connecting to IBKR at {} (client_id={}, retry {}/10)", addr,
                                  base + k, k + 1));
        }
        std::vector<std::string> want_warns;
        // One warning for each step to a next id, hence one fewer than the attempts: with all ten
        // busy there are nine, the last being "Client ID 1108 in use, trying 1109". The failure of
        // 1109 itself adds none.
        for (int k = 0; k + 1 < c.attempts; ++k) {
            want_warns.push_back(
                fmt::format("Client ID {} in use, trying {}", base + k, base + k + 1));
        }
        if (c.connected_id != 0) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->client_id(), c.connected_id);
            if (c.connected_id == c.base) {
                EXPECT_EQ(infos.back(), "Connected to IBKR at " + addr);
            } else {
                // Appended last because the comparison below includes the order: this warning must
                // follow those about the busy ids.
                want_warns.push_back(
                    fmt::format("Connected with alternate client_id={} (original {} was in use)",
                                c.connected_id, c.base));
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
        }
        EXPECT_EQ(warns, want_warns);
    }
}

// A port with "326" in it that nothing listens on: connecting to it is refused. Fixed ports
// below the ephemeral range, so that no other test's listener takes it in between.
std::uint16_t refused_port_with_326(asio::io_context& ctx) {
    // Binding succeeds only if the port can be had, and the acceptor never listens. Its destructor
    // gives the port back on return, so a later connect finds no listener there. A failed open
    // skips the bind, and 0 means that no candidate was free.
    for (std::uint16_t port : {4326, 5326, 6326, 7326, 8326, 9326, 13260, 13261, 13262, 23260}) {
        asio::ip::tcp::acceptor a(ctx);
        boost::system::error_code ec;
        a.open(asio::ip::tcp::v4(), ec);
        if (!ec) a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    return 0;
}

// Our own error texts name the address: its digits must not read as a refused client id.
TEST_F(TwsClient, ConnectionRefusedIsOneAttempt) {
    const auto port = refused_port_with_326(ctx);
    ASSERT_NE(port, 0) << "every candidate port is taken";
    // Two failures with the digits in different places: in the port of a refused connection, and
    // in a host name that cannot resolve, as .invalid is a reserved domain.
    const struct {
        const char* host;
        std::uint16_t port;
    } cases[] = {{"127.0.0.1", port}, {"gw326.invalid", 4001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        test::LogCapture case_logs;
        Args args;
        args.host = c.host;
        args.port = c.port;
        auto r = test::run_until(ctx, connect_tws(args));
        ASSERT_FALSE(r.has_value());
        // Shows that the case is a real one: the error text does carry 326, and still there must
        // be a single attempt and no "Client ID" line.
        EXPECT_NE(r.error().find("326"), std::string::npos) << r.error();
        int attempts = 0;
        for (const auto& l : case_logs.lines()) {
            attempts += l.text.starts_with("Connecting to IBKR") ? 1 : 0;
            EXPECT_FALSE(l.text.starts_with("Client ID")) << l.text;
        }
        EXPECT_EQ(attempts, 1);
    }
}

TEST_F(TwsClient, ASilentGatewayFailsAfterTheHandshakeBound) {
    FakeGatewayOptions o;
    o.silent = true;
    FakeGateway gw(ctx.get_executor(), o);
    tws::ConnectOptions bound;
    bound.handshake_limit = std::chrono::milliseconds(300);
    auto r = test::run_until(ctx, connect_tws(args_for(gw), bound));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no API handshake within 300ms");
    // A timeout must not be taken for a busy id: moving on to another one would have logged a
    // "Client ID ... in use" warning here.
    EXPECT_EQ(texts(spdlog::level::warn, log::ibkr), std::vector<std::string>{});
    // The abandoned attempt closes its socket.
    EXPECT_TRUE(test::run_until(ctx, eventually([&] { return gw.connections_closed() == 1; })));
}

// The bound is far beyond the test's own limit: only the signal can end the connect.
TEST_F(TwsClient, ShutdownEndsAConnectAtOnce) {
    FakeGatewayOptions o;
    o.silent = true;
    FakeGateway gw(ctx.get_executor(), o);
    ShutdownSignal shutdown(ctx.get_executor());
    // Raises the signal only once the gateway has the connection open, so the stop lands during
    // the wait for the handshake and not before the connect. The closure is passed uncalled, which
    // lets co_spawn keep it alive for the detached coroutine.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await eventually([&] { return gw.connections_open() == 1; });
            shutdown.raise();
        },
        asio::detached);
    TwsSessionOptions options;
    options.handshake_limit = std::chrono::hours(1);
    auto r = test::run_until(
        ctx, start_tws_session(args_for(gw), "AAPL", shutdown.watch(), nullptr, options));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "connecting to TWS at " + address(gw) + " was stopped");
    EXPECT_TRUE(test::run_until(ctx, eventually([&] { return gw.connections_closed() == 1; })));
    // The session must end before it gets as far as asking for data, so the subscription line may
    // not appear.
    EXPECT_FALSE(logs.has("Subscribing to market depth for AAPL (10 rows, smart_depth=true)"));
}

}  // namespace
}  // namespace tessel
