/*
 * Tests the settings storage in layers: the text format on plain strings, then the choice of path,
 * then whole load and save cycles on real files. The file tests run in a temporary home with an
 * in-memory credential store, so the user's own settings stay out of reach. Small helpers read raw
 * bytes, list folders, read modes and capture warnings, which lets the tests compare exact content
 * and messages. The rules they hold to are that a regular file wins over the legacy one, that an
 * unreadable file is kept aside, and that an API key found in a file moves to the store.
 */
#include "tessel/backend/settings.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include <spdlog/sinks/dist_sink.h>

#include "relay_test_support.hpp"
#include "tessel/core/logging.hpp"

namespace tessel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Reads bytes unchanged. A missing file gives an empty string rather than a failure, which
// parse_settings then rejects.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the code
// under test can read the file at once.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory_iterator gives entries in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A throw-away HOME with nothing in it.
class SettingsFiles : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name over the X's in place, hence the mutable string. Only home is
    // set in env_; xdg_config_home stays empty, so paths fall under home/.config unless a test
    // sets it.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessel-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        env_.home = home_.string();
    }
    void TearDown() override { fs::remove_all(home_); }

    // Spelled out by hand instead of asking settings_path, so that a change of location shows up
    // as a failure.
    fs::path regular() const { return home_ / ".config/orvane/tessel-gui/config/settings.json"; }
    // A new SettingsFile for each call means that each load starts from the disk, as a new start
    // of the program would, with nothing remembered from the last one.
    SavedSettings load() { return SettingsFile(env_).load(store_); }
    fs::path legacy() const { return home_ / ".config/orvane/tessel-gui.json"; }

    fs::path home_;
    Environment env_;
    MemoryCredentialStore store_;
};

// The exact bytes expected for a file with only a depth: two-space indent, fixed member order,
// null for what is absent and no newline at the end.
const std::string fresh_depth_15 =
    "{\n"
    "  \"remote\": null,\n"
    "  \"api_key\": null,\n"
    "  \"protocol\": null,\n"
    "  \"quic_url\": null,\n"
    "  \"depth\": 15,\n"
    "  \"tunnel_quic_url\": null,\n"
    "  \"tunnel_ibkr_host\": null,\n"
    "  \"direct_ibkr_host\": null\n"
    "}";

// What versions before the direct gateway wrote.
const std::string older_depth_15 =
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
                             .tunnel_ibkr_host = "",
                             .direct_ibkr_host = "[::1]:4002"};
    EXPECT_EQ(serialize_settings(full),
              "{\n"
              "  \"remote\": \"wss://relay.example/ws?q=\\\"a\\\\b\\\"\",\n"
              "  \"api_key\": \"k\\n\\t\\u0001\",\n"
              "  \"protocol\": \"quic\",\n"
              "  \"quic_url\": \"quic://relay.example:4433/\",\n"
              "  \"depth\": 18446744073709551615,\n"
              "  \"tunnel_quic_url\": \"Zürich\",\n"
              "  \"tunnel_ibkr_host\": \"\",\n"
              "  \"direct_ibkr_host\": \"[::1]:4002\"\n"
              "}");
    EXPECT_EQ(parse_settings(serialize_settings(full)), full);
}

// The expected settings are compared as a whole, so a member that should have stayed absent fails
// the case too.
struct ReadCase {
    const char* name;
    std::string text;
    SavedSettings expected;
};

// Besides an object, the reader takes an array whose values go by position, in the order in which
// the members are written. In ["r", "k", "quic", "q", 30, "t", "h"] the fifth value is the depth,
// 30; an eighth value, if there is one, is direct_ibkr_host.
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
        {"eight-value array",
         R"([null, null, null, null, 12, null, null, "gw:4001"])",
         {.depth = 12, .direct_ibkr_host = "gw:4001"}},
        {"what this version writes", fresh_depth_15 + "\n", {.depth = 15}},
        {"what older versions wrote", older_depth_15 + "\n", {.depth = 15}},
        {"unknown members repeated, of any shape",
         R"({"theme": 1, "depth": 12, "theme": {"a": 1}, "theme": null, "x": [], "x": []})",
         {.depth = 12}},
        {"known names inside an unknown member are not members",
         R"({"extra": {"depth": 1, "depth": 2, "remote": 5}, "depth": 30, "more": {"depth": 3}})",
         {.depth = 30}},
    };
    for (const auto& c : cases) {
        // parse_settings returns an optional, so a text rejected outright fails this comparison as
        // well, even where the expected settings are all absent.
        EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
    }
}

