/*
 * Checks how start-up values are chosen and how a ticker symbol is cleaned up. The first tests
 * feed command-line arguments, saved settings and an optional stored key through merge_startup and
 * compare the merged result. The later ones pass symbols to auto_connect_symbol, and the last
 * group repeats that, together with normalize_symbol, under a Turkish locale. That group changes
 * the locale of the whole process, so its fixture puts the earlier one back after the test.
 */
#include "tessel/backend/startup.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

using namespace tessel;
using namespace tessel::backend;

namespace {

TEST(Startup, StoredValuesWinOverTheCommandLine) {
    Args args;
    args.remote = "wss://cli/l2";
    args.protocol = "ws";
    args.depth = 3;
    args.api_key = "cli-key";
    args.tunnel_ibkr_host = "cli-gw:4001";
    args.luld_enabled = true;
    args.ibkr_rows = 7;
    args.client_id = 2200;
    args.host = "gw.lan";
    args.port = 7497;

    // With nothing saved and no stored key, the arguments fill every gap. The direct address is
    // joined from two of them: host gw.lan and port 7497 give "gw.lan:7497".
    auto fallback = merge_startup(args, SavedSettings{}, std::nullopt);
    EXPECT_EQ(fallback.settings.remote, "wss://cli/l2");
    EXPECT_EQ(fallback.settings.protocol, "ws");
    EXPECT_EQ(fallback.settings.quic_url, args.quic_url);
    EXPECT_EQ(fallback.settings.tunnel_ibkr_host, "cli-gw:4001");
    EXPECT_EQ(fallback.settings.direct_ibkr_host, "gw.lan:7497");
    EXPECT_EQ(fallback.client_id, 2200);
    EXPECT_EQ(fallback.settings.api_key, "cli-key");
    EXPECT_EQ(fallback.depth, 10u) << "the page's slider cannot show 3 levels";
    EXPECT_EQ(fallback.ibkr_rows, 7);
    EXPECT_TRUE(fallback.luld_enabled);

    SavedSettings saved;
    saved.remote = "wss://stored/l2";
    saved.protocol = "quic";
    saved.depth = 25;
    saved.tunnel_ibkr_host = "stored-gw:4001";
    saved.direct_ibkr_host = "10.0.0.5:4002";
    auto merged = merge_startup(args, saved, std::string("store-key"));
    EXPECT_EQ(merged.settings.remote, "wss://stored/l2");
    EXPECT_EQ(merged.settings.protocol, "quic");
    EXPECT_EQ(merged.settings.tunnel_ibkr_host, "stored-gw:4001");
    EXPECT_EQ(merged.settings.direct_ibkr_host, "10.0.0.5:4002");
    EXPECT_EQ(merge_startup(Args{}, SavedSettings{}, std::nullopt).settings.direct_ibkr_host,
              "127.0.0.1:4001");
    // The stored key beats the "cli-key" still present in args.
    EXPECT_EQ(merged.settings.api_key, "store-key");
    EXPECT_EQ(merged.depth, 25u);

    // A key still in the file is one the store did not take; it is the newest of all.
    saved.api_key = "file-key";
    EXPECT_EQ(merge_startup(args, saved, std::string("store-key")).settings.api_key, "file-key");
    EXPECT_EQ(merge_startup(args, saved, std::nullopt).settings.api_key, "file-key");
}

TEST(Startup, TheDisplayDepthIsWhatTheSliderCanShow) {
    // From the command line or from a hand-edited file, the depth lands in 10..50.
    for (const auto& [given, want] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 10},
             {9, 10},
             {10, 10},
             {37, 37},
             {50, 50},
             {51, 50},
             {60, 50},
             {std::numeric_limits<std::uint64_t>::max(), 50}}) {
        // Each depth goes in twice, once by each route, with the other source left at its default,
        // so a route that skipped the limit would show.
        Args args;
        args.depth = given;
        EXPECT_EQ(merge_startup(args, SavedSettings{}, std::nullopt).depth, want) << given;
        SavedSettings saved;
        saved.depth = given;
        EXPECT_EQ(merge_startup(Args{}, saved, std::nullopt).depth, want) << given;
    }
}

TEST(Startup, AutoConnectOnlyForANonEmptySymbol) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt}, {"  aapl ", "AAPL"}, {"   ", std::nullopt},
        {"", std::nullopt},           {"brk.b", "BRK.B"},  {"\tMsFt\n", "MSFT"},
    };
    for (const auto& [given, want] : cases) {
        StartupValues v;
        v.symbol = given;
        EXPECT_EQ(auto_connect_symbol(v), want) << given.value_or("<none>");
    }
}

// GTK sets the process locale from the environment before the symbol is normalised.
class TurkishLocale : public ::testing::Test {
  protected:
    void SetUp() override {
        // The string setlocale returns may be overwritten by a later call, so it is copied before
        // the locale changes.
        const char* before = std::setlocale(LC_ALL, nullptr);
        saved_ = before != nullptr ? before : "C";
        // The locale built into the build tree (tests/backend/CMakeLists.txt); glibc reads
        // LOCPATH on every setlocale.
        ::setenv("LOCPATH", TESSEL_TEST_LOCALES, 1);
        // A fatal failure here skips the test body, which would otherwise run in the old locale
        // and prove nothing; TearDown still runs.
        ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr)
            << "tr_TR.UTF-8 is missing from " << TESSEL_TEST_LOCALES;
    }
    void TearDown() override {
        // The locale belongs to the process, so without this later tests in the same run would
        // stay in Turkish.
        std::setlocale(LC_ALL, saved_.c_str());
        ::unsetenv("LOCPATH");
    }

  private:
    std::string saved_;
};

// In Turkish the capital of i is a dotted İ, so upper-casing by the locale would not turn "ibm"
// into "IBM". Symbols have to come out the same in every locale.
TEST_F(TurkishLocale, SymbolsFollowAsciiRules) {
    // The last case is whitespace only: trimming leaves nothing, and the answer is then no symbol,
    // not an empty one.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"ibm", "IBM"},
        {" \tmsft\r\n", "MSFT"},
        {"brk.b", "BRK.B"},
        {"\v\f", std::nullopt},
    };
    for (const auto& [given, want] : cases) {
        EXPECT_EQ(normalize_symbol(given), want) << given;
        StartupValues v;
        v.symbol = given;
        EXPECT_EQ(auto_connect_symbol(v), want) << given;
    }
}

}  // namespace
