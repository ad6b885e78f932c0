#include "tessel/backend/commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "recording_shell.hpp"
#include "run_async.hpp"
#include "tessel/backend/startup.hpp"

namespace fs = std::filesystem;
using namespace tessel;
using namespace tessel::backend;
using nlohmann::json;
using tessel::test::run_until;

namespace {

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessel-cmd-XXXXXX";
        home_ = mkdtemp(tmpl);
        StartupValues start;
        start.settings = {"wss://relay.test/api/ws/l2", "quic", "quic://relay.test:4433",
                          "quic://relay.test:4433",     "",     std::nullopt};
        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        backend_ = std::make_shared<Backend>(
            Backend{std::make_shared<AppState>(ctx_.get_executor(), start), shell_,
                    Environment{home_.string(), std::nullopt}, store_});
    }
    void TearDown() override {
        (void)call("disconnect");
        fs::remove_all(home_);
    }

    CommandResult call(std::string name, json args = json::object()) {
        return run_until(ctx_, run_command(backend_, std::move(name), std::move(args), "main"));
    }
    fs::path settings_file() const {
        return home_ / ".config/orvane/tessel-gui/config/settings.json";
    }
    std::string read_settings() const {
        std::ifstream in(settings_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    boost::asio::io_context ctx_;
    fs::path home_;
    std::shared_ptr<tessel::test::RecordingShell> shell_;
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<Backend> backend_;
};

TEST_F(Commands, StateAndSettingsAfterStartUp) {
    auto state = call("get_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->dump(),
              R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false,"luld_enabled":false})");
    auto settings = call("get_settings", nullptr);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->dump(),
              R"({"remote":"wss://relay.test/api/ws/l2","api_key":"","protocol":"quic",)"
              R"("quic_url":"quic://relay.test:4433","tunnel_quic_url":"quic://relay.test:4433",)"
              R"("tunnel_ibkr_host":""})");
    auto version = call("get_version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->get<std::string>(), get_version());
    EXPECT_TRUE(get_version().starts_with("0.9.1 ("));
}

TEST_F(Commands, SetDepthClampsStoresForcesAnEmissionAndPersists) {
    ASSERT_TRUE(call("set_depth", {{"depth", 0}}));
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    EXPECT_TRUE(backend_->state->force_emit.load());
    EXPECT_NE(read_settings().find(R"("depth": 10,)"), std::string::npos) << read_settings();

    ASSERT_TRUE(call("set_depth", {{"depth", 60}}));
    EXPECT_EQ(backend_->state->depth.get(), 50u);
    EXPECT_NE(read_settings().find(R"("depth": 50,)"), std::string::npos) << read_settings();

    ASSERT_TRUE(call("set_depth", {{"depth", 25}}));
    EXPECT_EQ(backend_->state->depth.get(), 25u);
    EXPECT_EQ(read_settings(),
              "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
              "  \"quic_url\": null,\n  \"depth\": 25,\n  \"tunnel_quic_url\": null,\n"
              "  \"tunnel_ibkr_host\": null\n}");
    EXPECT_TRUE(shell_->events().empty()) << "set_depth while disconnected emits nothing";
}

TEST_F(Commands, StateReportsTheLuldSwitch) {
    // As --luld-enabled leaves it at start-up, and as the page's box then changes it.
    backend_->state->luld_enabled.set(true);
    EXPECT_EQ((*call("get_state"))["luld_enabled"], true);
    ASSERT_TRUE(call("set_luld_enabled", {{"enabled", false}}));
    EXPECT_EQ((*call("get_state"))["luld_enabled"], false);
}