// A known member with an unusable value becomes absent while its neighbours are kept. Depth must
// be written as a plain unsigned integer: -0, 10.0 and 1e2 are dropped although their values are
// whole, and so is 18446744073709551616, one more than 64 bits can hold.
TEST(SettingsFormat, DropsAMemberOfTheWrongTypeAlone) {
    struct Case {
        const char* name;
        std::string text;
        SavedSettings expected;
        // Names in the order in which the file gives them; for an array they are the names of the
        // positions.
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {"negative depth", R"({"remote": "r", "depth": -1})", {.remote = "r"}, {"depth"}},
        {"minus zero depth", R"({"depth": -0, "protocol": "ws"})", {.protocol = "ws"}, {"depth"}},
        {"text depth", R"({"depth": "25", "quic_url": "q"})", {.quic_url = "q"}, {"depth"}},
        {"fractional depth", R"({"depth": 1.5})", {}, {"depth"}},
        {"whole depth written as a fraction", R"({"depth": 10.0})", {}, {"depth"}},
        {"exponent depth", R"({"depth": 1e2})", {}, {"depth"}},
        {"depth beyond a machine word", R"({"depth": 18446744073709551616})", {}, {"depth"}},
        {"boolean depth", R"({"depth": true})", {}, {"depth"}},
        {"number as text field", R"({"protocol": 3, "depth": 20})", {.depth = 20}, {"protocol"}},
        {"boolean as text field", R"({"protocol": true})", {}, {"protocol"}},
        {"array as text field, its contents skipped",
         R"({"quic_url": ["x", {"depth": 1}], "depth": 30})",
         {.depth = 30},
         {"quic_url"}},
        {"object as text field",
         R"({"tunnel_ibkr_host": {"remote": "x"}})",
         {},
         {"tunnel_ibkr_host"}},
        {"wrong key type", R"({"api_key": 5, "remote": "r"})", {.remote = "r"}, {"api_key"}},
        {"several, in file order",
         R"({"protocol": 3, "remote": "r", "depth": "25", "direct_ibkr_host": false})",
         {.remote = "r"},
         {"protocol", "depth", "direct_ibkr_host"}},
        {"array with a wrong type",
         R"(["r", "k", "quic", "q", "30", "t", "h"])",
         {.remote = "r",
          .api_key = "k",
          .protocol = "quic",
          .quic_url = "q",
          .tunnel_quic_url = "t",
          .tunnel_ibkr_host = "h"},
         {"depth"}},
        {"array with a nested array",
         R"([[1, [2]], null, null, null, 12, null, null, {"a": 1}])",
         {.depth = 12},
         {"remote", "direct_ibkr_host"}},
    };
    for (const auto& c : cases) {
        const auto read = read_settings_text(c.text);
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(read->settings, c.expected) << c.name;
        EXPECT_EQ(read->dropped, c.dropped) << c.name;
        // Both entry points must agree on the settings; only read_settings_text tells what was
        // dropped.
        EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
    }
}

