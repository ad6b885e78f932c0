// Runs against a real gnome-keyring-daemon: start it through run-with-keyring.sh (CTest does).

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <spdlog/sinks/dist_sink.h>

#include "recording_shell.hpp"
#include "relay_test_support.hpp"
#include "run_async.hpp"
#include "tessel/backend/commands.hpp"
#include "tessel/backend/credential_store.hpp"
#include "tessel/backend/settings.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/logging.hpp"

extern char** environ;

namespace tessel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A throw-away home whose settings file holds `text`.
class TempHome {
  public:
    explicit TempHome(const std::string& text) {
        std::string pattern = (fs::temp_directory_path() / "tessel-keyring-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        home_ = pattern;
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    ~TempHome() { fs::remove_all(home_); }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    Environment env() const { return {.home = home_.string(), .xdg_config_home = std::nullopt}; }
    fs::path file() const { return *settings_path(env()); }
    // The record in the file as it stands, key included.
    SavedSettings saved() const { return parse_settings(read_text(file())).value(); }

  private:
    fs::path home_;
};

// The backend's commands against a real settings file and the given store.
class CommandRunner {
  public:
    CommandRunner(const TempHome& home, std::shared_ptr<CredentialStore> store)
        : backend_(std::make_shared<Backend>(
              Backend{std::make_shared<AppState>(ctx_.get_executor(), StartupValues{}),
                      std::make_shared<test::RecordingShell>(ctx_.get_executor()),
                      std::make_shared<SettingsFile>(home.env()), std::move(store)})) {}

    CommandResult operator()(std::string name, json args) {
        return test::run_until(ctx_,
                               run_command(backend_, std::move(name), std::move(args), "main"));
    }
    CommandResult save_settings(const std::string& remote, const std::string& key) {
        return (*this)("save_settings", {{"remote", remote},
                                         {"apiKey", key},
                                         {"protocol", "ws"},
                                         {"quicUrl", ""},
                                         {"tunnelQuicUrl", ""},
                                         {"tunnelIbkrHost", ""}});
    }

  private:
    boost::asio::io_context ctx_;
    std::shared_ptr<Backend> backend_;
};

class SecretServiceStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no D-Bus session bus; run under tests/backend/run-with-keyring.sh";
        }
        // Each test starts from an empty entry; the keyring itself is shared by the process.
        ASSERT_TRUE(store_->delete_api_key());
    }
    void TearDown() override { (void)store_->delete_api_key(); }

    std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
};

TEST_F(SecretServiceStoreTest, StoredKeyIsReadBackAndReplacedByTheNextStore) {
    ASSERT_EQ(store_->read_api_key(), std::nullopt);

    ASSERT_TRUE(store_->store_api_key("relay key \xC3\xBC 1"));
    EXPECT_EQ(store_->read_api_key(), "relay key \xC3\xBC 1");

    // Another store object reaches the same entry, and a second write replaces the first.
    SecretServiceStore other;
    EXPECT_EQ(other.read_api_key(), "relay key \xC3\xBC 1");
    ASSERT_TRUE(other.store_api_key("relay-key-2"));
    EXPECT_EQ(store_->read_api_key(), "relay-key-2");
}

TEST_F(SecretServiceStoreTest, DeletedKeyIsGoneAndDeletingAgainIsHarmless) {
    ASSERT_TRUE(store_->store_api_key("to-be-deleted"));
    ASSERT_EQ(store_->read_api_key(), "to-be-deleted");

    EXPECT_TRUE(store_->delete_api_key());
    EXPECT_EQ(store_->read_api_key(), std::nullopt);
    EXPECT_TRUE(store_->delete_api_key()) << "a missing entry is not an error";
    EXPECT_EQ(store_->read_api_key(), std::nullopt);
}

TEST_F(SecretServiceStoreTest, LoadSettingsMovesAKeyFromTheFileIntoTheKeyring) {
    const TempHome home(R"({"api_key": "from-the-file", "depth": 18})");
    SettingsFile file(home.env());

    EXPECT_EQ(file.load(*store_), SavedSettings{.depth = 18});
    EXPECT_EQ(store_->read_api_key(), "from-the-file");
    EXPECT_EQ(read_text(home.file()), serialize_settings({.depth = 18}));
}

// A key still in the file (left there while the store was unreachable, or put there by hand)
// must not be moved by the read inside save_settings: the key the user has just saved, or
// deleted, is the one that counts.
TEST_F(SecretServiceStoreTest, SaveSettingsKeepsTheKeyTheUserGaveNotTheOneInTheFile) {
    const std::string stale = R"({"api_key": "stale-key", "depth": 21})";
    const TempHome home(stale);
    CommandRunner call(home, store_);

    ASSERT_TRUE(call.save_settings("wss://a", "new-key"));
    EXPECT_EQ(store_->read_api_key(), "new-key");
    EXPECT_EQ(home.saved(), (SavedSettings{.remote = "wss://a",
                                           .protocol = "ws",
                                           .quic_url = "",
                                           .depth = 21,
                                           .tunnel_quic_url = "",
                                           .tunnel_ibkr_host = ""}));

    std::ofstream(home.file(), std::ios::binary | std::ios::trunc) << stale;
    ASSERT_TRUE(call.save_settings("wss://b", ""));
    EXPECT_EQ(store_->read_api_key(), std::nullopt) << "the deleted key came back";
    EXPECT_EQ(home.saved().api_key, std::nullopt);
    EXPECT_EQ(home.saved().remote, "wss://b");
}

