/*
 * Exercises the command layer the way the page uses it: each test calls run_command with a name
 * and JSON arguments and checks the returned value or error text. The effects are then read from
 * three places the fixture shares with the backend: the application state, the recording shell
 * with its events, and the settings file and credential store. The home directory is a fresh
 * temporary one per test, so nothing carries over. Most tests run a command to its end on the
 * test's own thread; the one about overlapping writes puts two threads on the io_context instead.
 */
#include "tessel/backend/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "recording_shell.hpp"
#include "run_async.hpp"
#include "tessel/backend/startup.hpp"

namespace fs = std::filesystem;
using namespace tessel;
using namespace tessel::backend;
using nlohmann::json;
using tessel::test::run_until;

namespace {

using namespace std::chrono_literals;

// Hands the result to a promise so that the test's thread, which does not run the io_context here,
// can wait for it with a time limit. The arguments are taken by value because the coroutine is
// spawned detached and goes on after the spawning statement; `done` is not owned and must stay
// alive until the command has finished.
boost::asio::awaitable<void> run_into(std::shared_ptr<Backend> b, std::string name, json args,
                                      std::promise<CommandResult>* done) {
    done->set_value(co_await run_command(std::move(b), std::move(name), std::move(args), "main"));
}

// A file descriptor closed on every way out.
struct OwnedFd {
    OwnedFd() = default;
    // A copy would close the same descriptor number twice, and by then the number may belong to
    // another file.
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { close(); }
    // Can be called early and again by the destructor: the first call sets fd to -1, which makes
    // later ones do nothing.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd = -1;
};

// Runs an io_context on two threads until destroyed, so that one command may block its thread
// while another runs.
class TwoRunners {
  public:
    // The work guard is built before the threads, as the member order demands. Without it run()
    // would return at once on a context with nothing queued, and both threads would be gone before
    // the first command is spawned.
    explicit TwoRunners(boost::asio::io_context& ctx) : work_(boost::asio::make_work_guard(ctx)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([&ctx] { ctx.run(); });
    }
    // The guard has to go first. Clearing the vector joins each jthread, and with the guard still
    // held run() would never return, so the join would wait forever. Commands still under way are
    // finished before the threads end.
    ~TwoRunners() {
        work_.reset();
        threads_.clear();
    }
    TwoRunners(const TwoRunners&) = delete;
    TwoRunners& operator=(const TwoRunners&) = delete;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::jthread> threads_;
};

// Gives each test a backend with its own home, an in-memory key store and a shell that records
// events in place of a window.
class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tessel-cmd-XXXXXX";
        home_ = mkdtemp(tmpl);
        StartupValues start;
        // Filled by position. The nullopt is the API key, which get_settings shows as an empty
        // string; the last member is the direct gateway's address.
        start.settings = {"wss://relay.test/api/ws/l2",
                          "quic",
                          "quic://relay.test:4433",
                          "quic://relay.test:4433",
                          "",
                          std::nullopt,
                          ""};
        shell_ = std::make_shared<tessel::test::RecordingShell>(ctx_.get_executor());
        // The settings file takes its location from the Environment given here, so the tests write
        // below home_ and not into the real user's configuration.
        backend_ = std::make_shared<Backend>(Backend{
            std::make_shared<AppState>(ctx_.get_executor(), start), shell_,
            std::make_shared<SettingsFile>(Environment{home_.string(), std::nullopt}), store_});
    }
    // The disconnect runs while the backend and its context still exist. Its result is dropped,
    // since many tests never connected.
    void TearDown() override {
        (void)call("disconnect");
        fs::remove_all(home_);
    }

    // Runs the io_context on the calling thread until the command has its result. The arguments
    // default to an empty object, for commands that take none.
    CommandResult call(std::string name, json args = json::object()) {
        return run_until(ctx_, run_command(backend_, std::move(name), std::move(args), "main"));
    }
    // Has to agree with the path SettingsFile derives from the home directory; if that changes,
    // read_settings() finds nothing and the comparisons fail.
    fs::path settings_file() const {
        return home_ / ".config/orvane/tessel-gui/config/settings.json";
    }
    // A missing file yields an empty string and no error, so a failed search in the text may also
    // mean that nothing was written.
    std::string read_settings() const {
        std::ifstream in(settings_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Declared first and so destroyed last: the shell and the state below are built on its
    // executor.
    boost::asio::io_context ctx_;
    fs::path home_;
    std::shared_ptr<tessel::test::RecordingShell> shell_;
    // The same store the backend holds, which lets a test see the saved key without going through
    // a command.
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<Backend> backend_;
};

// The dumps are compared as whole strings, so the order of the members and the explicit nulls
// count as part of what the page is promised.
TEST_F(Commands, StateAndSettingsAfterStartUp) {
    auto state = call("get_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(
        state->dump(),
        R"({"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
        R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,"link":null,"protocol":null,"depth_status":null,"settings_notice":null})");
    // A command without parameters accepts null as its arguments as well as an empty object.
    auto settings = call("get_settings", nullptr);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->dump(),
              R"({"remote":"wss://relay.test/api/ws/l2","api_key":"","protocol":"quic",)"
              R"("quic_url":"quic://relay.test:4433","tunnel_quic_url":"quic://relay.test:4433",)"
              R"("tunnel_ibkr_host":"","direct_ibkr_host":""})");
    auto version = call("get_version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->get<std::string>(), get_version());
    // The number is written out here and must be changed along with the program's version.
    EXPECT_TRUE(get_version().starts_with("0.9.1 ("));
}

