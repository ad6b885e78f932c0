#pragma once
// One QUIC client connection: ngtcp2 over a UDP socket of Boost.Asio, TLS from GnuTLS. The
// socket is connected to the remote address, so that an ICMP refusal ends the connection at
// once instead of leaving it to a timeout.
//
// ngtcp2 is not thread-safe: a Connection and everything it owns run on the executor given to
// start(), which must never run two handlers at once (a strand, or an io_context run by one
// thread). Every member function must be called from that executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tessel/core/extra_ca.hpp"
#include "tessel/core/result.hpp"

namespace tessel::quic {

struct ConnectionConfig {
    std::string alpn;                                // the only application protocol offered
    std::string server_name;                         // the certificate must be valid for it
    ExtraCa extra_ca_file;                           // PEM CA trusted besides the system store
    std::chrono::milliseconds idle_timeout{30'000};  // max_idle_timeout; no keep-alives sent
    // The handshake's bound: an endpoint that has not finished it by then is given up. Far
    // shorter than the idle timeout, so that an address where nothing answers (and no ICMP
    // refusal comes back) is reported in seconds.
    std::chrono::milliseconds handshake_timeout{5'000};
    std::size_t datagram_queue_bytes = 1'250'000;  // received datagrams kept; oldest dropped
    // A PING after this much silence; zero: none. A peer that has gone away then answers with
    // an ICMP refusal within this time instead of leaving the connection to the idle timeout.
    std::chrono::milliseconds keep_alive{0};
};

using Done = Result<std::monostate>;

// Why a connection ended, in the terms its user acts on; ended() has the technical text.
struct EndCause {
    enum class Kind : std::uint8_t {
        closed_here,  // close() or the destructor
        peer_closed,  // the peer sent CONNECTION_CLOSE: `application`, `code`, `reason`
        unreachable,  // nothing answers at the remote address: an ICMP refusal, or not a single
                      // packet back before the handshake bound
        certificate,  // the server's certificate failed verification: `reason` says why, briefly
        timed_out,    // the idle timeout, or a handshake the peer answered but did not finish
        other,        // a TLS or QUIC protocol failure, a local error
    };
    Kind kind = Kind::other;
    bool application = false;  // peer_closed: an application error code, not a transport one
    std::uint64_t code = 0;    // peer_closed: the error code
    std::string reason;        // peer_closed: the peer's reason bytes as sent; certificate: why
};

namespace detail {
struct ConnectionCore;
}

class Connection {
  public:
    // Binds a new UDP endpoint to the wildcard address of the remote's family, port chosen by
    // the system, and sends the first handshake flight.
    static Result<Connection> start(const boost::asio::any_io_executor& ex,
                                    const boost::asio::ip::udp::endpoint& remote,
                                    const ConnectionConfig& config);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // An open connection is closed with application code 0 and no reason.
    ~Connection();

    // Completes when the handshake, certificate check included, has finished or failed.
    boost::asio::awaitable<Done> handshake();

    boost::asio::ip::udp::endpoint remote_endpoint() const;

    Result<std::int64_t> open_bidi_stream();
    // A bidirectional stream, waiting while the peer allows no more of them.
    boost::asio::awaitable<Result<std::int64_t>> open_stream();
    // Queues all of `bytes` on the stream; completes when QUIC has taken them for sending.
    boost::asio::awaitable<Done> write_all(std::int64_t stream, std::string bytes);
    // Exactly `n` bytes, or an error when the stream ends, is reset or the connection ends
    // first. Bytes already received are served even after the connection has ended.
    boost::asio::awaitable<Result<std::string>> read_exact(std::int64_t stream, std::size_t n);
    // Between 1 and `max` bytes once some have arrived; empty once the peer has finished the
    // stream and everything has been read. Their credit is not handed back until consumed()
    // says they have been delivered, so a slow consumer slows the peer down.
    boost::asio::awaitable<Result<std::string>> read_some(std::int64_t stream, std::size_t max);
    void consumed(std::int64_t stream, std::size_t n);
    // Finishes the sending side after the bytes written so far.
    void finish_stream(std::int64_t stream);
    // The application is done with a stream: anything unread is discarded, the peer is asked
    // to stop sending, an unfinished sending side is reset, and the peer's stream credit is
    // handed back.
    void release_stream(std::int64_t stream);

    // The oldest queued datagram.
    std::optional<std::string> take_datagram();
    // The oldest unidirectional stream the peer opened that has not been taken yet.
    std::optional<std::int64_t> take_uni_stream();
    // Completes once a datagram or a peer stream is queued or the connection has ended.
    // Cancellable, so it can be raced against other events.
    boost::asio::awaitable<void> wait_incoming();

    // Completes once the connection has ended. Cancellable.
    boost::asio::awaitable<void> wait_ended();

    // Why the connection ended; empty while it is open.
    const std::optional<std::string>& ended() const;
    // The same, classified; meaningful once ended() is set.
    const EndCause& end_cause() const;

    // ngtcp2's smoothed round-trip time; none until the handshake has finished (before that it
    // is only the initial guess).
    std::optional<std::chrono::nanoseconds> smoothed_rtt() const;

    // Sends CONNECTION_CLOSE with an application error code and reason and ends the connection.
    void close(std::uint64_t app_error_code, std::string_view reason);

  private:
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace tessel::quic
