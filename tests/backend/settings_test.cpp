#include "tessel/backend/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tessel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A throw-away HOME with nothing in it.
class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessel-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        env_.home = home_.string();
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path regular() const { return home_ / ".config/orvane/tessel-gui/config/settings.json"; }
    SavedSettings load() { return SettingsFile(env_).load(store_); }
    fs::path legacy() const { return home_ / ".config/orvane/tessel-gui.json"; }

    fs::path home_;
    Environment env_;
    MemoryCredentialStore store_;
};

const std::string fresh_depth_15 =
    "{\n"
    "  \"remote\": null,\n"
    "  \"api_key\": null,\n"
    "  \"protocol\": null,\n"
    "  \"quic_url\": null,\n"
    "  \"depth\": 15,\n"
    "  \"tunnel_quic_url\": null,\n"
    "  \"tunnel_ibkr_host\": null\n"
    "}";

TEST(SettingsFormat, WritesEveryMemberInOrderWithJsonEscaping) {
    EXPECT_EQ(serialize_settings(SavedSettings{.depth = 15}), fresh_depth_15);

    const SavedSettings full{.remote = "wss://relay.example/ws?q=\"a\\b\"",
                             .api_key = "k\n\t\x01",
                             .protocol = "quic",
                             .quic_url = "quic://relay.example:4433/",
                             .depth = std::numeric_limits<std::uint64_t>::max(),
                             .tunnel_quic_url = "Zürich",
                             .tunnel_ibkr_host = ""};
    EXPECT_EQ(serialize_settings(full),
              "{\n"
              "  \"remote\": \"wss://relay.example/ws?q=\\\"a\\\\b\\\"\",\n"
              "  \"api_key\": \"k\\n\\t\\u0001\",\n"
              "  \"protocol\": \"quic\",\n"
              "  \"quic_url\": \"quic://relay.example:4433/\",\n"
              "  \"depth\": 18446744073709551615,\n"
              "  \"tunnel_quic_url\": \"Zürich\",\n"
              "  \"tunnel_ibkr_host\": \"\"\n"
              "}");
    EXPECT_EQ(parse_settings(serialize_settings(full)), full);
}

struct ReadCase {
    const char* name;
    std::string text;
    SavedSettings expected;
};

TEST(SettingsFormat, ReadsWhatTheRulesAllow) {
    const ReadCase cases[] = {
        {"depth only", R"({"depth": 25})", {.depth = 25}},
        {"empty object", "{}", {}},
        {"nulls mean absent",
         R"({"remote": null, "api_key": null, "protocol": null, "quic_url": null,
             "depth": null, "tunnel_quic_url": null, "tunnel_ibkr_host": null})",
         {}},
        {"any member order",
         R"({"tunnel_ibkr_host": "h", "remote": "r", "depth": 0})",
         {.remote = "r", .depth = 0, .tunnel_ibkr_host = "h"}},
        {"unknown members of any shape are ignored",
         R"({"theme": {"a": [1, {"b": true}], "a": -2.5}, "remote": "r", "extra": [[], {}]})",
         {.remote = "r"}},
        {"escapes are decoded",
         R"({"protocol": "q\u00fcic\n\"", "api_key": "\ud83d\ude00"})",
         {.api_key = "\xF0\x9F\x98\x80", .protocol = "q\xC3\xBCic\n\""}},
        {"largest machine word",
         R"({"depth": 18446744073709551615})",
         {.depth = std::numeric_limits<std::uint64_t>::max()}},
        {"seven-value array",
         R"(["r", "k", "quic", "q", 30, "t", "h"])",
         {.remote = "r",
          .api_key = "k",
          .protocol = "quic",
          .quic_url = "q",
          .depth = 30,
          .tunnel_quic_url = "t",
          .tunnel_ibkr_host = "h"}},
        {"seven-value array of nulls", "[null, null, null, null, null, null, null]", {}},
        {"what older versions wrote", fresh_depth_15 + "\n", {.depth = 15}},
        {"unknown members repeated, of any shape",
         R"({"theme": 1, "depth": 12, "theme": {"a": 1}, "theme": null, "x": [], "x": []})",
         {.depth = 12}},
        {"known names inside an unknown member are not members",
         R"({"extra": {"depth": 1, "depth": 2, "remote": 5}, "depth": 30, "more": {"depth": 3}})",
         {.depth = 30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
    }
}