// The depth is held within 10 to 50: 0 becomes 10, 60 becomes 50, and 25 passes unchanged.
TEST_F(Commands, SetDepthClampsStoresForcesAnEmissionAndPersists) {
    ASSERT_TRUE(call("set_depth", {{"depth", 0}}));
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    // The depth was already 10 at start, so the emission is forced even when the clamped value
    // equals the old one.
    EXPECT_TRUE(backend_->state->force_emit.load());
    // The comma belongs to the search text: without it a depth of 100 would match too.
    EXPECT_NE(read_settings().find(R"("depth": 10,)"), std::string::npos) << read_settings();

    ASSERT_TRUE(call("set_depth", {{"depth", 60}}));
    EXPECT_EQ(backend_->state->depth.get(), 50u);
    EXPECT_NE(read_settings().find(R"("depth": 50,)"), std::string::npos) << read_settings();

    ASSERT_TRUE(call("set_depth", {{"depth", 25}}));
    EXPECT_EQ(backend_->state->depth.get(), 25u);
    // The members nobody has saved stay null. The start-up values, such as the relay's address,
    // are in use but are not copied into the file by a depth change.
    EXPECT_EQ(read_settings(),
              "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
              "  \"quic_url\": null,\n  \"depth\": 25,\n  \"tunnel_quic_url\": null,\n"
              "  \"tunnel_ibkr_host\": null,\n  \"direct_ibkr_host\": null\n}");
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

    // From here the shell refuses window operations, and its text must come back unchanged as the
    // command's error.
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
    // save_settings has no depth argument, so a depth other than the default shows whether the
    // save carried the file's own value over.
    ASSERT_TRUE(call("set_depth", {{"depth", 30}}));
    // The arguments use camelCase names while the file and get_settings use snake_case. Depth and
    // directIbkrHost are left out on purpose.
    json args = {{"remote", "ws://127.0.0.1:9001/l2"},
                 {"apiKey", " secret "},
                 {"protocol", "ws"},
                 {"quicUrl", "quic://127.0.0.1:4433"},
                 {"tunnelQuicUrl", ""},
                 {"tunnelIbkrHost", "gw:4001"}};
    auto saved = call("save_settings", args);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(store_->read_api_key(), " secret ") << "the key is stored exactly as typed";
    // The key given above goes to the credential store, so the file's api_key stays null.
    // direct_ibkr_host is null because it was not sent.
    EXPECT_EQ(
        read_settings(),
        "{\n  \"remote\": \"ws://127.0.0.1:9001/l2\",\n  \"api_key\": null,\n"
        "  \"protocol\": \"ws\",\n  \"quic_url\": \"quic://127.0.0.1:4433\",\n"
        "  \"depth\": 30,\n  \"tunnel_quic_url\": \"\",\n  \"tunnel_ibkr_host\": \"gw:4001\",\n"
        "  \"direct_ibkr_host\": null\n}");
    EXPECT_EQ((*call("get_settings"))["api_key"], " secret ");

    // The direct gateway's field is saved when the dialog sends it, and kept when it does not.
    args["directIbkrHost"] = "192.168.1.20:7496";
    // Saved once with the field and once without it: a missing field means "leave as it is",
    // unlike an empty string, which is stored.
    ASSERT_TRUE(call("save_settings", args));
    args.erase("directIbkrHost");
    ASSERT_TRUE(call("save_settings", args));
    EXPECT_NE(read_settings().find(R"("direct_ibkr_host": "192.168.1.20:7496")"), std::string::npos)
        << read_settings();
    EXPECT_EQ((*call("get_settings"))["direct_ibkr_host"], "192.168.1.20:7496");

    args["apiKey"] = "";
    ASSERT_TRUE(call("save_settings", args));
    EXPECT_EQ(store_->read_api_key(), std::nullopt) << "an empty key deletes the entry";
    EXPECT_EQ((*call("get_settings"))["api_key"], "");
    EXPECT_TRUE(shell_->events().empty()) << "no connection attempt while disconnected";
}