// These faults discard everything, valid members included. A repeated known member is one of them
// even if one of its values would merely have been dropped for its type, as in depth "1" followed
// by depth 1.
TEST(SettingsFormat, RejectsTheWholeFileOnAnyFault) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const std::string invalid_json = "it is not valid JSON in UTF-8";
    // The byte sequences are invalid UTF-8 in different ways: E9 lacks its continuation bytes, C0
    // AF is a slash stretched to two bytes, and ED A0 80 encodes the surrogate U+D800. The last
    // case needs the s suffix, since a string built from a plain literal would end before the NUL.
    const Case cases[] = {
        {"member given twice", R"({"depth": 1, "depth": 1})", R"(member "depth" is given twice)"},
        {"member given twice, once null", R"({"remote": "a", "remote": null})",
         R"(member "remote" is given twice)"},
        {"member given twice beside unknown ones", R"({"x": 1, "depth": 1, "y": 2, "depth": 1})",
         R"(member "depth" is given twice)"},
        {"member given twice, once of the wrong type", R"({"depth": "1", "depth": 1})",
         R"(member "depth" is given twice)"},
        {"empty text", "", invalid_json},
        {"truncated", R"({"depth": 15,)", invalid_json},
        {"trailing comma", R"({"depth": 15,})", invalid_json},
        {"text after the object", R"({"depth": 15} {})", invalid_json},
        {"comment", "/* depth */ {\"depth\": 15}", invalid_json},
        {"null document", "null", "it holds neither a JSON object nor an array"},
        {"number document", "15", "it holds neither a JSON object nor an array"},
        {"text document", R"("depth")", "it holds neither a JSON object nor an array"},
        {"six-value array", R"(["r", "k", "quic", "q", 30, "t"])",
         "its array holds 6 values, not 7 or 8"},
        {"nine-value array", R"(["r", "k", "quic", "q", 30, "t", "h", null, null])",
         "its array holds more than 8 values"},
        {"nine-value array ending in a container",
         R"(["r", "k", "quic", "q", 30, "t", "h", null, []])",
         "its array holds more than 8 values"},
        {"invalid byte in a value", "{\"remote\": \"caf\xE9\"}", invalid_json},
        {"invalid byte in an unknown member", "{\"th\xFF\": null}", invalid_json},
        {"overlong encoding", "{\"remote\": \"\xC0\xAF\"}", invalid_json},
        {"UTF-8 encoded surrogate", "{\"remote\": \"\xED\xA0\x80\"}", invalid_json},
        {"lone surrogate escape", R"({"remote": "\ud800"})", invalid_json},
        {"raw control character", "{\"remote\": \"a\x01\"}", invalid_json},
        {"NUL byte after the object", "{}\0"s, "it holds a NUL byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_settings(c.text), std::nullopt) << c.name;
        const auto read = read_settings_text(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.reason) << c.name;
    }
}

// XDG_CONFIG_HOME counts only when it is an absolute path; unset, empty or relative, it gives way
// to home/.config. Home must be absolute too, and with neither usable there is no path at all.
TEST(SettingsLocation, FollowsXdgConfigHomeThenHome) {
    const fs::path tail = "orvane/tessel-gui/config/settings.json";
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = "/x"}), "/x" / tail);
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = std::nullopt}), "/h/.config" / tail);
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = ""}), "/h/.config" / tail);
    EXPECT_EQ(settings_path({.home = "/h", .xdg_config_home = "rel"}), "/h/.config" / tail);
    EXPECT_EQ(settings_path({.home = "rel", .xdg_config_home = std::nullopt}), std::nullopt);
    EXPECT_EQ(settings_path({}), std::nullopt);

    // The legacy path hangs on home alone: XDG_CONFIG_HOME neither moves it nor stands in for a
    // missing home.
    EXPECT_EQ(legacy_settings_path({.home = "/h", .xdg_config_home = "/x"}),
              "/h/.config/orvane/tessel-gui.json");
    EXPECT_EQ(legacy_settings_path({.home = std::nullopt, .xdg_config_home = "/x"}), std::nullopt);
}

// With no usable folder a load quietly gives defaults, while a save has to return an error, since
// the change would otherwise be lost unnoticed.
TEST(SettingsLocation, WithoutAnyFolderNothingIsReadOrWritten) {
    MemoryCredentialStore store;
    EXPECT_EQ(SettingsFile({}).load(store), SavedSettings{});
    const auto saved = save_settings_file({}, {.depth = 15});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "could not determine config directory");
}

TEST_F(SettingsFiles, NoFileAnywhereGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(load(), SavedSettings{});
    // Loading must not even create the folder chain; that is left to the first write.
    EXPECT_TRUE(fs::is_empty(home_));
    EXPECT_EQ(store_.writes(), 0);
}

TEST_F(SettingsFiles, DepthWriteOnAFreshInstallation) {
    // Load, change one member, save: the caller passes the whole settings, so members it does not
    // carry over are written as null.
    auto settings = load();
    settings.depth = 15;
    ASSERT_TRUE(save_settings_file(env_, settings));
    EXPECT_EQ(read_text(regular()), fresh_depth_15);
    EXPECT_EQ(load(), SavedSettings{.depth = 15});
}

