#pragma once
// Starting and stopping the market-data connection.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessel/backend/commands.hpp"

namespace tessel::backend {

// Starts a connection for an already normalised symbol; an error text when it cannot start.
boost::asio::awaitable<Result<std::monostate>> start_connection(std::shared_ptr<Backend> backend,
                                                                std::string symbol);

}  // namespace tessel::backend