TEST(SettingsFormat, RejectsTheWholeFileOnAnyFault) {
    const std::pair<const char*, std::string> cases[] = {
        {"negative depth", R"({"depth": -1})"},
        {"minus zero depth", R"({"depth": -0})"},
        {"text depth", R"({"depth": "10"})"},
        {"fractional depth", R"({"depth": 1.5})"},
        {"whole depth written as a fraction", R"({"depth": 10.0})"},
        {"exponent depth", R"({"depth": 1e2})"},
        {"depth beyond a machine word", R"({"depth": 18446744073709551616})"},
        {"number as text field", R"({"remote": 5})"},
        {"boolean as text field", R"({"protocol": true})"},
        {"array as text field", R"({"quic_url": ["x"]})"},
        {"object as text field", R"({"tunnel_ibkr_host": {}})"},
        {"member given twice", R"({"depth": 1, "depth": 1})"},
        {"member given twice, once null", R"({"remote": "a", "remote": null})"},
        {"member given twice beside unknown ones", R"({"x": 1, "depth": 1, "y": 2, "depth": 1})"},
        {"empty text", ""},
        {"truncated", R"({"depth": 15,)"},
        {"trailing comma", R"({"depth": 15,})"},
        {"text after the object", R"({"depth": 15} {})"},
        {"comment", "/* depth */ {\"depth\": 15}"},
        {"null document", "null"},
        {"number document", "15"},
        {"text document", R"("depth")"},
        {"six-value array", R"(["r", "k", "quic", "q", 30, "t"])"},
        {"eight-value array", R"(["r", "k", "quic", "q", 30, "t", "h", null])"},
        {"array with a wrong type", R"(["r", "k", "quic", "q", "30", "t", "h"])"},
        {"array with a nested array", R"([[], null, null, null, null, null, null])"},
        {"invalid byte in a value", "{\"remote\": \"caf\xE9\"}"},
        {"invalid byte in an unknown member", "{\"th\xFF\": null}"},
        {"overlong encoding", "{\"remote\": \"\xC0\xAF\"}"},
        {"UTF-8 encoded surrogate", "{\"remote\": \"\xED\xA0\x80\"}"},
        {"lone surrogate escape", R"({"remote": "\ud800"})"},
        {"raw control character", "{\"remote\": \"a\x01\"}"},
        {"NUL byte after the object", "{}\0"s},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(parse_settings(text), std::nullopt) << name;
    }
}

TEST(SettingsLocation, FollowsXdgConfigHomeThenHome) {
    const fs::path tail = "orvane/tessel-gui/config/settings.json";
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = "/x"}), "/x" / tail);
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = std::nullopt}), "/h/.config" / tail);
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = ""}), "/h/.config" / tail);
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = "rel"}), "/h/.config" / tail);
    EXPECT_EQ(settings_path({.home = "rel", .xdg_config_home = std::nullopt}), std::nullopt);
    EXPECT_EQ(settings_path({}), std::nullopt);

    EXPECT_EQ(legacy_settings_path({.home = "/h", .xdg_config_home = "/x"}),
              "/h/.config/orvane/tessel-gui.json");
    EXPECT_EQ(legacy_settings_path({.home = std::nullopt, .xdg_config_home = "/x"}), std::nullopt);
}

TEST(SettingsLocation, WithoutAnyFolderNothingIsReadOrWritten) {
    MemoryCredentialStore store;
    EXPECT_EQ(SettingsFile({}).load(store), SavedSettings{});
    const auto saved = save_settings_file({}, {.depth = 15});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "could not determine config directory");
}

TEST_F(SettingsFiles, NoFileAnywhereGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(load(), SavedSettings{});
    EXPECT_TRUE(fs::is_empty(home_));
    EXPECT_EQ(store_.writes(), 0);
}

TEST_F(SettingsFiles, DepthWriteOnAFreshInstallation) {
    auto settings = load();
    settings.depth = 15;
    ASSERT_TRUE(save_settings_file(env_, settings));
    EXPECT_EQ(read_text(regular()), fresh_depth_15);
    EXPECT_EQ(load(), SavedSettings{.depth = 15});
}

TEST_F(SettingsFiles, XdgConfigHomeIsWhereTheFileGoes) {
    env_.xdg_config_home = (home_ / "xdg").string();
    ASSERT_TRUE(save_settings_file(env_, {.protocol = "ws"}));
    EXPECT_TRUE(fs::exists(home_ / "xdg/orvane/tessel-gui/config/settings.json"));
    EXPECT_FALSE(fs::exists(regular()));
    EXPECT_EQ(load(), SavedSettings{.protocol = "ws"});
}

TEST_F(SettingsFiles, LegacyFileIsReadLeftAloneAndSupersededByTheFirstWrite) {
    const std::string legacy_text = R"({"remote": "wss://old.example", "depth": 40})";
    write_text(legacy(), legacy_text);

    auto settings = load();
    EXPECT_EQ(settings, (SavedSettings{.remote = "wss://old.example", .depth = 40}));
    EXPECT_FALSE(fs::exists(regular()));

    settings.depth = 12;
    ASSERT_TRUE(save_settings_file(env_, settings));
    EXPECT_EQ(read_text(legacy()), legacy_text);
    EXPECT_EQ(load(), (SavedSettings{.remote = "wss://old.example", .depth = 12}));
}

