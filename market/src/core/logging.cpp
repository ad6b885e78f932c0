#include "tessel/core/logging.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tessel::log {
namespace {

// Every target writes through one distributing sink, so that a test can attach a
// capture sink to all targets at once through the "tessel" root logger's sinks.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
    static const auto sink = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        if (std::getenv("NO_COLOR") != nullptr) {
            dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        } else {
            dist->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
        }
        dist->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
        return dist;
    }();
    return sink;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    const std::string name(target);
    std::lock_guard lock(registry_mutex());
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void init() {
    for (auto target : {ws_client, quic_client, tunnel_client, ibkr, ibkr_client, gui}) {
        (void)get(target);
    }
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_for_tests() {
    return shared_sink();
}

}  // namespace tessel::log