TEST_F(Commands, DisplayTogglesAndWindowOperations) {
    ASSERT_TRUE(call("set_stats_visible", {{"visible", false}}));
    ASSERT_TRUE(call("set_always_on_top", {{"enabled", true}}));
    EXPECT_TRUE(shell_->always_on_top());
    auto state = call("get_state");
    EXPECT_EQ((*state)["stats_visible"], false);
    EXPECT_EQ((*state)["always_on_top"], true);

    shell_->fail_window_ops(true);
    auto refused = call("set_always_on_top", {{"enabled", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the window manager refused");
    EXPECT_FALSE(backend_->state->always_on_top.get()) << "the stored value changes anyway";
    auto not_closed = call("close_window");
    ASSERT_FALSE(not_closed);
    EXPECT_EQ(not_closed.error(), "the window manager refused");

    shell_->fail_window_ops(false);
    ASSERT_TRUE(call("close_window"));
    EXPECT_FALSE(shell_->open());
}

TEST_F(Commands, SaveSettingsStoresKeySeparatelyAndKeepsTheFileDepth) {
    ASSERT_TRUE(call("set_depth", {{"depth", 30}}));
    json args = {{"remote", "ws://127.0.0.1:9001/l2"},
                 {"apiKey", " secret "},
                 {"protocol", "ws"},
                 {"quicUrl", "quic://127.0.0.1:4433"},
                 {"tunnelQuicUrl", ""},
                 {"tunnelIbkrHost", "gw:4001"}};
    auto saved = call("save_settings", args);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(store_->read_api_key(), " secret ") << "the key is stored exactly as typed";
    EXPECT_EQ(
        read_settings(),
        "{\n  \"remote\": \"ws://127.0.0.1:9001/l2\",\n  \"api_key\": null,\n"
        "  \"protocol\": \"ws\",\n  \"quic_url\": \"quic://127.0.0.1:4433\",\n"
        "  \"depth\": 30,\n  \"tunnel_quic_url\": \"\",\n  \"tunnel_ibkr_host\": \"gw:4001\"\n}");
    EXPECT_EQ((*call("get_settings"))["api_key"], " secret ");

    args["apiKey"] = "";
    ASSERT_TRUE(call("save_settings", args));
    EXPECT_EQ(store_->read_api_key(), std::nullopt) << "an empty key deletes the entry";
    EXPECT_EQ((*call("get_settings"))["api_key"], "");
    EXPECT_TRUE(shell_->events().empty()) << "no connection attempt while disconnected";
}

TEST_F(Commands, SaveSettingsFailureIsReturnedAfterTheSettingsChanged) {
    backend_->env = Environment{};  // no home: there is nowhere to write
    auto r = call("save_settings", {{"remote", "ws://x"},
                                    {"apiKey", ""},
                                    {"protocol", "ws"},
                                    {"quicUrl", ""},
                                    {"tunnelQuicUrl", ""},
                                    {"tunnelIbkrHost", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not determine config directory");
    EXPECT_EQ(backend_->state->settings.get().remote, "ws://x");
}

TEST_F(Commands, ConnectNormalisesItsArguments) {
    auto empty = call("connect", {{"symbol", "  \t "}, {"depth", 20}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Symbol cannot be empty");
    EXPECT_EQ(backend_->state->depth.get(), 10u) << "rejected before any state change";

    auto r = call("connect", {{"symbol", " msft "}, {"depth", 5}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    EXPECT_EQ(backend_->state->symbol.get(), "MSFT");
    ASSERT_TRUE(call("connect", {{"symbol", "msft"}, {"depth", 70}}));
    EXPECT_EQ(backend_->state->depth.get(), 50u);
    ASSERT_TRUE(call("disconnect"));
    EXPECT_FALSE(backend_->state->connected.get());
}

TEST_F(Commands, CallsThatCannotBeDecodedNeverReachAHandler) {
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"set_dept", {{"depth", 20}}, "unknown command `set_dept`"},
        {"Set_depth", {{"depth", 20}}, "unknown command `Set_depth`"},
        {"set_depth", {{"depth", "20"}}, "invalid args `depth` for command `set_depth`"},
        {"set_depth", {{"depth", -1}}, "invalid args `depth` for command `set_depth`"},
        {"set_depth", {{"depth", 20.5}}, "invalid args `depth` for command `set_depth`"},
        {"set_depth", {{"Depth", 20}}, "invalid args `depth` for command `set_depth`"},
        {"set_depth", json::array({20}), "invalid args for command `set_depth`"},
        {"set_stats_visible", {{"visible", 1}}, "invalid args `visible` for command"},
        {"save_settings", {{"remote", "x"}, {"api_key", "k"}}, "invalid args `apiKey`"},
        {"connect", {{"symbol", "AAPL"}}, "invalid args `depth` for command `connect`"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        ASSERT_FALSE(r) << c.name << " " << c.args.dump();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    EXPECT_TRUE(backend_->state->stats_visible.get());
    EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
