#pragma once
// quic:// URLs of the relay services (the QUIC relay client and the tunnel): a socket address
// to connect to and the name the server certificate must carry.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

// Why a quic:// URL gives no target.
struct QuicUrlError {
    enum class Kind : std::uint8_t {
        malformed,       // it can never work as written
        no_port,         // it names no port (so it is malformed too)
        host_not_found,  // its host name does not resolve now; it may later
    };
    Kind kind = Kind::malformed;
    std::string text;  // the technical text: "QUIC URL must include port: relay", …
    std::string host;  // host_not_found: the name that was looked up
};

// Parses `quic://HOST:PORT`. A host that is not an IP address is looked up with the system
// resolver (a blocking call) and its first address is used.
std::variant<QuicTarget, QuicUrlError> read_quic_url(std::string_view url);
// The same, with the error's text only.
Result<QuicTarget> parse_quic_url(std::string_view url);

}  // namespace tessel
