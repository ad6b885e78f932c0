// tessel-record keeps the user's files and tells what went wrong, run as a user runs it against
// the market simulator as a program: it replaces an existing file only with --force and only
// with a recording that holds a record; a run that records nothing says why in one line, exits
// 1 and leaves the folder as it was; it stops trying when the relay refuses, and after its
// retries when the relay is gone, keeping what it recorded; a full disk and a kill -9 leave a
// file the reader and the simulator's replay take up to its last whole frame.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessel::test;

constexpr const char* wrong_key = "not-the-key-5f1c9e";

// A loopback port with nothing bound to it (it was free a moment ago).
int free_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Ended {
    std::optional<int> exit_code;  // none when it did not exit by itself
    std::string err;
    std::vector<std::string> lines;  // of stderr
    std::vector<Summary> summaries;
};

class RecorderFiles : public ::testing::TestWithParam<std::string> {
  protected:
    bool quic() const { return GetParam() == "quic"; }
    // The host as the URL names it, and as the recorder's messages name it back.
    std::string host() const { return quic() ? "localhost" : "127.0.0.1"; }
    std::string url_at(int port) const {
        return quic() ? "quic://localhost:" + std::to_string(port)
                      : "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
    }
    int port_of(const KillableSim& sim) const { return quic() ? sim.quic() : sim.ws(); }
    std::string url(const KillableSim& sim) const { return url_at(port_of(sim)); }
    std::vector<std::string> sim_args(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--quic-port", "0",      "--ping-interval",
                                         "0",           "--rate", "2000"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // URL SYMBOL -o FILE, then `more`.
    std::vector<std::string> args(const std::string& url, const fs::path& file,
                                  std::vector<std::string> more) const {
        std::vector<std::string> a = {TESSEL_RECORD_PATH, url, "recd", "-o", file.string()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // The recorder started; its output goes to files named after `name` in the test's folder.
    Program start(const std::vector<std::string>& argv, const std::string& name) {
        return Program(argv, logs(name + ".stdout"), logs(name + ".stderr"));
    }
    Ended finish(Program& recorder, const std::string& name,
                 std::chrono::milliseconds bound = 90s) {
        Ended run;
        if (const auto status = recorder.wait(bound)) {
            if (WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
        } else {
            ADD_FAILURE() << "the recorder did not end";
        }
        run.err = read_text(logs(name + ".stderr"));
        run.lines = lines_of(run.err);
        run.summaries = summaries_in(run.err);
        return run;
    }
    Ended run(const std::vector<std::string>& argv, const std::string& name) {
        auto recorder = start(argv, name);
        return finish(recorder, name);
    }
    // The recorder's own log lines (the relay client's, on stdout).
    std::string log_of(const std::string& name) { return read_text(logs(name + ".stdout")); }

    fs::path logs(const std::string& file) const { return dir_.path / file; }
    // A folder of its own for each output, so that its listing shows everything left in it.
    fs::path folder(const std::string& name) const {
        const auto f = dir_.path / name;
        fs::create_directory(f);
        return f;
    }

    TempDir dir_;
};

// The line before the summary says it, and the summary is the last line.
void expect_told(const Ended& run, const std::string& message) {
    ASSERT_GE(run.lines.size(), 2u) << run.err;
    const auto& said = run.lines[run.lines.size() - 2];
    if (message.ends_with("…")) {
        EXPECT_TRUE(said.starts_with(message.substr(0, message.size() - std::string("…").size())))
            << run.err;
    } else {
        EXPECT_EQ(said, message) << run.err;
    }
    EXPECT_EQ(summaries_in(run.lines.back()).size(), 1u) << run.err;
    EXPECT_EQ(run.summaries.size(), 1u) << run.err;
    EXPECT_EQ(run.err.find(wrong_key), std::string::npos);
    EXPECT_EQ(run.err.find("sim-key"), std::string::npos);
}

const std::string old_recording = [] {
    std::string bytes(28'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    return bytes;
}();

TEST_P(RecorderFiles, ARunThatRecordsNothingSaysWhyAndLeavesTheOldFile) {
    KillableSim sim(dir_.path, sim_args());
    const std::string listen_host = host();
    struct Case {
        const char* name;
        std::vector<std::string> options;  // after URL SYMBOL -o FILE --force; the URL first
        std::string message;               // ending in "…": the start of the message
    };
    const int nobody = free_port(quic() ? SOCK_DGRAM : SOCK_STREAM);
    const std::string tls_url =
        quic() ? url(sim) : "wss://127.0.0.1:" + std::to_string(sim.wss()) + "/api/ws/l2";
    const std::vector<Case> cases = {
        {"nothing listening",
         {url_at(nobody), "--api-key", "sim-key"},
         "tessel-record: nothing recorded: nothing listening at " + listen_host + ":" +
             std::to_string(nobody)},
        {"a refused key",
         {url(sim), "--api-key", wrong_key, "--extra-ca", sim.ca()},
         "tessel-record: nothing recorded: API key refused by the relay"},
        {"a refused key, with --forever and --duration",
         {url(sim), "--api-key", wrong_key, "--extra-ca", sim.ca(), "--forever", "--duration",
          "30"},
         "tessel-record: nothing recorded: API key refused by the relay"},
        {"an untrusted certificate",
         {tls_url, "--api-key", "sim-key"},
         "tessel-record: nothing recorded: certificate not trusted: …"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto name = "case" + std::to_string(++n);
        const auto where = folder(name);
        const auto file = where / "kept.tsrec";
        write_text(file, old_recording);
        auto options = c.options;
        const auto url = options.front();
        options.erase(options.begin());
        options.push_back("--force");
        const auto r = run(args(url, file, options), name);
        EXPECT_EQ(r.exit_code, 1);
        expect_told(r, c.message);
        if (!r.summaries.empty()) {
            EXPECT_EQ(r.summaries.front().records, 0u);
            EXPECT_EQ(r.summaries.front().bytes, 0u);
            EXPECT_EQ(r.summaries.front().reconnects, 0u) << "no attempt after the first";
        }
        EXPECT_EQ(read_text(file), old_recording);
        EXPECT_EQ(names_in(where), std::vector<std::string>{"kept.tsrec"});
    }
}

TEST_P(RecorderFiles, AnExistingFileIsReplacedOnlyWithForce) {
    KillableSim sim(dir_.path, sim_args());
    const auto where = folder("out");
    const auto file = where / "session.tsrec";
    write_text(file, old_recording);
    const auto base = args(url(sim), file, {"--api-key", "sim-key", "--extra-ca", sim.ca()});

    auto refused = base;
    refused.insert(refused.end(), {"--max-records", "500"});
    const auto r = run(refused, "refused");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "tessel-record: " + file.string() + " exists; give --force to replace it\n");
    EXPECT_EQ(read_text(file), old_recording);
    EXPECT_EQ(names_in(where), std::vector<std::string>{"session.tsrec"});

    auto forced = refused;
    forced.push_back("--force");
    const auto f = run(forced, "forced");
    EXPECT_EQ(f.exit_code, 0) << f.err;
    ASSERT_EQ(f.summaries.size(), 1u) << f.err;
    const auto read = read_recording(file);
    EXPECT_TRUE(read.opened);
    EXPECT_FALSE(read.damage);
    EXPECT_EQ(read.records, 500u);
    EXPECT_EQ(f.summaries.front().records, 500u);
    EXPECT_EQ(f.summaries.front().bytes, fs::file_size(file));
    EXPECT_EQ(names_in(where), std::vector<std::string>{"session.tsrec"});
}

TEST_P(RecorderFiles, GivesUpAfterItsRetriesAndKeepsWhatItRecorded) {
    std::optional<KillableSim> sim(std::in_place, dir_.path, sim_args());
    const int port = port_of(*sim);
    const auto where = folder("out");
    const auto file = where / "lost.tsrec";
    auto recorder = start(
        args(url(*sim), file, {"--api-key", "sim-key", "--extra-ca", sim->ca(), "--retries", "2"}),
        "lost");
    // The file appears with its first frame.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 30s));
    sim->kill();
    const auto r = finish(recorder, "lost");
    EXPECT_EQ(r.exit_code, 1);
    expect_told(r, "tessel-record: gave up after 2 retries: nothing listening at " + host() + ":" +
                       std::to_string(port));
    const auto read = read_recording(file);
    EXPECT_FALSE(read.damage);
    EXPECT_GT(read.records, 0u);
    ASSERT_EQ(r.summaries.size(), 1u);
    EXPECT_EQ(r.summaries.front().records, read.records);
    EXPECT_EQ(r.summaries.front().bytes, fs::file_size(file));
    EXPECT_EQ(r.summaries.front().reconnects, 2u);
    EXPECT_EQ(names_in(where), std::vector<std::string>{"lost.tsrec"});
}

// With --forever a relay that is not there yet is waited for, where a plain run gives up at the
// first failure; its certificate authority is read again at every attempt.
TEST_P(RecorderFiles, ForeverWaitsForTheRelay) {
    const auto certs = dir_.path / "certs";
    std::optional<KillableSim> first(std::in_place, dir_.path,
                                     sim_args({"--cert-dir", certs.string()}));
    const int port = port_of(*first);
    first->kill();
    const auto where = folder("out");
    const auto file = where / "waited.tsrec";
    auto recorder = start(
        args(url_at(port), file,
             {"--api-key", "sim-key", "--extra-ca", (certs / "ca.pem").string(), "--forever"}),
        "waited");
    const auto failed_attempts = [&] {
        const auto log = log_of("waited");
        std::size_t n = 0;
        for (auto at = log.find("reconnecting in"); at != std::string::npos;
             at = log.find("reconnecting in", at + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return failed_attempts() >= 2; }, 30s)) << log_of("waited");
    const std::string port_option = quic() ? "--quic-port" : "--ws-port";
    KillableSim back(dir_.path, {port_option, std::to_string(port), "--ping-interval", "0",
                                 "--rate", "2000", "--cert-dir", certs.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 30s)) << log_of("waited");
    recorder.signal(SIGTERM);
    const auto r = finish(recorder, "waited");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.summaries.size(), 1u) << r.err;
    EXPECT_GE(r.summaries.front().reconnects, 2u);
    EXPECT_EQ(r.summaries.front().records, read_recording(file).records);
}

// kill -9 after the first record leaves the recording in its place, every whole frame of it
// readable and replayable; before the first record it leaves the temporary file, a header with
// no record, and the old file as it was.
TEST_P(RecorderFiles, KillMinusNineLeavesAReadableFile) {
    KillableSim sim(dir_.path, sim_args());
    const auto where = folder("out");
    const auto file = where / "killed.tsrec";
    {
        auto recorder =
            start(args(url(sim), file, {"--api-key", "sim-key", "--extra-ca", sim.ca()}), "killed");
        ASSERT_TRUE(eventually(
            [&] {
                std::error_code ec;
                return fs::file_size(file, ec) > 60'000 && !ec;
            },
            30s));
        recorder.kill();
    }
    EXPECT_EQ(names_in(where), std::vector<std::string>{"killed.tsrec"});
    const auto read = read_recording(file);
    ASSERT_TRUE(read.opened);
    EXPECT_GT(read.records, 0u);
    // A frame cut off by the kill is the only damage there may be, and it is the file's end.
    if (read.damage) {
        EXPECT_EQ(read.damage->offset, read.good_bytes) << read.damage->text();
    }

    // The simulator replays it, every record of it.
    KillableSim replay(dir_.path, {"--quic-port", "0", "--ping-interval", "0", "--replay",
                                   file.string(), "--speed", "0", "--quic-delivery", "streams"});
    const auto again = folder("again") / "replayed.tsrec";
    const auto r = run(
        args(url(replay), again, {"--api-key", "sim-key", "--extra-ca", replay.ca()}), "replayed");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.summaries.size(), 1u) << r.err;
    EXPECT_EQ(r.summaries.front().records, read.records);

    const auto early = folder("early");
    const auto kept = early / "kept.tsrec";
    write_text(kept, old_recording);
    {
        auto recorder = start(args(url_at(free_port(quic() ? SOCK_DGRAM : SOCK_STREAM)), kept,
                                   {"--api-key", "sim-key", "--force", "--forever"}),
                              "early");
        // Killed once its hidden file holds the header: a kill between the file's creation and
        // that first write leaves it empty, which holds no record either.
        ASSERT_TRUE(eventually(
            [&] {
                const auto names = names_in(early);
                std::error_code ec;
                return names.size() == 2 && fs::file_size(early / names[0], ec) > 0 && !ec;
            },
            10s));
        recorder.kill();
    }
    EXPECT_EQ(read_text(kept), old_recording);
    const auto names = names_in(early);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(".kept.tsrec.")) << names[0];
    const auto left = read_recording(early / names[0]);
    EXPECT_TRUE(left.opened);
    EXPECT_EQ(left.records, 0u);
    EXPECT_FALSE(left.damage);
}

INSTANTIATE_TEST_SUITE_P(Transports, RecorderFiles, testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

// A URL that can never work ends the run at once, with the old file as it was.
TEST(RecorderUrl, AUrlWithNoPortRecordsNothing) {
    TempDir dir;
    for (const std::string url : {"quic://localhost", "quic://localhost:"}) {
        SCOPED_TRACE(url);
        const auto file = dir.path / "kept.tsrec";
        write_text(file, old_recording);
        Program recorder({TESSEL_RECORD_PATH, url, "recd", "-o", file.string(), "--force"},
                         dir.path / "stdout", dir.path / "stderr");
        const auto status = recorder.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        Ended run;
        run.err = read_text(dir.path / "stderr");
        run.lines = lines_of(run.err);
        run.summaries = summaries_in(run.err);
        expect_told(run, "tessel-record: nothing recorded: URL has no port");
        EXPECT_EQ(read_text(file), old_recording);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"kept.tsrec", "stderr", "stdout"}));
    }
}

