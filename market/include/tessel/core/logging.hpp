#pragma once
// One logger per target. Lines go to standard output as "time level target message" (colours
// off when NO_COLOR is set) and, when a log file is set, to that file as well. Every logger,
// also one made after init, filters at the level init was given (Info until then).
// Thread rules: get and init may be called from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "tessel/core/result.hpp"

namespace tessel::log {

inline constexpr std::string_view ws_client = "tessel::ws_client";
inline constexpr std::string_view quic_client = "tessel::quic_client";
inline constexpr std::string_view tunnel_client = "tessel::tunnel_client";
inline constexpr std::string_view ibkr = "tessel::ibkr";
inline constexpr std::string_view ibkr_client = "tessel::ibkr_client";
inline constexpr std::string_view gui = "tessel_gui";

// "trace", "debug", "info", "warn" or "error"; nothing for any other name.
std::optional<spdlog::level::level_enum> level_named(std::string_view name);

struct Options {
    spdlog::level::level_enum level = spdlog::level::info;
    // Lines are appended to this file, which is created readable and writable by its owner
    // only; an existing file keeps its mode.
    std::optional<std::filesystem::path> file;
};

// The logger for a target; created on first use with the shared sinks and the current level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Sets the level of every logger and the log file (none: standard output only), and makes the
// loggers of every target. Safe to call again; a later call replaces the earlier file. A file
// that cannot be opened is an error, and then no file is written.
std::optional<Error> init(const Options& options = {});

}  // namespace tessel::log

namespace spdlog::sinks {
template <typename Mutex>
class dist_sink;
}

namespace tessel::log {
// The sink every target writes through; tests add a capture sink to it.
std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> sink_for_tests();
}  // namespace tessel::log
