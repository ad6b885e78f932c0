#pragma once
// The QUIC relay client: one long-running task that connects to the relay over QUIC,
// authenticates and subscribes on a control stream, and hands every record that arrives as a
// datagram or on a unidirectional stream to the connection's event channels. After every
// connection it waits and connects again, until it is told to stop, the relay says the feed
// has ended, or the URL turns out to be one that can never work.
//
// It reports its link and counts to the FeedHealth of its options: connecting before every
// attempt, retrying with the error in the user's words after every failed or lost connection,
// stopped when it ends for good (a stop by the shutdown signal reports nothing). Every attempt
// after the first begins with a Clear on the depth channel; when that cannot be sent, the
// receiver is gone and the task ends.
//
// Thread rules: the task runs on a strand of its own (ngtcp2 is not thread-safe); the
// FeedHealth may be read from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessel/core/extra_ca.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/raw_payload.hpp"

namespace tessel {

struct QuicClientOptions {
    std::chrono::milliseconds reconnect_delay{3'000};  // pause after every connection
    std::chrono::milliseconds idle_timeout{30'000};    // silence that ends a connection
    // A handshake not finished by then is given up; when nothing at all came back, nothing
    // listens at the address.
    std::chrono::milliseconds handshake_timeout{5'000};
    // A PING after this much silence: a relay that was killed or restarted is then noticed
    // within it (its host refuses the packet) instead of at the idle timeout.
    std::chrono::milliseconds keep_alive{1'000};
    ExtraCa extra_ca_file;            // PEM CA trusted besides the system's
    RawPayloadSink raw_payload_sink;  // when set, sees every record payload before decoding
    // The link state and the counts of this connection, read by whoever shows them; the client
    // makes one of its own when none is given.
    std::shared_ptr<FeedHealth> health;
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
