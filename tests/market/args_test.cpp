/*
 * Checks the command-line parser from both of its outcomes. parse_args returns either a filled
 * Args or an ArgsExit holding the text, exit status and output stream with which the program
 * should end. Tests of accepted input go through the parsed helper, which supplies the program
 * name and reports an unexpected exit; tests of errors, help and version call parse_args directly
 * and inspect the ArgsExit. Expected defaults that depend on the relay are built from
 * relay_host().
 */
#include "tessel/core/args.hpp"

#include <gtest/gtest.h>

using tessel::Args;
using tessel::ArgsExit;
using tessel::parse_args;

namespace {

using Argv = std::vector<std::string>;

// Puts the program name in front, since parse_args expects it as the first element. An unexpected
// exit is recorded as a non-fatal failure, because gtest's fatal assertions cannot be used in a
// function that returns a value; the caller then goes on with default Args.
Args parsed(Argv argv) {
    argv.insert(argv.begin(), "tessel-gui");
    auto r = parse_args(argv);
    if (auto* exit = std::get_if<ArgsExit>(&r)) ADD_FAILURE() << exit->text;
    return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

// Labels a failure with the arguments that caused it, since the loops below run many command lines
// through the same checks.
std::string joined(const Argv& argv) {
    std::string s;
    for (const auto& a : argv) s += a + " ";
    return s;
}

TEST(Args, DefaultsWithoutArguments) {
    const Args a = parsed({});
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.depth, 10u);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_FALSE(a.luld_enabled || a.chart);
    // Built from relay_host() so that the test holds whatever host the build names.
    EXPECT_EQ(a.remote, std::string("wss://") + tessel::relay_host() + "/api/ws/l2");
    EXPECT_EQ(a.quic_url, std::string("quic://") + tessel::relay_host() + ":4433");
    EXPECT_EQ(a.tunnel_quic_url, a.quic_url);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_FALSE(a.log_file) << *a.log_file;
    // Options without a default stay empty, so later code can tell "not given" from any given
    // value.
    EXPECT_FALSE(a.symbol || a.api_key || a.host || a.port || a.tunnel_ibkr_host);
}

TEST(Args, EveryOptionIsRead) {
    // Every value differs from its default, so an option that was parsed but dropped would show.
    // The two QUIC addresses also differ from each other, which would reveal a swap. --direct is
    // left out because it contradicts --protocol quic-tunnel.
    const Args a = parsed({"aapl",        "--host",
                           "gw",          "--port",
                           "4002",        "--client-id",
                           "7",           "--ibkr-rows",
                           "20",          "--depth",
                           "3",           "--luld-enabled",
                           "--chart",     "--remote",
                           "ws://r",      "--api-key",
                           "k",           "--quic-url",
                           "quic://q:1",  "--protocol",
                           "quic-tunnel", "--tunnel-quic-url",
                           "quic://t:2",  "--tunnel-ibkr-host",
                           "h:4001",      "--log-level",
                           "debug",       "--log-file",
                           "/tmp/x.log"});
    // The symbol is kept as typed; the parser does not upper-case it.
    EXPECT_EQ(a.symbol, "aapl");
    EXPECT_EQ(a.host, "gw");
    EXPECT_EQ(a.port, 4002);
    EXPECT_EQ(a.client_id, 7);
    EXPECT_EQ(a.ibkr_rows, 20);
    // Below the slider's minimum of 10, yet kept: the parser does not limit the depth,
    // merge_startup does.
    EXPECT_EQ(a.depth, 3u);
    EXPECT_TRUE(a.luld_enabled && a.chart);
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.remote, "ws://r");
    EXPECT_EQ(a.api_key, "k");
    EXPECT_EQ(a.quic_url, "quic://q:1");
    EXPECT_EQ(a.protocol, "quic-tunnel");
    EXPECT_EQ(a.tunnel_quic_url, "quic://t:2");
    EXPECT_EQ(a.tunnel_ibkr_host, "h:4001");
    EXPECT_EQ(a.log_level, "debug");
    EXPECT_EQ(a.log_file, "/tmp/x.log");
}

