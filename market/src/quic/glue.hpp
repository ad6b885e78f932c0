#pragma once
// ngtcp2 plumbing that every QUIC endpoint here shares: the client connection (relay and
// tunnel) and the market simulator's server. Each endpoint keeps its own callbacks for what
// it does with stream data; clocks, addresses, random bytes, stream send buffers and the
// packet write loop live here once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessel::quic::glue {

// ngtcp2's clock: nanoseconds of the steady clock, so expiry times map onto Asio's timers.
ngtcp2_tstamp now_ns();
// When a timer should fire for ngtcp2's expiry `at`; time_point::max() when nothing is due.
std::chrono::steady_clock::time_point expiry_time(ngtcp2_tstamp at);

ngtcp2_addr addr_of(const boost::asio::ip::udp::endpoint& ep);

// A connection's expiry timer. It is moved only when ngtcp2 wants it earlier than it is set:
// moving it after every packet costs a cancelled wait and a kernel timer update each time,
// while a timer that fires early only finds nothing due (ngtcp2_conn_handle_expiry does
// nothing then) and is set again for the new expiry.
class ExpiryTimer {
  public:
    explicit ExpiryTimer(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    // A pending wait refers to the timer where it stands.
    ExpiryTimer(const ExpiryTimer&) = delete;
    ExpiryTimer& operator=(const ExpiryTimer&) = delete;

    // Calls `on_fire` at `at` or earlier; time_point::max() asks for nothing. The handler must
    // keep the timer's owner alive.
    void arm(std::chrono::steady_clock::time_point at, std::function<void()> on_fire);
    void cancel();
    boost::asio::any_io_executor get_executor() { return timer_.get_executor(); }

  private:
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> armed_;
    std::uint64_t generation_ = 0;
};

// Cryptographically strong random bytes; false when GnuTLS has none.
bool fill_random(std::uint8_t* dest, std::size_t len);

// The callbacks every endpoint fills alike: packet protection, key update and path challenge
// from the crypto backend, random bytes and new connection IDs from GnuTLS.
ngtcp2_callbacks common_callbacks();

// `n` bytes of the stream have been consumed: the stream's and the connection's windows open by
// as much.
void hand_back_credit(ngtcp2_conn* conn, std::int64_t stream, std::uint64_t n);

// Bytes an endpoint has queued on one stream. ngtcp2 keeps pointers into them until they are
// acknowledged, so queued chunks never move or change (a deque keeps its elements in place
// when either end changes).
class SendStream {
  public:
    void push(std::string bytes);
    // The stream ends after the last queued byte.
    void finish() { fin_ = true; }

    // Data not yet taken by ngtcp2, or a FIN not yet sent.
    bool wants_write() const { return sent_ < end_ || (fin_ && !fin_sent_); }
    // Every queued byte (and the FIN, if any) has been taken by ngtcp2.
    bool all_taken() const { return !wants_write(); }
    // Bytes queued and not yet acknowledged: what the stream holds in memory.
    std::uint64_t unacked() const { return end_ - base_; }
    // Bytes queued and not yet taken by ngtcp2.
    std::uint64_t untaken() const { return end_ - sent_; }
    bool fin_requested() const { return fin_; }

    // Points `vec` at the bytes not taken yet; returns how many entries it filled.
    std::size_t gather(std::span<ngtcp2_vec> vec) const;
    // ngtcp2 took `n` more bytes.
    void taken(std::uint64_t n) { sent_ += n; }
    // ngtcp2 took the FIN.
    void fin_taken() { fin_sent_ = true; }
    // The peer acknowledged [offset, offset + len): whole chunks below it are freed.
    void acked(std::uint64_t offset, std::uint64_t len);

    bool blocked = false;  // no stream credit; retried on the next write
    bool dead = false;     // the stream can no longer send

  private:
    std::deque<std::string> chunks_;
    std::uint64_t base_ = 0;  // stream offset of chunks_.front()[0]
    std::uint64_t sent_ = 0;  // offset up to which ngtcp2 has taken the data
    std::uint64_t end_ = 0;   // offset after the last queued byte
    bool fin_ = false;
    bool fin_sent_ = false;
};

using SendStreams = std::map<std::int64_t, SendStream>;
using PacketSink = std::function<void(const std::uint8_t* data, std::size_t len)>;

struct WriteLimits {
    std::size_t max_packets = std::numeric_limits<std::size_t>::max();
};

// Writes packets (stream data in stream-id order, then queued datagrams, plus whatever ngtcp2
// itself has to send) and hands each to `send`, until ngtcp2 has nothing more to write or
// `limits.max_packets` went out. Streams that can no longer send are marked dead. A datagram
// the peer cannot take is dropped. Returns 0, or the ngtcp2 error that ends the connection.
int write_packets(ngtcp2_conn* conn, SendStreams& streams, std::span<std::uint8_t> buf,
                  const PacketSink& send, std::deque<std::string>* datagrams = nullptr,
                  WriteLimits limits = {});

// Writes a CONNECTION_CLOSE for `cc` into `buf`; the packet, or nothing when the connection
// has already started closing or no packet could be written.
std::span<const std::uint8_t> close_packet(ngtcp2_conn* conn, const ngtcp2_ccerr& cc,
                                           std::span<std::uint8_t> buf);

}  // namespace tessel::quic::glue
