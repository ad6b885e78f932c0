#pragma once
// The simulator's WebSocket relay endpoint (ws:// and wss://): the upgrade is refused with 401
// unless the request's api_key query parameter is the configured key; a subscribe text message
// is answered with a Status message and the feed's initial records, then binary messages follow
// at the feed's rate; "Ping" text messages keep the connection alive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "feed.hpp"
#include "replay_feed.hpp"

namespace market_sim {

struct WsServerConfig {
    std::string bind_address = "127.0.0.1";
    std::optional<std::uint16_t> ws_port;   // plain listener; 0 = any free port
    std::optional<std::uint16_t> wss_port;  // TLS listener; needs cert_file and key_file
    std::string cert_file;
    std::string key_file;
    std::string api_key;
    FeedOptions feed;
    // When set, subscribers get this recording instead of the synthetic feed.
    std::shared_ptr<const Replay> replay;
    // A {"type":"Ping"} text message this often; zero: never.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(20);
    // One line per connection event on standard error.
    bool verbose = false;
};

struct WsListening {
    std::uint16_t ws_port = 0;  // 0 when not listening
    std::uint16_t wss_port = 0;
};

// Binds the configured listeners (throwing when that fails) and serves connections on `io`
// from then on; returns the ports actually bound.
WsListening start_ws_server(boost::asio::io_context& io, const WsServerConfig& config);

}  // namespace market_sim
