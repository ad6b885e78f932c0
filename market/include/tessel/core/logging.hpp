#pragma once
// One logger per target. Lines go to standard output as "time level target message",
// filtered at Info; colours are off when NO_COLOR is set.

#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/logger.h>

namespace tessel::log {

inline constexpr std::string_view ws_client = "tessel::ws_client";
inline constexpr std::string_view quic_client = "tessel::quic_client";
inline constexpr std::string_view tunnel_client = "tessel::tunnel_client";
inline constexpr std::string_view ibkr = "tessel::ibkr";
inline constexpr std::string_view ibkr_client = "tessel::ibkr_client";
inline constexpr std::string_view gui = "tessel_gui";

// The logger for a target; created on first use with the shared stdout sink.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Installs the stdout sink, pattern and Info filter for every target. Safe to call again.
void init();

}  // namespace tessel::log

namespace spdlog::sinks {
template <typename Mutex>
class dist_sink;
}

namespace tessel::log {
// The sink every target writes through; tests add a capture sink to it.
std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> sink_for_tests();
}  // namespace tessel::log
