#pragma once
// quic:// URLs of the relay services (the QUIC relay client and the tunnel): a socket address
// to connect to and the name the server certificate must carry.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "tessel/core/result.hpp"

namespace tessel {

struct QuicTarget {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    // TLS server name: the URL's host text, or the address text when the URL holds an address.
    std::string server_name;

    // "10.0.0.5:4433", "[::1]:4433".
    std::string endpoint_text() const;
};

// Parses `quic://HOST:PORT`. A host that is not an IP address is looked up with the system
// resolver (a blocking call) and its first address is used.
Result<QuicTarget> parse_quic_url(std::string_view url);

}  // namespace tessel
