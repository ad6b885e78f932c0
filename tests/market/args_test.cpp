#include "tessel/core/args.hpp"

#include <gtest/gtest.h>

using tessel::Args;
using tessel::ArgsExit;
using tessel::parse_args;

namespace {

Args parsed(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "tessel-gui");
    auto r = parse_args(argv);
    EXPECT_TRUE(std::holds_alternative<Args>(r));
    return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

TEST(Args, DefaultsWithoutArguments) {
    const Args a = parsed({});
    EXPECT_EQ(a, Args{});
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_EQ(a.depth, 10u);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_EQ(a.remote, std::string("wss://") + tessel::relay_host() + "/api/ws/l2");
    EXPECT_EQ(a.quic_url, std::string("quic://") + tessel::relay_host() + ":4433");
    EXPECT_EQ(a.tunnel_quic_url, a.quic_url);
    EXPECT_EQ(a.log_file, "/tmp/tessel-tui.log");
    EXPECT_FALSE(a.symbol || a.api_key || a.host || a.port || a.tunnel_ibkr_host);
}

TEST(Args, EveryOptionIsRead) {
    const Args a = parsed({"aapl",
                           "--host",
                           "gw",
                           "--port",
                           "4002",
                           "--client-id",
                           "7",
                           "--ibkr-rows",
                           "20",
                           "--depth",
                           "3",
                           "--luld-enabled",
                           "--chart",
                           "--remote",
                           "ws://r",
                           "--api-key",
                           "k",
                           "--direct",
                           "--quic-url",
                           "quic://q:1",
                           "--protocol",
                           "ws",
                           "--tunnel-quic-url",
                           "quic://t:2",
                           "--tunnel-ibkr-host",
                           "h:4001",
                           "--log-level",
                           "debug",
                           "--log-file",
                           "/tmp/x.log"});
    EXPECT_EQ(a.symbol, "aapl");
    EXPECT_EQ(a.host, "gw");
    EXPECT_EQ(a.port, 4002);
    EXPECT_EQ(a.client_id, 7);
    EXPECT_EQ(a.ibkr_rows, 20);
    EXPECT_EQ(a.depth, 3u);
    EXPECT_TRUE(a.luld_enabled && a.chart && a.direct);
    EXPECT_EQ(a.remote, "ws://r");
    EXPECT_EQ(a.api_key, "k");
    EXPECT_EQ(a.quic_url, "quic://q:1");
    EXPECT_EQ(a.protocol, "ws");
    EXPECT_EQ(a.tunnel_quic_url, "quic://t:2");
    EXPECT_EQ(a.tunnel_ibkr_host, "h:4001");
    EXPECT_EQ(a.log_level, "debug");
    EXPECT_EQ(a.log_file, "/tmp/x.log");
}

TEST(Args, AnyParseErrorFallsBackToAllDefaults) {
    const std::vector<std::vector<std::string>> bad = {
        {"MSFT", "--depth", "20", "--bogus"},
        {"--port", "70000"},
        {"--depth", "-1"},
        {"--client-id", "abc"},
        {"A", "B"},
        {"-d", "5"},
    };
    for (const auto& argv : bad) EXPECT_EQ(parsed(argv), Args{}) << argv[0];
}

TEST(Args, HelpAndVersionExit) {
    auto help = parse_args({"tessel-gui", "--help"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(help));
    const auto& text = std::get<ArgsExit>(help).text;
    for (const char* piece :
         {"Level II market depth viewer", "--tunnel-ibkr-host", "SYMBOL",
          "Initial display depth (runtime-adjustable with +/- keys)", "LOG_FILE"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    auto version = parse_args({"tessel-gui", "--version"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(version));
    EXPECT_EQ(std::get<ArgsExit>(version).text,
              std::string("0.5.40 (") + tessel::build_revision() + ")\n");
}

}  // namespace
