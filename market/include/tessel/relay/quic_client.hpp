#pragma once
// The QUIC relay client: one long-running task that connects to the relay over QUIC,
// authenticates and subscribes on a control stream, and hands every record that arrives as a
// datagram or on a unidirectional stream to the connection's event channels. After every
// connection it waits and connects again, until it is told to stop.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessel/core/extra_ca.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/raw_payload.hpp"

namespace tessel {

struct QuicClientOptions {
    std::chrono::milliseconds reconnect_delay{3'000};  // pause after every connection
    std::chrono::milliseconds idle_timeout{30'000};    // silence that ends a connection
    ExtraCa extra_ca_file;                             // PEM CA trusted besides the system's
    RawPayloadSink raw_payload_sink;  // when set, sees every record payload before decoding
};

class QuicRelayClient {
  public:
    QuicRelayClient(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                    bool luld, ShutdownWatch shutdown, MarketEventSenders senders,
                    QuicClientOptions options = {});

    // Runs until the shutdown signal is raised or closed. The client is moved into the task,
    // which owns everything it was given for its whole life.
    boost::asio::awaitable<void> run() &&;

  private:
    static boost::asio::awaitable<void> run_owned(QuicRelayClient self);
    static boost::asio::awaitable<void> main_loop(QuicRelayClient& self);

    std::string symbol_;
    std::string url_;
    std::optional<std::string> api_key_;
    bool luld_;
    ShutdownWatch shutdown_;
    MarketEventSenders senders_;
    QuicClientOptions options_;
};

}  // namespace tessel