// A full disk stops the recording with the file cut back to its last whole frame, kept; one
// full before the first record leaves the old file. The disk is a 64 KiB tmpfs in a private
// mount namespace, which needs root.
TEST(RecorderDiskFull, LeavesTheLastWholeFrame) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in its own namespace";
    TempDir dir;
    KillableSim sim(dir.path, {"--ping-interval", "0", "--rate", "2000"});
    const std::string url = "ws://127.0.0.1:" + std::to_string(sim.ws()) + "/api/ws/l2";
    // Mounts the tmpfs on DISK, optionally fills it after writing an old file, runs the
    // recorder there and copies everything it left out of the namespace into COPY.
    const std::string script = R"(
disk=$1 copy=$2 fill=$3; shift 3
mount -t tmpfs -o size=64k tmpfs "$disk" || exit 97
if [ "$fill" = fill ]; then
  printf 'an old recording' >"$disk/full.tsrec"
  head -c 100000 /dev/zero >"$disk/filler" 2>/dev/null
fi
"$@"
rc=$?
cp -a "$disk/." "$copy/"
exit $rc
)";
    struct Case {
        const char* name;
        bool fill;
        std::vector<std::string> options;
        bool keeps_records;
    };
    const std::vector<Case> cases = {
        {"full while recording", false, {}, true},
        {"full before the first record", true, {"--force"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto disk = dir.path / (std::string(c.name) + " disk");
        const auto copy = dir.path / (std::string(c.name) + " copy");
        fs::create_directory(disk);
        fs::create_directory(copy);
        const auto file = disk / "full.tsrec";
        std::vector<std::string> argv = {"unshare",
                                         "--mount",
                                         "--propagation",
                                         "private",
                                         "sh",
                                         "-c",
                                         script,
                                         "sh",
                                         disk.string(),
                                         copy.string(),
                                         c.fill ? "fill" : "-",
                                         TESSEL_RECORD_PATH,
                                         url,
                                         "recd",
                                         "-o",
                                         file.string(),
                                         "--api-key",
                                         "sim-key"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Program recorder(argv, dir.path / "stdout", dir.path / "stderr");
        const auto status = recorder.wait(90s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        const auto err = read_text(dir.path / "stderr");
        ASSERT_NE(WEXITSTATUS(*status), 97) << "cannot mount a tmpfs: " << err;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << err;
        const auto lines = lines_of(err);
        ASSERT_GE(lines.size(), 2u) << err;
        const auto summaries = summaries_in(err);
        ASSERT_EQ(summaries.size(), 1u) << err;
        EXPECT_EQ(summaries_in(lines.back()).size(), 1u) << err;
        const auto left = copy / "full.tsrec";
        if (c.keeps_records) {
            EXPECT_EQ(lines[lines.size() - 2],
                      "tessel-record: cannot write " + file.string() + ": No space left on device");
            const auto read = read_recording(left);
            EXPECT_TRUE(read.opened);
            EXPECT_FALSE(read.damage) << read.damage->text();
            EXPECT_GT(read.records, 0u);
            EXPECT_EQ(summaries.front().records, read.records);
            EXPECT_EQ(summaries.front().bytes, fs::file_size(left));
            EXPECT_EQ(names_in(copy), std::vector<std::string>{"full.tsrec"});
        } else {
            EXPECT_EQ(lines[lines.size() - 2], "tessel-record: nothing recorded: cannot write " +
                                                   file.string() + ": No space left on device");
            EXPECT_EQ(read_text(left), "an old recording");
            EXPECT_EQ(names_in(copy), (std::vector<std::string>{"filler", "full.tsrec"}));
        }
    }
}

}  // namespace
