/*
 * Checks the logging set-up by writing through named loggers and reading the log file back from
 * disk. The loggers and the umask belong to the whole process, so the fixture gives each test its
 * own directory and sets both again afterwards. Calling init again replaces the earlier level and
 * file, also for loggers that already exist.
 */
#include "tessel/core/logging.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace tlog = tessel::log;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search for its text.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart.
        dir_ = fs::temp_directory_path() /
               ("tessel-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A permissive umask shows that the owner-only mode comes from the program itself.
        old_umask_ = ::umask(0);
    }
    void TearDown() override {
        ::umask(old_umask_);
        // A false result means success, since init returns an error only on failure. This runs
        // before the directory is removed.
        EXPECT_FALSE(tlog::init());
        fs::remove_all(dir_);
    }

    fs::path dir_;
    mode_t old_umask_ = 0;
};

TEST_F(LogFile, AppendsLinesAtTheChosenLevelToAnOwnerOnlyFile) {
    const auto file = dir_ / "tessel.log";
    ASSERT_FALSE(tlog::init({.level = spdlog::level::debug, .file = file}));
    tlog::get(tlog::gui)->debug("first debug line");
    tlog::get(tlog::quic_client)->info("first info line");
    // A logger made after init follows the level and the file as well.
    tlog::get("tessel::made_later")->debug("later logger's debug line");
    EXPECT_EQ(mode_of(file), 0600);

    // Read without any flush, so each line must have reached the file when its log call returns.
    std::string text = read_all(file);
    EXPECT_TRUE(has(text, " debug tessel_gui: first debug line\n")) << text;
    // Levels are right-aligned to five characters: "info" has two spaces before it where "debug"
    // has one.
    EXPECT_TRUE(has(text, "  info tessel::quic_client: first info line\n")) << text;
    EXPECT_TRUE(has(text, "tessel::made_later: later logger's debug line")) << text;

    // Started again at Info on the same file: appended, and debug lines are filtered out.
    ASSERT_FALSE(tlog::init({.level = spdlog::level::info, .file = file}));
    tlog::get(tlog::gui)->debug("second debug line");
    tlog::get("tessel::made_later")->debug("later logger's second debug line");
    tlog::get(tlog::ibkr)->warn("second warning");
    text = read_all(file);
    EXPECT_TRUE(has(text, "first debug line")) << text;
    EXPECT_TRUE(has(text, "second warning")) << text;
    EXPECT_FALSE(has(text, "second debug line")) << text;
    // First and last match at the same place mean the line is there exactly once.
    EXPECT_EQ(text.find("first debug line"), text.rfind("first debug line")) << text;
    EXPECT_LT(text.find("first info line"), text.find("second warning"));

    // Without a file the old one gets nothing more.
    ASSERT_FALSE(tlog::init({.level = spdlog::level::info, .file = std::nullopt}));
    // An error passes the Info level, so its absence can only come from the dropped file.
    tlog::get(tlog::gui)->error("after the file was dropped");
    EXPECT_FALSE(has(read_all(file), "after the file was dropped"));
}

TEST_F(LogFile, AnExistingFileKeepsItsModeAndContent) {
    const auto file = dir_ / "kept.log";
    // The temporary stream closes at the end of this statement, so the text is on disk before init
    // opens the file.
    std::ofstream(file) << "an earlier run\n";
    ::chmod(file.c_str(), 0640);
    ASSERT_FALSE(tlog::init({.file = file}));
    tlog::get(tlog::gui)->info("this run");
    // 0640 differs from the 0600 given to new files, so a reset mode would be noticed.
    EXPECT_EQ(mode_of(file), 0640);
    const std::string text = read_all(file);
    EXPECT_TRUE(text.starts_with("an earlier run\n")) << text;
    EXPECT_TRUE(has(text, "this run")) << text;
}

TEST_F(LogFile, AFileThatCannotBeOpenedIsAnError) {
    const auto file = dir_ / "no-such-dir" / "tessel.log";
    // The parent directory is missing and init must not create it.
    const auto failed = tlog::init({.file = file});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text,
              "cannot open the log file " + file.string() + ": No such file or directory");
    tlog::get(tlog::gui)->info("still logs to standard output");
    EXPECT_FALSE(fs::exists(file));
}

TEST(LogLevel, NamesOfTheCommandLine) {
    EXPECT_EQ(tlog::level_named("trace"), spdlog::level::trace);
    EXPECT_EQ(tlog::level_named("debug"), spdlog::level::debug);
    EXPECT_EQ(tlog::level_named("info"), spdlog::level::info);
    EXPECT_EQ(tlog::level_named("warn"), spdlog::level::warn);
    EXPECT_EQ(tlog::level_named("error"), spdlog::level::err);
    // Only the full word counts, although spdlog's enumerator is called `err`, and case matters.
    EXPECT_FALSE(tlog::level_named("err"));
    EXPECT_FALSE(tlog::level_named("INFO"));
}

}  // namespace