TEST_F(SettingsFiles, UnreadableRegularFileGivesDefaultsNotTheLegacyFile) {
    write_text(legacy(), R"({"depth": 40})");
    write_text(regular(), R"({"depth": -1})");
    EXPECT_EQ(load(), SavedSettings{});
    EXPECT_EQ(read_text(regular()), R"({"depth": -1})");
}

TEST_F(SettingsFiles, KeyInTheFileMovesToTheStore) {
    write_text(regular(), R"({"api_key": "relay-key-1", "depth": 20, "remote": "wss://r"})");

    EXPECT_EQ(load(), (SavedSettings{.remote = "wss://r", .depth = 20}));
    EXPECT_EQ(store_.read_api_key(), "relay-key-1");
    EXPECT_EQ(read_text(regular()), serialize_settings({.remote = "wss://r", .depth = 20}));
    EXPECT_NE(read_text(regular()).find("\"api_key\": null"), std::string::npos);
}

TEST_F(SettingsFiles, KeyInTheLegacyFileMovesToTheStoreAndTheRegularFile) {
    const std::string legacy_text = R"({"api_key": "relay-key-2", "depth": 33})";
    write_text(legacy(), legacy_text);

    EXPECT_EQ(load(), SavedSettings{.depth = 33});
    EXPECT_EQ(store_.read_api_key(), "relay-key-2");
    EXPECT_EQ(read_text(regular()), serialize_settings({.depth = 33}));
    EXPECT_EQ(read_text(legacy()), legacy_text);
}

TEST_F(SettingsFiles, EmptyKeyIsDroppedWithoutWriting) {
    const std::string text = R"({"api_key": "", "depth": 12})";
    write_text(regular(), text);

    EXPECT_EQ(load(), SavedSettings{.depth = 12});
    EXPECT_EQ(store_.writes(), 0);
    EXPECT_EQ(read_text(regular()), text);
}

TEST_F(SettingsFiles, WriteReplacesTheWholeFileAndLeavesNoTemporaryFiles) {
    const SavedSettings full{.remote = "wss://a-rather-long-relay-address.example/ws",
                             .protocol = "quic-tunnel",
                             .quic_url = "quic://relay.example:4433",
                             .depth = 100,
                             .tunnel_quic_url = "quic://tunnel.example:4433",
                             .tunnel_ibkr_host = "127.0.0.1"};
    ASSERT_TRUE(save_settings_file(env_, full));
    ASSERT_TRUE(save_settings_file(env_, {.depth = 15}));
    EXPECT_EQ(read_text(regular()), fresh_depth_15);
    EXPECT_EQ(names_in(regular().parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFiles, FailedWritesAreReportedAndCleanedUp) {
    // A folder where the file should be: the final rename fails.
    fs::create_directories(regular());
    const auto blocked = save_settings_file(env_, {.depth = 15});
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("settings.json"), std::string::npos) << blocked.error();
    EXPECT_EQ(names_in(regular().parent_path()), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(fs::is_directory(regular()));

    // A file where a folder should be: the folder chain cannot be created.
    fs::remove_all(home_ / ".config");
    write_text(home_ / ".config/orvane/tessel-gui", "not a folder");
    const auto no_folder = save_settings_file(env_, {.depth = 15});
    ASSERT_FALSE(no_folder);
    EXPECT_FALSE(no_folder.error().empty());
}

// Readers racing the writers must only ever see a complete file: the old one or a new one.
TEST_F(SettingsFiles, ConcurrentWritesNeverExposeATornFile) {
    const SavedSettings a{.remote = std::string(2000, 'a'), .depth = 11};
    const SavedSettings b{.protocol = "ws", .depth = 22};
    ASSERT_TRUE(save_settings_file(env_, a));

    std::atomic<bool> writing = true;
    std::atomic<int> failures = 0;
    std::atomic<int> torn = 0;
    auto writer = [&](const SavedSettings& s) {
        for (int i = 0; i < 200; ++i) {
            if (!save_settings_file(env_, s)) ++failures;
        }
    };
    std::thread reader([&] {
        while (writing) {
            const auto seen = parse_settings(read_text(regular()));
            if (seen != a && seen != b) ++torn;
        }
    });
    std::thread wa(writer, a);
    std::thread wb(writer, b);
    wa.join();
    wb.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(names_in(regular().parent_path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace tessel::backend