// The flag and the protocol name must never disagree, whichever of them was given. Giving both is
// accepted when they say the same; --direct with --protocol ws is among the errors further down.
TEST(Args, ProtocolAndDirectAgree) {
    for (const char* p : {"ws", "quic", "quic-tunnel"}) {
        const Args a = parsed({"--protocol", p});
        EXPECT_EQ(a.protocol, p);
        EXPECT_FALSE(a.direct) << p;
    }
    for (const Argv& argv : {Argv{"--direct"}, Argv{"--protocol", "direct"},
                             Argv{"--direct", "--protocol", "direct"}}) {
        const Args a = parsed(argv);
        EXPECT_EQ(a.protocol, "direct") << joined(argv);
        EXPECT_TRUE(a.direct) << joined(argv);
    }
}

TEST(Args, NumbersAtTheirLimitsAreTakenAsDecimal) {
    EXPECT_EQ(parsed({"--port", "1"}).port, 1);
    EXPECT_EQ(parsed({"--port", "65535"}).port, 65535);
    EXPECT_EQ(parsed({"--client-id", "0"}).client_id, 0);
    // The largest 32-bit signed value; one more is refused in the error table below.
    EXPECT_EQ(parsed({"--client-id", "2147483647"}).client_id, 2147483647);
    EXPECT_EQ(parsed({"--ibkr-rows", "1"}).ibkr_rows, 1);
    EXPECT_EQ(parsed({"--ibkr-rows", "50"}).ibkr_rows, 50);
    EXPECT_EQ(parsed({"--depth", "0"}).depth, 0u);
    // Above the display's range is still a depth: the window brings it into range.
    EXPECT_EQ(parsed({"--depth", "1000"}).depth, 1000u);
    // A leading zero is not octal, as CLI11's own conversion would read it.
    EXPECT_EQ(parsed({"--depth", "010"}).depth, 10u);
    // Read as octal, 04001 would be 2049, a valid port, so the mistake would pass without an
    // error.
    EXPECT_EQ(parsed({"--port", "04001"}).port, 4001);
}

