#pragma once
// Helpers of the tests that run tessel-record and the market simulator as programs: a
// temporary folder, a program with its output in files, the simulator as one that can be
// killed, and the recorder's summary line read back.
//
// Thread rules: test-thread only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recording.hpp"
#include "relay_test_support.hpp"

namespace tessel::test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "recorder-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The names in a folder, hidden ones included, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A program with its stdout and stderr in files (so nothing it says can fill a pipe and hold
// it up); killed if the test leaves it running.
class Program {
  public:
    Program(const std::vector<std::string>& argv, const std::filesystem::path& stdout_file,
            const std::filesystem::path& stderr_file) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv.front());
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // The wait status once it has exited; nullopt if it is still running when the time is up.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
            return std::nullopt;
        }
        pid_ = -1;
        return status;
    }

    // SIGKILL, and the wait for it.
    void kill() {
        signal(SIGKILL);
        (void)wait(std::chrono::seconds(10));
    }

  private:
    pid_t pid_ = -1;
};

// The simulator as a program that a test may kill (SIGKILL: no goodbye to its clients).
class KillableSim {
  public:
    KillableSim(const std::filesystem::path& dir, std::vector<std::string> args) {
        static int started = 0;
        const auto name = "sim" + std::to_string(++started);
        const auto out = dir / (name + ".out");
        args.insert(args.begin(), MARKET_SIM_PATH);
        program_.emplace(args, out, dir / (name + ".err"));
        std::string line;
        const bool ready = eventually(
            [&] {
                line = read_text(out);
                return line.find('\n') != std::string::npos;
            },
            std::chrono::seconds(20));
        char ca[4096] = {0};
        if (!ready || std::sscanf(line.c_str(), "market-sim ready ws=%d wss=%d quic=%d ca=%4095s",
                                  &ws_, &wss_, &quic_, ca) != 4) {
            throw std::runtime_error("market-sim did not get ready: " + line +
                                     read_text(dir / (name + ".err")));
        }
        ca_ = ca;
    }
    int ws() const { return ws_; }
    int wss() const { return wss_; }
    int quic() const { return quic_; }
    const std::string& ca() const { return ca_; }
    void kill() { program_->kill(); }

  private:
    std::optional<Program> program_;
    int ws_ = 0, wss_ = 0, quic_ = 0;
    std::string ca_;
};

struct Summary {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t gaps = 0;
    std::uint64_t decode_failures = 0;
};

// The summary lines among the text's lines, each read whole by its fields (no std::regex,
// which GCC 12 warns about inside the sanitizer build).
inline std::vector<Summary> summaries_in(const std::string& err) {
    std::vector<Summary> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        Summary s;
        unsigned long long records = 0, bytes = 0, reconnects = 0, gaps = 0, failures = 0;
        int end = -1;
        const int got =
            std::sscanf(l.c_str(),
                        "recorded %llu records, %llu bytes in %lf s; reconnects %llu, "
                        "gaps %llu, decode failures %llu%n",
                        &records, &bytes, &s.seconds, &reconnects, &gaps, &failures, &end);
        if (got != 6 || end != static_cast<int>(l.size())) continue;
        s.records = records;
        s.bytes = bytes;
        s.reconnects = reconnects;
        s.gaps = gaps;
        s.decode_failures = failures;
        out.push_back(s);
    }
    return out;
}

// The text's lines without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline std::string last_line(const std::string& text) {
    const auto lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

// What the reader makes of a file.
struct FileRead {
    bool opened = false;
    std::uint64_t records = 0;
    std::optional<recording::Damage> damage;
    std::uint64_t good_bytes = 0;
};

inline FileRead read_recording(const std::filesystem::path& file) {
    FileRead out;
    auto bytes = recording::read_file(file);
    if (!bytes) return out;
    auto reader = recording::Reader::open(*bytes);
    if (!reader) return out;
    out.opened = true;
    while (reader->next()) ++out.records;
    out.damage = reader->damage();
    out.good_bytes = reader->good_bytes();
    return out;
}

}  // namespace tessel::test
