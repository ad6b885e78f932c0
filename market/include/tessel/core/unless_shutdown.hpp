#pragma once
// Racing an operation against the shutdown signal, for every wait a stop must be able to end.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessel/core/shutdown.hpp"

namespace tessel {

// Runs `op` unless the shutdown signal is raised (or closed) first; nullopt when it was. The
// operation is cancelled when the signal wins.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_shutdown(ShutdownWatch& shutdown,
                                                         boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (shutdown.raised()) co_return std::nullopt;
    auto first = co_await (shutdown.changed() || std::move(op));
    if (first.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(first));
}

}  // namespace tessel
