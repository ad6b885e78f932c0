#pragma once
// Starting and stopping the market-data connection of the one symbol being watched.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessel/backend/commands.hpp"

namespace tessel::backend {

// Stops the previous connection and starts one for an already normalised symbol. Serialised by
// the connect lock. Success as soon as the source task runs; an error text otherwise. A
// disconnect issued after the start began overtakes it: the start then leaves nothing running,
// emits nothing and succeeds.
boost::asio::awaitable<Done> start_connection(std::shared_ptr<Backend> backend, std::string symbol);

// After the LULD flag or the settings changed: under the connect lock, restarts the connection
// of the held symbol if one runs, so that it takes the new values. Success when nothing runs.
boost::asio::awaitable<Done> restart_connection(std::shared_ptr<Backend> backend);

// Raises the connection's shutdown signal, aborts and awaits its forwarding tasks in a fixed
// order, stops the LULD task and marks the state disconnected. Never fails.
boost::asio::awaitable<void> stop_connection(std::shared_ptr<Backend> backend);

// The disconnect command: stop, then tell the page and reset the title. It does not wait for
// the connect lock; a start under way when it was issued is overtaken.
boost::asio::awaitable<void> disconnect(std::shared_ptr<Backend> backend);

}  // namespace tessel::backend
