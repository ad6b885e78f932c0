#pragma once
// Shared pieces of the tests that run the client against the fake gateway.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_gateway.hpp"
#include "log_capture.hpp"
#include "run_async.hpp"
#include "tessel/core/args.hpp"

namespace tessel::test {

class TwsFixture : public ::testing::Test {
  protected:
    Args args_for(const FakeGateway& gw, std::int32_t client_id = 1100) const {
        Args a;
        a.host = "127.0.0.1";
        a.port = gw.port();
        a.client_id = client_id;
        return a;
    }
    static std::string address(const FakeGateway& gw) {
        return "127.0.0.1:" + std::to_string(gw.port());
    }
    // Waits (while the runtime runs) until `pred` holds, for at most `limit`.
    static boost::asio::awaitable<bool> eventually(
        std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) co_return false;
            co_await sleep_for(std::chrono::milliseconds(5));
        }
        co_return true;
    }
    // Closes every connection from the gateway's side and lets the client's tasks run down, so
    // that nothing is left suspended when the runtime goes away.
    static boost::asio::awaitable<bool> wind_down(FakeGateway& gw) {
        gw.drop_connections();
        const bool closed = co_await eventually([&] { return gw.connections_open() == 0; });
        co_await sleep_for(std::chrono::milliseconds(50));
        co_return closed;
    }
    std::vector<std::string> texts(spdlog::level::level_enum level, std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& l : logs.lines()) {
            if (l.level == level && l.target == target) out.push_back(l.text);
        }
        return out;
    }

    boost::asio::io_context ctx;
    LogCapture logs;
};

}  // namespace tessel::test
