#include "tessel/core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tessel::log {
namespace {

std::unique_ptr<spdlog::formatter> line_format() {
    return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                       spdlog::pattern_time_type::utc);
}

// Appends each line with one write() on a descriptor opened with the owner-only mode, which
// spdlog's own file sink (fopen) cannot ask for. Unbuffered, so the lines before a crash are
// in the file.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit AppendFileSink(int fd) : fd_(fd) {}
    ~AppendFileSink() override { ::close(fd_); }
    AppendFileSink(const AppendFileSink&) = delete;
    AppendFileSink& operator=(const AppendFileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses the line; there is nowhere to report it
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

  private:
    int fd_;
};

// Loggers are looked up by target name from anywhere in the program (spdlog's registry is
// process-wide), so the level and file they follow are kept beside it, for the process.
struct Config {
    std::mutex mutex;
    spdlog::level::level_enum level = spdlog::level::info;
    std::shared_ptr<AppendFileSink> file;
    // Every target writes through one distributing sink, so that the file and a test's capture
    // sink reach all targets at once, also those made later.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        if (std::getenv("NO_COLOR") != nullptr) {
            dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        } else {
            dist->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
        }
        dist->set_formatter(line_format());
        return dist;
    }();
};

Config& config() {
    static Config c;
    return c;
}

std::shared_ptr<spdlog::logger> get_locked(Config& c, std::string_view target) {
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, c.sink);
    logger->set_level(c.level);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    using spdlog::level::level_enum;
    static constexpr std::pair<std::string_view, level_enum> names[] = {
        {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
        {"warn", level_enum::warn},   {"error", level_enum::err},
    };
    for (const auto& [n, level] : names) {
        if (n == name) return level;
    }
    return std::nullopt;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& c = config();
    std::lock_guard lock(c.mutex);
    return get_locked(c, target);
}

std::optional<Error> init(const Options& options) {
    auto& c = config();
    std::lock_guard lock(c.mutex);
    c.level = options.level;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(c.level); });
    for (auto target : {ws_client, quic_client, tunnel_client, ibkr, ibkr_client, gui}) {
        (void)get_locked(c, target);
    }

    if (c.file) {
        c.sink->remove_sink(c.file);
        c.file.reset();
    }
    if (!options.file) return std::nullopt;
    const int fd = ::open(options.file->c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return Error{fmt::format("cannot open the log file {}: {}", options.file->string(),
                                 std::strerror(errno))};
    }
    c.file = std::make_shared<AppendFileSink>(fd);
    c.file->set_formatter(line_format());
    c.sink->add_sink(c.file);
    return std::nullopt;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_for_tests() {
    return config().sink;
}

}  // namespace tessel::log
