#include "tessel/relay/quic_url.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace tessel {
namespace {

constexpr std::string_view prefix = "quic://";

// A port as the relay URLs have always been read: decimal digits with an optional leading "+".
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    // "+443" gives 443, while a lone "+" leaves no digits and fails below; the error text still
    // quotes the port as written.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto invalid = [&](std::string_view reason) {
        return Error{fmt::format("Invalid port '{}': {}", text, reason)};
    };
    if (text.empty()) return invalid("cannot parse integer from empty string");
    if (digits.empty()) return invalid("invalid digit found in string");
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // even a very long port cannot wrap the 32-bit integer.
        if (value > 65535) return invalid("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// Only plain digits: a socket address never carries a sign.
std::optional<std::uint16_t> strict_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit, so "44x" would read as 44 without the end
    // check.
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<QuicTarget> as_socket_address(std::string_view authority) {
    boost::system::error_code ec;
    if (authority.starts_with('[')) {
        const auto close = authority.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:443" close is 4, so the host is the 3 characters from index 1 and the port
        // starts at index 6.
        const std::string host(authority.substr(1, close - 1));
        const auto port = strict_port(authority.substr(close + 2));
        if (!port) return std::nullopt;
        const auto v6 = boost::asio::ip::make_address_v6(host, ec);
        if (ec) return std::nullopt;
        return QuicTarget{v6, *port, v6.to_string()};
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(authority.substr(0, colon));
    const auto port = strict_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    const auto v4 = boost::asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return QuicTarget{v4, *port, v4.to_string()};
}

struct AddrInfoFree {
    void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};

Result<boost::asio::ip::address> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Either family will do; fixing the socket type keeps getaddrinfo from listing an address once
    // per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const auto service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
    // Owned before rc is examined, so every return below frees the list; unique_ptr skips the
    // deleter when the pointer is null.
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    if (rc != 0) {
        return Error{fmt::format("DNS resolution failed for '{}': {}", host, gai_strerror(rc))};
    }
    // The first IPv4 or IPv6 entry wins, in the order getaddrinfo returned them.
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            boost::asio::ip::address_v4::bytes_type bytes;
            // Both sides hold the bytes in network order, so no swap is needed.
            std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
            return boost::asio::ip::address{boost::asio::ip::address_v4(bytes)};
        }
        if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            // The scope id names the interface, without which a link-local address is ambiguous.
            return boost::asio::ip::address{
                boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id)};
        }
    }
    return Error{fmt::format("No addresses found for '{}'", host)};
}

}  // namespace

std::string QuicTarget::endpoint_text() const {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

std::variant<QuicTarget, QuicUrlError> read_quic_url(std::string_view url) {
    using Kind = QuicUrlError::Kind;
    if (!url.starts_with(prefix)) {
        return QuicUrlError{Kind::malformed, "QUIC URL must start with quic://", {}};
    }
    const std::string_view authority = url.substr(prefix.size());

    if (auto direct = as_socket_address(authority)) return std::move(*direct);

    const auto colon = authority.rfind(':');
    // "[::1]" has colons but no port; without this test it would split into host "[:" and port
    // "1]".
    const bool bare_v6 = authority.starts_with('[') && authority.ends_with(']');
    if (colon == std::string_view::npos || bare_v6) {
        return QuicUrlError{
            Kind::no_port, fmt::format("QUIC URL must include port: {}", authority), {}};
    }
    const std::string host(authority.substr(0, colon));
    const std::string_view port_text = authority.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) {
        // "host:" counts as having no port, although its text comes from parse_port.
        return QuicUrlError{port_text.empty() ? Kind::no_port : Kind::malformed, port.error(), {}};
    }

    auto address = resolve(host, *port);
    if (!address) return QuicUrlError{Kind::host_not_found, address.error(), host};
    // The server name stays the host as written, not the address it resolved to; the tunnel passes
    // it on in its connection config.
    return QuicTarget{*address, *port, host};
}

Result<QuicTarget> parse_quic_url(std::string_view url) {
    auto read = read_quic_url(url);
    if (auto* error = std::get_if<QuicUrlError>(&read)) return Error{std::move(error->text)};
    return std::get<QuicTarget>(std::move(read));
}

}  // namespace tessel