TEST(Args, ExactErrorText) {
    auto r = parse_args({"tessel-gui", "--protocl"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    // Compares the whole ArgsExit, so the wording, status 2 and the error stream are all pinned
    // here; the table test below only looks for parts of the text.
    EXPECT_EQ(std::get<ArgsExit>(r),
              (ArgsExit{"tessel-gui: The following argument was not expected: --protocl\n"
                        "Run with --help for more information.\n",
                        2, ArgsExit::Stream::standard_error}));
    // Named as the program was started, e.g. the installed name.
    r = parse_args({"/usr/bin/ovl2", "--depth", "abc"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
    // Only the last part of the path /usr/bin/ovl2 appears in the message.
    EXPECT_EQ(std::get<ArgsExit>(r).text,
              "ovl2: --depth: must be a whole number of 0 or more, not abc\n"
              "Run with --help for more information.\n");
}

// Each row breaks one rule, and the message must name the culprit so that the user can find it.
// The checks stay loose about the wording in between.
TEST(Args, EveryParseErrorExitsWithStatus2NamingTheOption) {
    struct Case {
        Argv argv;
        std::string named;
    };
    // Numeric rows sit just outside the accepted range where there is one: port 0 and 65536, rows
    // 0 and 51, client id -1 and 2147483648. The 23-digit depth does not fit in 64 bits and must
    // be refused, not wrapped. "WS" shows that protocol names are case-sensitive, and "B" is a
    // second positional argument where only one symbol is taken.
    const std::vector<Case> cases = {
        {{"--protocl", "ws"}, "--protocl"},
        {{"MSFT", "--depth", "20", "--bogus"}, "--bogus"},
        {{"A", "B"}, "B"},
        {{"-d", "5"}, "-d"},
        {{"--protocol", "foo"}, "--protocol"},
        {{"--protocol", "WS"}, "--protocol"},
        {{"--direct", "--protocol", "ws"}, "--direct"},
        {{"--depth", "abc"}, "--depth"},
        {{"--depth", "-5"}, "--depth"},
        {{"--depth", "1.5"}, "--depth"},
        {{"--depth", "99999999999999999999999"}, "--depth"},
        {{"--depth"}, "--depth"},
        {{"--port", "0"}, "--port"},
        {{"--port", "65536"}, "--port"},
        {{"--port", "0x10"}, "--port"},
        {{"--client-id", "-1"}, "--client-id"},
        {{"--client-id", "2147483648"}, "--client-id"},
        {{"--client-id", "abc"}, "--client-id"},
        {{"--ibkr-rows", "0"}, "--ibkr-rows"},
        {{"--ibkr-rows", "51"}, "--ibkr-rows"},
        {{"--log-level", "loud"}, "--log-level"},
        {{"--log-level", "off"}, "--log-level"},
        {{"--log-file", ""}, "--log-file"},
    };
    for (const auto& c : cases) {
        Argv argv = c.argv;
        argv.insert(argv.begin(), "tessel-gui");
        auto r = parse_args(argv);
        // Fatal, because std::get on the next line would throw if the arguments had been accepted.
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(r)) << joined(c.argv);
        const auto& exit = std::get<ArgsExit>(r);
        EXPECT_EQ(exit.exit_code, 2) << joined(c.argv);
        EXPECT_EQ(exit.stream, ArgsExit::Stream::standard_error) << joined(c.argv);
        EXPECT_TRUE(exit.text.starts_with("tessel-gui: ")) << exit.text;
        EXPECT_TRUE(exit.text.ends_with("\nRun with --help for more information.\n")) << exit.text;
        EXPECT_NE(exit.text.find(c.named), std::string::npos) << exit.text;
    }
}

TEST(Args, AMistypedKeyOptionDoesNotEchoTheKey) {
    // Both ways of attaching a value are tried. In the first, MSFT already fills the symbol, so
    // the key is left over as an extra argument that an error message could list; in the second it
    // is part of the same argument as the unknown option.
    for (const Argv& argv : {Argv{"tessel-gui", "MSFT", "--apikey", "s3cr3t-key"},
                             Argv{"tessel-gui", "--apikey=s3cr3t-key"}}) {
        auto r = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(r));
        const auto& text = std::get<ArgsExit>(r).text;
        // The newline in the searched text matters: it proves that nothing follows the option
        // name, not even "=" and a value.
        EXPECT_NE(text.find("not expected: --apikey\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
}

// Help and version were asked for, so they end with status 0 on standard output, where they can be
// piped; errors use status 2 and the error stream.
TEST(Args, HelpAndVersionGoToStandardOutput) {
    auto help = parse_args({"tessel-gui", "--help"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(help));
    const auto& h = std::get<ArgsExit>(help);
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.stream, ArgsExit::Stream::standard_output);
    // Fragments are checked instead of the full text, so the layout of the help can change without
    // breaking the test.
    for (const char* piece :
         {"Level II market depth viewer", "--tunnel-ibkr-host", "SYMBOL",
          "Initial display depth (runtime-adjustable with +/- keys)", "LOG_FILE",
          "TWS / IB Gateway host for --protocol direct (default 127.0.0.1)",
          "TWS / IB Gateway port for --protocol direct (default 4001)",
          "Price chart (not available yet"}) {
        EXPECT_NE(h.text.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(h.text.find("tessel-tui.log"), std::string::npos) << h.text;

    auto version = parse_args({"tessel-gui", "--version"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(version));
    const auto& v = std::get<ArgsExit>(version);
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.stream, ArgsExit::Stream::standard_output);
    // The opening parenthesis pins where the version number ends, so a longer number with the same
    // beginning would fail.
    EXPECT_TRUE(v.text.starts_with(std::string(tessel::program_version()) + " (")) << v.text;
}

}  // namespace