TEST_F(SettingsFiles, XdgConfigHomeIsWhereTheFileGoes) {
    // Home stays set here, which shows that XDG_CONFIG_HOME takes precedence and that no second
    // copy lands under home/.config.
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

    // The legacy file keeps depth 40, so reading 12 afterwards proves that the regular file now
    // wins. The remote survives because it was loaded from the legacy file and saved along with
    // the new depth.
    settings.depth = 12;
    ASSERT_TRUE(save_settings_file(env_, settings));
    EXPECT_EQ(read_text(legacy()), legacy_text);
    EXPECT_EQ(load(), (SavedSettings{.remote = "wss://old.example", .depth = 12}));
}

// lstat looks at the entry itself and does not follow a symbolic link. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every file and folder in `dir` that holds a settings file kept aside.
std::vector<fs::path> kept_aside(const fs::path& dir) {
    // settings.json.unreadable-20261218T071502Z, perhaps with "-2" and up after it.
    auto well_named = [](std::string_view name) {
        const std::string_view prefix = "settings.json.unreadable-";
        if (!name.starts_with(prefix)) return false;
        name.remove_prefix(prefix.size());
        // A pattern in which d stands for one digit and T and Z for themselves, 16 characters in
        // all; 20261218T071502Z fits.
        const std::string_view shape = "ddddddddTddddddZ";
        if (name.size() < shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const bool digit = name[i] >= '0' && name[i] <= '9';
            if (shape[i] == 'd' ? !digit : name[i] != shape[i]) return false;
        }
        name.remove_prefix(shape.size());
        // What follows the time is either nothing or a dash and at least one digit: "-2" passes,
        // while "-" and "-2x" do not.
        return name.empty() || (name.size() > 1 && name[0] == '-' &&
                                name.find_first_not_of("0123456789", 1) == std::string_view::npos);
    };
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename();
        // The search is looser than the naming rule on purpose: a badly named file is reported as
        // a failure and still counted, instead of being missed.
        if (file.find("unreadable") != std::string::npos) {
            EXPECT_TRUE(well_named(file)) << file;
            found.push_back(entry.path());
        }
    }
    return found;
}

// Collects log output for as long as it lives. The destructor takes the sink off again even when
// an ASSERT leaves the test early; a copy would remove the same sink twice, so copying is ruled
// out.
class LogCapture {
  public:
    LogCapture() { log::sink_for_tests()->add_sink(sink_); }
    ~LogCapture() { log::sink_for_tests()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> warnings() const { return sink_->texts(spdlog::level::warn); }

  private:
    std::shared_ptr<test::CaptureSink> sink_ = std::make_shared<test::CaptureSink>();
};

// The regular file lacks its closing brace. That it exists is what counts: the load gives defaults
// and does not fall back to the legacy depth of 40.
TEST_F(SettingsFiles, UnreadableRegularFileGivesDefaultsNotTheLegacyFile) {
    write_text(legacy(), R"({"depth": 40})");
    write_text(regular(), R"({"depth": 4)");
    EXPECT_EQ(load(), SavedSettings{});
    EXPECT_EQ(read_text(legacy()), R"({"depth": 40})");
    ASSERT_EQ(kept_aside(regular().parent_path()).size(), 1u);
}

// What a user may find at the path: each is kept aside exactly as it was, whether the program
// meets it at start or at its first write, and the next write puts a fresh file in its place.
TEST_F(SettingsFiles, UnreadableFileIsKeptAsideAsItWasAndNeverWrittenOver) {
    struct Case {
        const char* name;
        std::string text;  // empty: a folder stands at the path
        mode_t mode;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"corrupt JSON", R"({"remote": "wss://mine", "depth": 25,)", 0640,
         "it is not valid JSON in UTF-8"},
        {"not UTF-8", "{\"remote\": \"wss://caf\xE9\"}", 0644, "it is not valid JSON in UTF-8"},
        {"a member twice", R"({"depth": 25, "depth": 30})", 0600,
         R"(member "depth" is given twice)"},
        {"a folder", "", 0750, "Is a directory"},
    };
    // Root reads a file of mode 000 all the same; only others meet it as unreadable.
    if (::geteuid() != 0)
        cases.push_back({"mode 000", R"({"depth": 25})", 0000, "Permission denied"});

