#pragma once
// Helpers of the relay client tests: a child process with line-based pipes (the simulator, the
// node peers), a capture of every log line, and polling with a deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

extern char** environ;

namespace tessel::test {

using namespace std::chrono_literals;

// Polls `done` until it holds or the time is up.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// A child process whose stdin and stdout are pipes to us; stderr is inherited (or discarded).
// Ended with SIGTERM (SIGKILL if it lingers) when this object goes.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool quiet_stderr = false) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that died must not take the test with it
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const bool gone =
                eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 3s);
            if (!gone) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

    pid_t pid() const { return pid_; }

    // False once the child has exited (it is then reaped).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

    // The next line of the child's stdout without its newline; nullopt at the end of the
    // output or when the time is up.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const auto n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void write_line(std::string_view line) {
        std::string data(line);
        data += '\n';
        std::size_t at = 0;
        while (at < data.size()) {
            const auto n = ::write(stdin_, data.data() + at, data.size() - at);
            if (n <= 0) throw std::runtime_error("the child process no longer reads its input");
            at += static_cast<std::size_t>(n);
        }
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

// Keeps every log line written through the shared sink.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string target;
        std::string text;
    };

    std::vector<Line> lines() const {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

    // The texts of the lines at `level` that start with `prefix`.
    std::vector<std::string> texts(spdlog::level::level_enum level,
                                   std::string_view prefix = {}) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.level == level && std::string_view(l.text).starts_with(prefix))
                out.push_back(l.text);
        }
        return out;
    }

    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.text == text ? 1 : 0;
        return n;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    mutable std::mutex lines_mutex_;
    std::vector<Line> lines_;
};

// The market simulator as a child process, started with `args` (its ports chosen by the system)
// and ready once it has printed its ready line.
class MarketSim {
  public:
    MarketSim(const std::string& path, std::vector<std::string> args) {
        args.insert(args.begin(), path);
        proc_.emplace(args);  // quiet unless something goes wrong, which the test then shows
        const auto line = proc_->read_line(20s);
        if (!line) throw std::runtime_error("market-sim did not get ready");
        char ca[4096] = {0};
        if (std::sscanf(line->c_str(), "market-sim ready ws=%d wss=%d quic=%d ca=%4095s", &ws_,
                        &wss_, &quic_, ca) != 4) {
            throw std::runtime_error("unexpected ready line: " + *line);
        }
        ca_ = ca;
    }
    int ws() const { return ws_; }
    int wss() const { return wss_; }
    int quic() const { return quic_; }
    const std::string& ca() const { return ca_; }
    void signal(int number) const { ::kill(proc_->pid(), number); }

  private:
    std::optional<ChildProcess> proc_;
    int ws_ = 0, wss_ = 0, quic_ = 0;
    std::string ca_;
};

}  // namespace tessel::test
