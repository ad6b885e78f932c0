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

// Runs `ctx` until `done` holds or the time is up. `done` is looked at between slices of
// running, not after every handler: it copies events, and at the simulator's rate a check per
// handler starves the connection it is waiting for (seen under sanitizers).
template <class F>
bool run_in_slices_until(boost::asio::io_context& ctx, F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ctx.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ctx.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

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

namespace tessel::test {

// Runs `aw` to its end and returns its result, while other tasks on `ctx` keep running beside
// it and may outlive it.
template <class T>
T run_until(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto body = [](boost::asio::awaitable<T> inner,
                   std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(ctx, body(std::move(aw), result), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    ctx.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        ctx.run_one_for(std::chrono::milliseconds(100));
    }
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("coroutine did not finish in time");
    return std::move(*result);
}

}  // namespace tessel::test