    for (const auto& c : cases) {
        // true meets the bad file through load, false through update with no load before it.
        for (const bool at_start : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (at_start ? ", at start" : ", at a write"));
            // Each round gets a home of its own, such as "corrupt JSON1" and "corrupt JSON0", so
            // files kept aside in one round are not counted in the next.
            Environment env{.home = (home_ / (c.name + std::to_string(at_start))).string()};
            const fs::path file = *settings_path(env);
            fs::create_directories(file.parent_path());
            if (c.text.empty()) {
                fs::create_directory(file);
                write_text(file / "inside", "kept");
            } else {
                write_text(file, c.text);
            }
            // The mode is set after the content is in place, because mode 000 would stop the test
            // itself from writing it.
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

            LogCapture log;
            SettingsFile settings(env);
            if (at_start) {
                EXPECT_EQ(settings.load(store_), SavedSettings{});
            } else {
                ASSERT_TRUE(settings.update([](SavedSettings& s) { s.depth = 20; }));
            }
            const auto aside = kept_aside(file.parent_path());
            ASSERT_EQ(aside.size(), 1u);
            // This check has to come before the chmod to 0700 below, which replaces the mode being
            // compared.
            EXPECT_EQ(mode_of(aside[0]), c.mode) << "the kept file keeps its mode";
            ::chmod(aside[0].c_str(), 0700);  // for reading it as any user
            if (c.text.empty()) {
                EXPECT_EQ(read_text(aside[0] / "inside"), "kept");
            } else {
                EXPECT_EQ(read_text(aside[0]), c.text) << "byte for byte";
            }
            EXPECT_EQ(settings.notice(),
                      "Settings file could not be read; kept as " + aside[0].string());
            // Comparing the whole list also shows that there was just one warning. It carries the
            // reason, while the notice leaves it out.
            EXPECT_EQ(log.warnings(), std::vector<std::string>{"Settings file " + file.string() +
                                                               " could not be read (" + c.reason +
                                                               "); kept as " + aside[0].string()});

            // A load only moves the bad file away and leaves the path empty; the update then
            // creates the new one. In the other round the update above has already done both.
            if (at_start) {
                EXPECT_FALSE(fs::exists(file)) << "nothing is written until the next write";
                ASSERT_TRUE(settings.update([](SavedSettings& s) { s.depth = 20; }));
            }
            // The new file starts from defaults, so nothing is salvaged from the unreadable text:
            // the depth of 25 and the remote in some cases are gone from it.
            EXPECT_EQ(read_text(file), serialize_settings({.depth = 20}));
            EXPECT_EQ(kept_aside(file.parent_path()), aside) << "kept aside once";
            // The notice belongs to the instance that met the bad file. A later start finds a good
            // file and has nothing to tell.
            SettingsFile next_start(env);
            EXPECT_EQ(next_start.load(store_), SavedSettings{.depth = 20});
            EXPECT_EQ(next_start.notice(), std::nullopt);
        }
    }
}

// Wrong types do not make a file unreadable: each one costs a warning, in file order, with no
// notice and nothing kept aside. The next update writes the surviving members back; the unknown
// "theme" is not among them, as only known members are serialized.
TEST_F(SettingsFiles, WrongTypedMembersAreDroppedAloneAndTheRestSavedBack) {
    write_text(regular(), R"({"remote": "wss://mine", "depth": "25", "protocol": 3,
        "quic_url": "quic://mine:4433", "tunnel_ibkr_host": "gw:4001", "theme": "dark"})");
    LogCapture log;
    SettingsFile settings(env_);
    const SavedSettings kept{
        .remote = "wss://mine", .quic_url = "quic://mine:4433", .tunnel_ibkr_host = "gw:4001"};
    EXPECT_EQ(settings.load(store_), kept);
    const std::string where = "Settings file " + regular().string() + ": member ";
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  where + "\"depth\" has a value of the wrong type and is ignored",
                  where + "\"protocol\" has a value of the wrong type and is ignored"}));
    EXPECT_EQ(settings.notice(), std::nullopt);

    ASSERT_TRUE(settings.update([](SavedSettings& s) { s.depth = 20; }));
    SavedSettings after = kept;
    after.depth = 20;
    EXPECT_EQ(read_text(regular()), serialize_settings(after));
    EXPECT_TRUE(kept_aside(regular().parent_path()).empty());
}

