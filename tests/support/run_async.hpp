#pragma once
// Runs a coroutine to completion on a fresh io_context and returns its result, so tests
// read like straight-line code.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::test {

template <class T>
T run_async(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
    std::optional<T> result;
    std::exception_ptr error;
    auto body = [](boost::asio::awaitable<T> inner,
                   std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(ctx, body(std::move(aw), result),
                          [&](std::exception_ptr e) { error = e; });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("coroutine did not finish");
    return std::move(*result);
}

inline void run_async(boost::asio::io_context& ctx, boost::asio::awaitable<void> aw) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("coroutine did not finish");
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tessel::test
