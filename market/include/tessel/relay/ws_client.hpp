#pragma once
// The WebSocket relay client: one long-running task that keeps a WebSocket connection to the
// relay for one symbol, subscribes with JSON text messages, hands every MessagePack record in a
// binary message on to the connection's channels and reconnects by itself until it is stopped.
// It tells its FeedHealth how the link stands (each attempt, each failure in the user's words,
// the end) and counts records, decode failures, gaps and the round trip of its own pings.
//
// Thread rules: the task runs on one strand and is the only user of its connection; the
// FeedHealth it writes may be read from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tessel/core/extra_ca.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/raw_payload.hpp"

namespace tessel {

struct WsClientOptions {
    // Pause between a lost or failed connection and the next attempt.
    std::chrono::milliseconds reconnect_delay = std::chrono::seconds(5);
    // Bound of one wait for a message; when it passes the client simply waits again, so a
    // silent connection is never given up.
    std::chrono::milliseconds receive_bound = std::chrono::seconds(60);
    // Bound of the WebSocket opening handshake and of the closing one: a relay that sends its
    // close and then keeps the TCP connection open must not hold the client forever.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
    // Further trusted certificate authorities for wss://; the operating system's trust store is
    // always used as well.
    ExtraCa extra_ca_file;
    // When set, sees every binary message before it is decoded.
    RawPayloadSink raw_payload_sink;
    // The link state and the counts of this connection, read by whoever shows them; the client
    // makes one of its own when none is given.
    std::shared_ptr<FeedHealth> health;
    // How often a WebSocket ping measures the round trip to the relay; zero sends none.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(5);
};

// The relay URL with the API key appended: "&api_key=" when the remote already holds a
// question mark anywhere, "?api_key=" otherwise; the key is appended exactly as given.
std::string relay_url_with_key(std::string_view remote, std::string_view api_key);

// The URL as it may appear in a log line: the api_key query parameter and everything after it
// left out (the key is appended unencoded and last, so whatever follows it may be part of it).
std::string redact_api_key(std::string_view url);

class WsRelayClient {
  public:
    WsRelayClient(std::string symbol, std::string relay_url, bool luld, ShutdownWatch shutdown,
                  MarketEventSenders senders, WsClientOptions options = {});

    // The task: runs until the shutdown signal is raised (or closed), a depth, trade or volume
    // receiver is gone, the relay says the feed has ended or the URL cannot be used. The returned
    // coroutine owns the client, so it may be spawned directly. It must run on a single strand.
    boost::asio::awaitable<void> run() &&;

  private:
    friend struct WsClientRun;
    static boost::asio::awaitable<void> run_owned(WsRelayClient self);

    std::string symbol_;
    std::string relay_url_;
    bool luld_;
    ShutdownWatch shutdown_;
    MarketEventSenders senders_;
    WsClientOptions options_;
};

}  // namespace tessel