// An immutable file can be neither renamed nor replaced, even by root: its copy is kept, once,
// and no write claims to have replaced it.
TEST_F(SettingsFiles, UnreadableFileThatCannotBeMovedIsCopiedAndLeftAlone) {
    const std::string text = R"({"remote": "wss://mine",)";
    write_text(regular(), text);
    ASSERT_EQ(::chmod(regular().c_str(), 0640), 0);
    // Guards the immutable flag. Its destructor sets the flags back to 0 when the test body ends,
    // early exits included, which is before TearDown has to delete the file.
    struct Immutable {
        explicit Immutable(const fs::path& p) : path(p) { set(FS_IMMUTABLE_FL); }
        ~Immutable() { set(0); }
        Immutable(const Immutable&) = delete;
        Immutable& operator=(const Immutable&) = delete;
        void set(int flags) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            // Holds the outcome of the latest ioctl; it stays false if the file could not be
            // opened, and the test then skips itself.
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            ::close(fd);
        }
        fs::path path;
        bool done = false;
    } immutable(regular());
    if (!immutable.done) GTEST_SKIP() << "no immutable files here (needs root on ext4 or alike)";

    SettingsFile settings(env_);
    EXPECT_EQ(settings.load(store_), SavedSettings{});
    // The load above has already made the copy. Two failing writes follow to show that neither
    // adds another copy and that each reports the refusal instead of success.
    for (int write = 0; write < 2; ++write) {
        const auto written = settings.update([](SavedSettings& s) { s.depth = 20; });
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().find("Operation not permitted"), std::string::npos)
            << written.error();
    }
    const auto aside = kept_aside(regular().parent_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), text);
    // The copy takes over the mode of the original, 0640, and not that of a newly made file.
    EXPECT_EQ(mode_of(aside[0]), 0640u);
    EXPECT_EQ(read_text(regular()), text);
    EXPECT_EQ(settings.notice(), "Settings file could not be read; kept as " + aside[0].string());
}

