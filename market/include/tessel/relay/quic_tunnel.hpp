#pragma once
// QuicTunnel: a local TCP port whose every accepted connection is carried as one
// bidirectional stream of a single shared QUIC connection to the relay's tunnel endpoint,
// which forwards the bytes to a named service (the broker gateway). Only bytes move here.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tessel/core/extra_ca.hpp"
#include "tessel/core/result.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel {

struct TunnelConfig {
    std::string quic_url;  // quic://HOST:PORT of the relay's tunnel endpoint
    std::string api_key;
    std::string service;  // what the relay connects each stream to, e.g. "ibkr"
};

struct TunnelOptions {
    std::chrono::milliseconds idle_timeout{30'000};  // silence that ends the QUIC connection
    ExtraCa extra_ca_file;                           // PEM CA trusted besides the system's
    std::size_t copy_buffer = 64 * 1024;             // bytes in flight per direction and stream
};

class QuicTunnel {
  public:
    // Binds a listener on 127.0.0.1 (port chosen by the system) and starts the accept loop as a
    // task of its own on `ex`; it runs until `shutdown` is raised or closed. Returns the
    // listener's address. No QUIC connection is made until the first TCP connection arrives.
    static Result<boost::asio::ip::tcp::endpoint> start(const boost::asio::any_io_executor& ex,
                                                        TunnelConfig config, ShutdownWatch shutdown,
                                                        TunnelOptions options = {});
};

}  // namespace tessel
