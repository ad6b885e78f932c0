// Two real processes (tests/backend/settings_writer.cpp, the backend's own commands) save the
// settings dialog and move the depth slider on one settings file at the same time.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/backend/settings.hpp"

// Starts two writer processes on one fresh home folder, lets them overlap for a few seconds and
// compares the settings file they leave with what each reports. Each child gets its own pipe and
// an environment pointing at that home; its output is then drained to the end before it is reaped.
// A report is one JSON object with the rounds done, the violations seen and the values last
// written. The file must end with the last values of both writers.
extern char** environ;

namespace tessel::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pid stays -1 when the pipe or the spawn fails, so the test can stop before it waits on a
// child that does not exist.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

Child spawn_writer(const std::string& role, int seconds, const fs::path& home) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env_text;
    // XDG_CONFIG_HOME is left out as well as HOME, because an absolute one would win over HOME and
    // lead the child away from the test's folder.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=")) {
            env_text.emplace_back(entry);
        }
    }
    env_text.push_back("HOME=" + home.string());
    // These pointers lead into env_text, so they are taken only after its last push_back; a later
    // growth could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = SETTINGS_WRITER_PATH;
    std::string seconds_text = std::to_string(seconds);
    std::array<char*, 4> argv = {exe.data(), const_cast<char*>(role.c_str()), seconds_text.data(),
                                 nullptr};
    Child child;
    if (::posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now. Were it still open, the read loop in finish would
    // never see end of file, and the next child would inherit it.
    child.out = pipe_fds[0];
    return child;
}

// Its last line of output once it has ended, and its exit status.
std::pair<std::string, int> finish(Child& child) {
    std::string text;
    std::array<char, 4096> buffer;
    // Reading to end of file comes before waitpid, so a child with much to print cannot block on a
    // full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(child.out, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // -1 stands for a child ended by a signal; real exit statuses run from 0 to 255.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SettingsProcesses, TwoWritersNeverLoseEachOthersLatestChanges) {
    std::string pattern = (fs::temp_directory_path() / "tessel-settings-procs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path home = pattern;
    const Environment env{.home = home.string()};
    // Members neither writer touches must come through as well.
    ASSERT_TRUE(save_settings_file(env, {.protocol = "ws", .tunnel_quic_url = "quic://keep:4433"}));

    constexpr int seconds = 4;
    Child a = spawn_writer("a", seconds, home);
    Child b = spawn_writer("b", seconds, home);
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    // Both children are already running here, so b keeps working while a is drained.
    const auto [a_out, a_status] = finish(a);
    const auto [b_out, b_status] = finish(b);
    ASSERT_EQ(a_status, 0) << a_out;
    ASSERT_EQ(b_status, 0) << b_out;
    const json ra = json::parse(a_out);
    const json rb = json::parse(b_out);

    // Enough rounds that the two were writing at once most of the time.
    EXPECT_GE(ra["iterations"].get<int>(), 20) << a_out;
    EXPECT_GE(rb["iterations"].get<int>(), 20) << b_out;
    EXPECT_EQ(ra["violations"], 0) << "writer b put back an old remote or depth: " << a_out;
    EXPECT_EQ(rb["violations"], 0) << "writer a put back old members of b: " << b_out;

    std::ifstream in(*settings_path(env), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto last = parse_settings(text);
    ASSERT_TRUE(last) << text;
    // Remote and depth belong to a, the next three members to b. A writer saving a stale copy of
    // the other's members would leave an older value here.
    EXPECT_EQ(last->remote, ra["last"]["remote"].get<std::string>());
    EXPECT_EQ(last->depth, ra["last"]["depth"].get<std::uint64_t>());
    EXPECT_EQ(last->quic_url, rb["last"]["quic_url"].get<std::string>());
    EXPECT_EQ(last->tunnel_ibkr_host, rb["last"]["tunnel_ibkr_host"].get<std::string>());
    EXPECT_EQ(last->direct_ibkr_host, rb["last"]["direct_ibkr_host"].get<std::string>());
    EXPECT_EQ(last->protocol, "ws");
    EXPECT_EQ(last->tunnel_quic_url, "quic://keep:4433");
    EXPECT_EQ(last->api_key, std::nullopt);
    fs::remove_all(home);
}

}  // namespace
}  // namespace tessel::backend