// Under a umask that would let everyone read, what the program creates is its owner's alone;
// folders that were there keep their mode, and a file's mode is put back to 0600.
TEST_F(SettingsFiles, FoldersAndFilesThatTheProgramCreatesArePrivate) {
    // The umask belongs to the whole process, so it is put back at the end. With 0 it masks
    // nothing, so the modes seen below are those the program itself asks for.
    const mode_t old_umask = ::umask(0);
    fs::create_directory(home_ / ".config");
    ASSERT_EQ(::chmod((home_ / ".config").c_str(), 0755), 0);

    SettingsFile settings(env_);
    ASSERT_TRUE(settings.update([](SavedSettings& s) { s.depth = 20; }));
    EXPECT_EQ(mode_of(home_ / ".config"), 0755u);
    for (const char* dir :
         {".config/orvane", ".config/orvane/tessel-gui", ".config/orvane/tessel-gui/config"}) {
        EXPECT_EQ(mode_of(home_ / dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(regular()), 0600u);
    // The lock file comes with SettingsFile::update. Saving through save_settings_file leaves
    // settings.json alone in the folder, as other tests here check.
    EXPECT_EQ(mode_of(regular().string() + ".lock"), 0600u);

    // Each update replaces the mode as well as the content, so a file opened up to 0666 is back at
    // 0600 after one write.
    for (const mode_t was : {0600, 0644, 0666}) {
        ASSERT_EQ(::chmod(regular().c_str(), was), 0);
        ASSERT_TRUE(settings.update([](SavedSettings& s) { s.depth = 21; }));
        EXPECT_EQ(mode_of(regular()), 0600u) << std::oct << was;
    }
    ::umask(old_umask);
}

// Here a load also writes: the key goes to the store, the file is rewritten with a null in its
// place, and the returned settings no longer hold it.
TEST_F(SettingsFiles, KeyInTheFileMovesToTheStore) {
    write_text(regular(), R"({"api_key": "relay-key-1", "depth": 20, "remote": "wss://r"})");

    EXPECT_EQ(load(), (SavedSettings{.remote = "wss://r", .depth = 20}));
    EXPECT_EQ(store_.read_api_key(), "relay-key-1");
    EXPECT_EQ(read_text(regular()), serialize_settings({.remote = "wss://r", .depth = 20}));
    EXPECT_NE(read_text(regular()).find("\"api_key\": null"), std::string::npos);
}

// A key is what makes loading a legacy file create the regular one; without a key that waits for
// the first save. The legacy file keeps its bytes in both cases.
TEST_F(SettingsFiles, KeyInTheLegacyFileMovesToTheStoreAndTheRegularFile) {
    const std::string legacy_text = R"({"api_key": "relay-key-2", "depth": 33})";
    write_text(legacy(), legacy_text);

    EXPECT_EQ(load(), SavedSettings{.depth = 33});
    EXPECT_EQ(store_.read_api_key(), "relay-key-2");
    EXPECT_EQ(read_text(regular()), serialize_settings({.depth = 33}));
    EXPECT_EQ(read_text(legacy()), legacy_text);
}

// An empty key counts as no key, so there is nothing to move: the store sees no write and the file
// is not rewritten, though the returned settings leave the member absent.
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
    // The second text is shorter than the first, so writing over the old file in place without
    // truncating it would leave a tail behind the closing brace.
    ASSERT_TRUE(save_settings_file(env_, {.depth = 15}));
    EXPECT_EQ(read_text(regular()), fresh_depth_15);
    EXPECT_EQ(names_in(regular().parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFiles, FailedWritesAreReportedAndCleanedUp) {
    // A folder where the file should be: the final rename fails.
    fs::create_directories(regular());
    // save_settings_file does not move the folder aside as SettingsFile::update does. It fails,
    // names the target in its error and removes its temporary file.
    const auto blocked = save_settings_file(env_, {.depth = 15});
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("settings.json"), std::string::npos) << blocked.error();
    EXPECT_EQ(names_in(regular().parent_path()), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(fs::is_directory(regular()));

    // A file where a folder should be: the folder chain cannot be created.
    fs::remove_all(home_ / ".config");
    // With a plain file in the middle of the path, the folders below it cannot be made and the
    // save fails before there is anything to rename.
    write_text(home_ / ".config/orvane/tessel-gui", "not a folder");
    const auto no_folder = save_settings_file(env_, {.depth = 15});
    ASSERT_FALSE(no_folder);
    EXPECT_FALSE(no_folder.error().empty());
}

// Readers racing the writers must only ever see a complete file: the old one or a new one.
TEST_F(SettingsFiles, ConcurrentWritesNeverExposeATornFile) {
    // The two differ widely in length, 2000 characters against a few, so a mixture of them would
    // hardly parse and would equal neither.
    const SavedSettings a{.remote = std::string(2000, 'a'), .depth = 11};
    const SavedSettings b{.protocol = "ws", .depth = 22};
    // The file must exist before the reader starts, since a missing one reads as empty text and
    // would be counted as torn.
    ASSERT_TRUE(save_settings_file(env_, a));

    std::atomic<bool> writing = true;
    std::atomic<int> failures = 0;
    std::atomic<int> torn = 0;
    auto writer = [&](const SavedSettings& s) {
        for (int i = 0; i < 200; ++i) {
            // The threads only count; the totals are checked after all three have been joined.
            if (!save_settings_file(env_, s)) ++failures;
        }
    };
    std::thread reader([&] {
        while (writing) {
            const auto seen = parse_settings(read_text(regular()));
            // A text that does not parse gives nullopt, which differs from both and so counts as
            // torn too.
            if (seen != a && seen != b) ++torn;
        }
    });
    std::thread wa(writer, a);
    std::thread wb(writer, b);
    wa.join();
    wb.join();
    // Cleared only after both writers are done, so the reader keeps looking through all 400
    // writes; joining it before this would hang.
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    // Writers that race each other must clean up their temporary files as well.
    EXPECT_EQ(names_in(regular().parent_path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace tessel::backend
