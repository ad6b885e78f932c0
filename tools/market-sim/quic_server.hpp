#pragma once
// The simulator's QUIC relay endpoint (ALPN "orvane-l2") and tunnel endpoint ("orvane-tunnel",
// see tunnel_streams.hpp) on one port. The relay answers the control stream as the
// relay does (auth with the API key, subscribe, subscribe_luld) and then sends the symbol's
// feed as datagrams and on unidirectional streams that start with a 4-byte big-endian length.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "feed.hpp"
#include "replay_feed.hpp"
#include "tunnel_streams.hpp"

namespace market_sim {

// Which records go as datagrams and which on streams.
enum class QuicDelivery {
    mixed,      // the records of a subscription's start on streams, the rest as datagrams
    datagrams,  // every record that fits in a datagram as a datagram
    streams,    // every record on a stream of its own
};

struct QuicServerConfig {
    std::uint16_t port = 0;  // on 127.0.0.1; 0 lets the system choose
    std::string cert_file;   // PEM server certificate (chain)
    std::string key_file;    // PEM private key
    std::string api_key;     // the only key accepted
    FeedOptions feed;
    // When set, subscribers get this recording instead of the synthetic feed: a QUIC recording
    // keeps each record's datagram or stream unless `replay_by_delivery`; any other recording
    // goes by `delivery`.
    std::shared_ptr<const Replay> replay;
    bool replay_by_delivery = false;
    std::function<void(std::uint16_t)> on_listening;  // called with the bound port
    QuicDelivery delivery = QuicDelivery::mixed;
    std::string alpn = "orvane-l2";  // tests offer a different one to see it refused
    // Sent verbatim in place of the auth reply (tests of odd relays); the connection then
    // goes on as if the key had been accepted.
    std::optional<std::string> auth_reply;
    // The tunnel endpoint (ALPN "orvane-tunnel") on the same port: the TCP address each
    // service name is forwarded to.
    TunnelServices tunnel_services;
    // Report on stderr how each client closed its connection.
    bool verbose = false;
};

// Binds the UDP socket and serves on `io` until the context stops. Throws when the socket or
// the certificate cannot be set up.
void start_quic_server(boost::asio::io_context& io, const QuicServerConfig& config);

}  // namespace market_sim
