/*
 * Hangs a recording sink on the shared log sink for as long as a LogCapture lives, and answers
 * questions about what arrived there. Logging threads append to the sink's vector; each query
 * copies that vector under the same mutex and then filters or counts the copy, so a test may ask
 * while other threads still log.
 */
#pragma once
// Captures the lines every target writes, for tests that check log texts and their order.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "tessel/core/logging.hpp"

namespace tessel::test {

class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string target;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    LogCapture() : sink_(std::make_shared<Sink>()) {
        // A logger at info level drops debug lines before a sink sees them. The destructor sets
        // info again, not the level found here.
        for (auto t : {log::ibkr, log::ibkr_client}) log::get(t)->set_level(spdlog::level::debug);
        log::sink_for_tests()->add_sink(sink_);
    }
    ~LogCapture() {
        log::sink_for_tests()->remove_sink(sink_);
        for (auto t : {log::ibkr, log::ibkr_client}) log::get(t)->set_level(spdlog::level::info);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.level == level) out.push_back(l.text);
        }
        return out;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.text == text ? 1 : 0;
        return n;
    }
    bool has(std::string_view text) const { return count(text) > 0; }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<Line> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // base_sink already holds its own mutex here, but lines() does not take that one; this
            // is the lock the two share.
            std::lock_guard lock(lines_mutex);
            // The message only views the logger's buffers, so both texts are copied before the
            // call returns.
            lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                             std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace tessel::test
