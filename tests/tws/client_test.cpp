// The client's handshake and the client-id fallback against the fake gateway.

#include <boost/asio/ip/tcp.hpp>

#include "tessel/ibkr_client.hpp"
#include "tws_fixture.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using test::FakeGateway;
using test::FakeGatewayOptions;

class TwsClient : public test::TwsFixture {};

TEST_F(TwsClient, HandshakeAndStartApi) {
    FakeGateway gw(ctx.get_executor());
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
    EXPECT_EQ(gw.received().front(), (tws::Fields{"71", "2", "7", ""}));
    EXPECT_TRUE(logs.has("TWS notice 2104: Market data farm connection is OK:usfarm"));
}

TEST_F(TwsClient, RefusesAServerItCannotSpeakWith) {
    FakeGatewayOptions o;
    o.server_version = "176";
    FakeGateway gw(ctx.get_executor(), o);
    auto r = test::run_until(ctx, tws::Client::connect(address(gw), 7));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("TWS/IB Gateway 10.30 or newer required"), std::string::npos)
        << r.error();
    EXPECT_FALSE(is_client_id_refusal(r.error()));
}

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

struct FallbackCase {
    const char* name;
    FakeGatewayOptions options;
    int attempts;      // "Connecting" lines
    int connected_id;  // 0: connect_tws fails
    const char* error_has;
};

std::set<std::int32_t> ids(int from, int count) {
    std::set<std::int32_t> out;
    for (int i = 0; i < count; ++i) out.insert(from + i);
    return out;
}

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
    const FallbackCase cases[] = {
        {"base id free", {}, 1, 1100, nullptr},
        {"base id busy once", busy_once, 2, 1101, nullptr},
        {"all ten busy", all_busy, 10, 0, "326"},
        {"refused by closing", closing, 3, 1102, nullptr},
        {"closed after the handshake", early, 10, 0, "early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture case_logs;
        FakeGateway gw(ctx.get_executor(), c.options);
        const auto addr = address(gw);
        auto r = test::run_until(ctx, connect_tws(args_for(gw)));
        EXPECT_TRUE(test::run_until(ctx, wind_down(gw)));
        std::vector<std::string> connecting, warns, infos;
        for (const auto& l : case_logs.lines()) {
            if (l.target != log::ibkr) continue;
            if (l.text.starts_with("Connecting to IBKR")) connecting.push_back(l.text);
            if (l.level == spdlog::level::warn) warns.push_back(l.text);
            if (l.level == spdlog::level::info) infos.push_back(l.text);
        }
        ASSERT_EQ(static_cast<int>(connecting.size()), c.attempts);
        EXPECT_EQ(connecting.front(), "Connecting to IBKR at " + addr + " (client_id=1100)");
        for (int k = 1; k < c.attempts; ++k) {
            EXPECT_EQ(connecting[static_cast<std::size_t>(k)],
                      fmt::format("Connecting to IBKR at {} (client_id={}, retry {}/10)", addr,
                                  1100 + k, k + 1));
        }
        std::vector<std::string> want_warns;
        for (int k = 0; k + 1 < c.attempts; ++k) {
            want_warns.push_back(fmt::format("Client ID {} in use, trying {}", 1100 + k, 1101 + k));
        }
        if (c.connected_id != 0) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->client_id(), c.connected_id);
            if (c.connected_id == 1100) {
                EXPECT_EQ(infos.back(), "Connected to IBKR at " + addr);
            } else {
                want_warns.push_back(
                    fmt::format("Connected with alternate client_id={} (original 1100 was in use)",
                                c.connected_id));
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
        }
        EXPECT_EQ(warns, want_warns);
    }
}

TEST_F(TwsClient, ConnectionRefusedIsOneAttempt) {
    std::uint16_t port = 0;
    {
        asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    Args args;
    args.host = "127.0.0.1";
    args.port = port;
    auto r = test::run_until(ctx, connect_tws(args));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(is_client_id_refusal(r.error())) << r.error();
    int attempts = 0;
    for (const auto& l : logs.lines()) attempts += l.text.starts_with("Connecting to IBKR") ? 1 : 0;
    EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tessel
