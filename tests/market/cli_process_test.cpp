// The built viewer program, run as a process with no display at all: what its command line
// does before any window is opened.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tessel-cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the viewer with a clean environment that has no display, no session bus and a home
    // of its own; a sanitizer build's settings are passed on.
    Outcome run(const std::vector<std::string>& options) {
        std::vector<std::string> args{TESSEL_GUI};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(),
                                        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:", "NO_COLOR=1"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        // The window binary's own leak suppressions (GTK's caches), as its window tests use.
        if (std::getenv("LSAN_OPTIONS") == nullptr) {
            env.push_back("LSAN_OPTIONS=suppressions=" TESSEL_SOURCE_DIR
                          "/tests/app/lsan.supp:print_suppressions=0");
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        const auto out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << "cannot start " << TESSEL_GUI;
        if (rc != 0) return {};

        // A hang guard only: each run here ends at once.
        Outcome o;
        int wstatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "the program did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        o.out = read_all(out);
        o.err = read_all(err);
        return o;
    }

    fs::path dir_;
};

// Had the program gone on to GTK it would have ended with status 1 and "cannot open its
// window", as there is no display: status 2 and exactly this text show it stopped before.
TEST_F(Program, AnUnusableCommandLineEndsWithStatus2BeforeAnyWindow) {
    const auto missing = dir_ / "missing" / "tessel.log";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--protocl", "ws"},
         "tessel-gui: The following argument was not expected: --protocl\n"
         "Run with --help for more information.\n"},
        {{"MSFT", "--depth", "-5"},
         "tessel-gui: --depth: must be a whole number of 0 or more, not -5\n"
         "Run with --help for more information.\n"},
        {{"--protocol", "foo"},
         "tessel-gui: --protocol: must be one of ws, quic, quic-tunnel, direct, not foo\n"
         "Run with --help for more information.\n"},
        {{"--log-file", missing.string()},
         "tessel-gui: cannot open the log file " + missing.string() +
             ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 2) << c.args.front() << "\n" << o.err;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Program, VersionIsTheProjectVersionAndTheRevisionItWasBuiltFrom) {
    std::string revision;
    if (FILE* git =
            ::popen("git -C " TESSEL_SOURCE_DIR " rev-parse --short=12 HEAD 2>/dev/null", "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, git) != nullptr) revision += buf;
        if (::pclose(git) != 0) revision.clear();
    }
    while (!revision.empty() && revision.back() == '\n') revision.pop_back();
    if (revision.empty()) revision = "unknown";

    const Outcome o = run({"--version"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(TESSEL_PROJECT_VERSION) + " (" + revision + ")\n");
    EXPECT_EQ(o.err, "");
}

// The file is made as soon as the command line is read, before the window: here the run ends
// for want of a display, after the log file was opened.
TEST_F(Program, ALogFileIsCreatedForItsOwnerOnly) {
    const auto file = dir_ / "gui.log";
    const mode_t old = ::umask(0);
    const Outcome o = run({"--log-file", file.string(), "--log-level", "debug"});
    ::umask(old);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("no graphical display is available"), std::string::npos) << o.err;
    ASSERT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
}

}  // namespace