TEST_F(Commands, SaveSettingsFailureIsReturnedAfterTheSettingsChanged) {
    // No home: there is nowhere to write.
    backend_->settings_file = std::make_shared<SettingsFile>(Environment{});
    auto r = call("save_settings", {{"remote", "ws://x"},
                                    {"apiKey", ""},
                                    {"protocol", "ws"},
                                    {"quicUrl", ""},
                                    {"tunnelQuicUrl", ""},
                                    {"tunnelIbkrHost", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not determine config directory");
    // The state takes the new settings before the write is tried, so they are in force although
    // the command reports an error.
    EXPECT_EQ(backend_->state->settings.get().remote, "ws://x");
}

// A set_depth that has read the file before a save_settings and writes it after must not put
// the old connection settings back. The file is a FIFO at first, so that the test decides when
// set_depth's read ends: only after save_settings has finished, or has had ample time to.
TEST_F(Commands, SetDepthAndSaveSettingsAtOnceKeepBothChanges) {
    const std::string before =
        serialize_settings({.remote = "wss://old", .protocol = "ws", .depth = 12});
    fs::create_directories(settings_file().parent_path());
    ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);

    // One thread is blocked inside set_depth's read of the FIFO; the second is there to run
    // save_settings meanwhile.
    const TwoRunners runners(ctx_);
    std::promise<CommandResult> depth_done;
    json depth_args = {{"depth", 30}};
    boost::asio::co_spawn(ctx_, run_into(backend_, "set_depth", std::move(depth_args), &depth_done),
                          boost::asio::detached);
    // Opening the FIFO's write end succeeds once set_depth holds its read end. Closing it, on
    // any way out of the test, ends that read.
    OwnedFd writer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody has it open for reading.
    // The loop retries every 5 ms for up to 30 s, where a blocking open could hang the test if
    // set_depth never came to read.
    while (writer.fd < 0 && std::chrono::steady_clock::now() < deadline) {
        writer.fd = ::open(settings_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer.fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(writer.fd, 0) << "set_depth never read the settings file";
    // From here on everyone else finds a plain file with the same text.
    const fs::path plain = settings_file().parent_path() / "plain";
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. The rename swaps only the directory entry: set_depth keeps reading from the FIFO it
    // has already opened.
    std::ofstream(plain, std::ios::binary) << before;
    fs::rename(plain, settings_file());

    std::promise<CommandResult> save_done;
    json save_args = {{"remote", "wss://new"},       {"apiKey", ""},
                      {"protocol", "quic-tunnel"},   {"quicUrl", "quic://new:4433"},
                      {"tunnelQuicUrl", "quic://t"}, {"tunnelIbkrHost", "gw"}};
    boost::asio::co_spawn(ctx_,
                          run_into(backend_, "save_settings", std::move(save_args), &save_done),
                          boost::asio::detached);
    auto saved = save_done.get_future();
    // Without a shared lock the save finishes well within this; with one it waits for
    // set_depth, which waits for the text below.
    (void)saved.wait_for(2s);

    // The text is far shorter than a pipe's buffer, so a single non-blocking write takes all of
    // it.
    ASSERT_EQ(::write(writer.fd, before.data(), before.size()),
              static_cast<ssize_t>(before.size()));
    // The reader sees the end of the file only when the write end is closed; without this
    // set_depth would go on waiting.
    writer.close();
    auto depth_set = depth_done.get_future();
    ASSERT_EQ(depth_set.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(saved.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(depth_set.get());
    EXPECT_TRUE(saved.get());

    EXPECT_EQ(read_settings(), serialize_settings({.remote = "wss://new",
                                                   .protocol = "quic-tunnel",
                                                   .quic_url = "quic://new:4433",
                                                   .depth = 30,
                                                   .tunnel_quic_url = "quic://t",
                                                   .tunnel_ibkr_host = "gw"}));
}

// Another viewer saves while this one's dialog is open: this save changes only what its user
// edited, and the dialog opened next shows the other viewer's values.
TEST_F(Commands, SaveChangesOnlyWhatTheDialogChangedAndTheDialogShowsOtherSaves) {
    // What the dialog was filled with, taken before the other viewer writes: protocol "quic" and
    // the relay.test addresses.
    const json shown = *call("get_settings");
    // A second SettingsFile on the same home plays the other program, as the two share nothing but
    // the file.
    SettingsFile other_viewer(Environment{home_.string(), std::nullopt});
    ASSERT_TRUE(other_viewer.update([](SavedSettings& s) {
        s.protocol = "ws";
        s.quic_url = "quic://other:4433";
    }));

    // Only the remote differs from `shown`. The protocol goes back as "quic", the value the dialog
    // was given, so it counts as unedited and the file's newer "ws" must survive.
    ASSERT_TRUE(call("save_settings", {{"remote", "wss://mine/l2"},
                                       {"apiKey", ""},
                                       {"protocol", shown["protocol"]},
                                       {"quicUrl", shown["quic_url"]},
                                       {"tunnelQuicUrl", shown["tunnel_quic_url"]},
                                       {"tunnelIbkrHost", shown["tunnel_ibkr_host"]},
                                       {"directIbkrHost", shown["direct_ibkr_host"]}}));
    const auto file = parse_settings(read_settings());
    ASSERT_TRUE(file) << read_settings();
    EXPECT_EQ(file->remote, "wss://mine/l2");
    EXPECT_EQ(file->protocol, "ws");
    EXPECT_EQ(file->quic_url, "quic://other:4433");
    // Members the file had no value for take the dialog's, as before.
    EXPECT_EQ(file->tunnel_quic_url, "quic://relay.test:4433");
    // The next connect uses what the file now holds.
    EXPECT_EQ(backend_->state->settings.get().protocol, "ws");
    EXPECT_EQ(backend_->state->settings.get().remote, "wss://mine/l2");

    ASSERT_TRUE(other_viewer.update([](SavedSettings& s) { s.remote = "wss://theirs/l2"; }));
    // The state still holds this viewer's remote, so the reopened dialog can only get the new one
    // by reading the file again.
    const json reopened = *call("get_settings");
    EXPECT_EQ(reopened["remote"], "wss://theirs/l2");
    EXPECT_EQ(reopened["protocol"], "ws");
    EXPECT_EQ(reopened["quic_url"], "quic://other:4433");
}

// A file that cannot be read, met at start and met at a later write: the window is told where
// it was kept, and the depth change writes a new file beside the untouched original.
TEST_F(Commands, UnreadableFileIsNamedToTheWindowAndKeptThroughADepthChange) {
    // The closing brace is missing, so this does not parse as JSON.
    const std::string broken = "{\"remote\": \"wss://mine\", \"depth\": 3";
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::binary) << broken;
    // Loading falls back to empty settings and leaves its notice in the state, where the page
    // finds it later.
    EXPECT_EQ(backend_->settings_file->load(*store_), SavedSettings{});
    const std::string notice = (*call("get_state"))["settings_notice"];
    const std::string prefix = "Settings file could not be read; kept as ";
    ASSERT_TRUE(notice.starts_with(prefix)) << notice;
    // The rest of the notice is the path itself, which the test follows to the kept copy.
    const fs::path kept = notice.substr(prefix.size());
    EXPECT_EQ(kept.parent_path(), settings_file().parent_path());

    ASSERT_TRUE(call("set_depth", {{"depth", 20}}));
    // None of the broken file's values are salvaged: the new file has the depth and nulls.
    EXPECT_EQ(read_settings(), serialize_settings({.depth = 20}));
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
    EXPECT_TRUE(shell_->events().empty()) << "the page learns of this one from get_state";

    // The file breaks while the program runs: the next write keeps it and tells the page.
    std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << "\xFF";
    // A lone 0xFF byte is not valid UTF-8 and so not valid JSON. The command still succeeds and
    // the notice travels as an event.
    ASSERT_TRUE(call("set_depth", {{"depth", 25}}));
    EXPECT_EQ(read_settings(), serialize_settings({.depth = 25}));
    const auto events = shell_->events();
    // Exactly one event in all: the earlier depth change found no file to complain about and sent
    // none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "settings-notice");
    const std::string later = events[0].payload["text"];
    EXPECT_NE(later, notice);
    // The state holds just the latest notice, so the second has replaced the first.
    EXPECT_EQ((*call("get_state"))["settings_notice"], later);
}

TEST_F(Commands, ConnectNormalisesItsArguments) {
    auto empty = call("connect", {{"symbol", "  \t "}, {"depth", 20}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Symbol cannot be empty");
    EXPECT_EQ(backend_->state->depth.get(), 10u) << "rejected before any state change";

    // The symbol is trimmed and put in upper case, and depth 5 is raised to 10. No relay runs in
    // this test, so success means the connection was started, not that data arrived.
    auto r = call("connect", {{"symbol", " msft "}, {"depth", 5}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    EXPECT_EQ(backend_->state->symbol.get(), "MSFT");
    // Connects again without a disconnect in between, and checks the upper limit: 70 becomes 50.
    ASSERT_TRUE(call("connect", {{"symbol", "msft"}, {"depth", 70}}));
    EXPECT_EQ(backend_->state->depth.get(), 50u);
    ASSERT_TRUE(call("disconnect"));
    EXPECT_FALSE(backend_->state->connected.get());
}

// Covers misspelt names, wrong types, a negative and a fractional depth, and missing members.
// Names are matched with regard to case.
TEST_F(Commands, CallsThatCannotBeDecodedNeverReachAHandler) {
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    // Where several members are missing, the error names one: the save_settings case lacks most of
    // them and is expected to name apiKey.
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
        // Looks for a part of the message, since the table leaves out the ends of some.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    // The default values and the absent file show that no rejected call changed the state or wrote
    // anything.
    EXPECT_EQ(backend_->state->depth.get(), 10u);
    EXPECT_TRUE(backend_->state->stats_visible.get());
    EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