// The tests below run only in a child process (see run_child_with_bus), whose session bus
// address points nowhere useful. GLib keeps one session bus connection per process, so they
// cannot share a process with the tests above.

TEST(SecretServiceStoreChild, DISABLED_UnreachableStoreReportsEveryFailure) {
    SecretServiceStore store(300ms);
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto stored = store.store_api_key("never-stored");
        ASSERT_FALSE(stored);
        EXPECT_FALSE(stored.error().empty());
        EXPECT_EQ(stored.error().find("never-stored"), std::string::npos) << stored.error();
        EXPECT_EQ(store.read_api_key(), std::nullopt);
        EXPECT_FALSE(store.delete_api_key());
        // Three calls of at most 300 ms each; a call that waited for the bus would hang here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "round " << round;
    }
}

TEST(SecretServiceStoreChild, DISABLED_KeyTheStoreDidNotKeepStaysInTheFileAndIsUsed) {
    const std::string key = "file-key-\xC3\xBC";
    const std::string text =
        R"({"remote": "wss://r", "api_key": "file-key-\u00fc", "depth": 18, "theme": 1})";
    const TempHome home(text);
    auto store = std::make_shared<SecretServiceStore>(300ms);
    auto capture = std::make_shared<test::CaptureSink>();
    log::sink_for_tests()->add_sink(capture);

    SettingsFile file(home.env());
    const SavedSettings loaded = file.load(*store);
    EXPECT_EQ(loaded, (SavedSettings{.remote = "wss://r", .api_key = key, .depth = 18}));
    EXPECT_EQ(read_text(home.file()), text) << "the file is the key's only home";
    EXPECT_EQ(merge_startup(Args{}, loaded, std::nullopt).settings.api_key, key)
        << "this session uses the key";
    const auto warnings = capture->texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "The API key stays in the settings file: the credential store did not keep it ("))
        << warnings[0];

    // Later writers keep it too: set_depth, and a save that keeps the same key.
    CommandRunner call(home, store);
    ASSERT_TRUE(call("set_depth", {{"depth", 25}}));
    EXPECT_EQ(home.saved(), (SavedSettings{.remote = "wss://r", .api_key = key, .depth = 25}));
    ASSERT_TRUE(call.save_settings("wss://s", key));
    EXPECT_EQ(home.saved().api_key, key);
    EXPECT_EQ(home.saved().remote, "wss://s");

    // Another key replaces it for this session only: the file never gets a key it did not
    // already hold, and the old one is stale.
    ASSERT_TRUE(call.save_settings("wss://s", "typed-key"));
    EXPECT_EQ(home.saved().api_key, std::nullopt);

    log::sink_for_tests()->remove_sink(capture);
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.text.find("file-key"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("typed-key"), std::string::npos) << line.text;
    }
}

// Runs the child tests in a fresh process of this binary with the given bus address.
int run_child_with_bus(const std::string& address) {
    std::vector<std::string> env_storage{"DBUS_SESSION_BUS_ADDRESS=" + address};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) env_storage.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SecretServiceStoreChild.*";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No Secret Service on the bus, no bus at all, and a bus that never answers.
TEST(SecretServiceStoreUnreachable, FailsWithoutWaitingLongAndTheKeyStaysInTheFile) {
    std::string pattern = (fs::temp_directory_path() / "tessel-silent-bus-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;

    // A socket that accepts connections and never says a word: the bus handshake stalls, so
    // only the store's own timeout can end the calls.
    const fs::path socket_path = dir / "bus";
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(silent, 16), 0);

    // A working session bus on which no Secret Service runs and none can be started (the bus
    // knows no service files, so nothing is activated).
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "plain-bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    test::ChildProcess bus(
        {"dbus-daemon", "--nofork", "--print-address", "--config-file=" + config.string()});
    const auto plain_bus = bus.read_line();
    ASSERT_TRUE(plain_bus) << "dbus-daemon did not start";

    const std::string addresses[] = {
        "disabled:",
        "unix:path=" + (dir / "nobody-listens").string(),
        "unix:path=" + socket_path.string(),
        *plain_bus,
    };
    for (const auto& address : addresses) {
        EXPECT_EQ(run_child_with_bus(address), 0) << address;
    }
    ::close(silent);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::backend
