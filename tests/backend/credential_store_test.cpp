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

#include "tessel/backend/credential_store.hpp"
#include "tessel/backend/settings.hpp"

extern char** environ;

namespace tessel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SecretServiceStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no D-Bus session bus; run under tests/backend/run-with-keyring.sh";
        }
        // Each test starts from an empty entry; the keyring itself is shared by the process.
        store_.delete_api_key();
    }
    void TearDown() override { store_.delete_api_key(); }

    SecretServiceStore store_;
};

TEST_F(SecretServiceStoreTest, StoredKeyIsReadBackAndReplacedByTheNextStore) {
    ASSERT_EQ(store_.read_api_key(), std::nullopt);

    store_.store_api_key("relay key \xC3\xBC 1");
    EXPECT_EQ(store_.read_api_key(), "relay key \xC3\xBC 1");

    // Another store object reaches the same entry, and a second write replaces the first.
    SecretServiceStore other;
    EXPECT_EQ(other.read_api_key(), "relay key \xC3\xBC 1");
    other.store_api_key("relay-key-2");
    EXPECT_EQ(store_.read_api_key(), "relay-key-2");
}

TEST_F(SecretServiceStoreTest, DeletedKeyIsGoneAndDeletingAgainIsHarmless) {
    store_.store_api_key("to-be-deleted");
    ASSERT_EQ(store_.read_api_key(), "to-be-deleted");

    store_.delete_api_key();
    EXPECT_EQ(store_.read_api_key(), std::nullopt);
    store_.delete_api_key();
    EXPECT_EQ(store_.read_api_key(), std::nullopt);
}

TEST_F(SecretServiceStoreTest, LoadSettingsMovesAKeyFromTheFileIntoTheKeyring) {
    std::string pattern = (fs::temp_directory_path() / "tessel-keyring-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path home = pattern;
    const Environment env{.home = home.string(), .xdg_config_home = std::nullopt};
    const fs::path file = *settings_path(env);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << R"({"api_key": "from-the-file", "depth": 18})";

    EXPECT_EQ(load_settings(env, store_), SavedSettings{.depth = 18});
    EXPECT_EQ(store_.read_api_key(), "from-the-file");
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              serialize_settings({.depth = 18}));
    fs::remove_all(home);
}

// Only run in a child process (see below), whose session bus address points nowhere useful.
// GLib keeps one session bus connection per process, so this cannot share a process with the
// tests above.
TEST(SecretServiceStoreChild, DISABLED_UnreachableStore) {
    SecretServiceStore store(300ms);
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        store.store_api_key("never-stored");
        EXPECT_EQ(store.read_api_key(), std::nullopt);
        store.delete_api_key();
        // Three calls of at most 300 ms each; a call that waited for the bus would hang here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "round " << round;
    }
}

// Runs the test above in a fresh process of this binary with the given bus address.
int run_child_with_bus(const std::string& address) {
    std::vector<std::string> env_storage{"DBUS_SESSION_BUS_ADDRESS=" + address};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) env_storage.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SecretServiceStoreChild.DISABLED_UnreachableStore";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SecretServiceStoreUnreachable, CountsAsNoKeyWithoutWaitingLong) {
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

    const std::string addresses[] = {
        "disabled:",
        "unix:path=" + (dir / "nobody-listens").string(),
        "unix:path=" + socket_path.string(),
    };
    for (const auto& address : addresses) {
        EXPECT_EQ(run_child_with_bus(address), 0) << address;
    }
    ::close(silent);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::backend
