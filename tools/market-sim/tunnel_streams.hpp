#pragma once
// The simulator's tunnel endpoint inside one QUIC connection (ALPN "orvane-tunnel"): the first
// line of each client stream is an auth line or a service line; a service stream is then joined
// to a TCP connection to that service's address, and bytes move both ways under the flow
// control of each side (the client's stream credit comes back only as bytes reach the service,
// and the service is read only while the stream has room).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace market_sim {

using TunnelServices = std::map<std::string, boost::asio::ip::tcp::endpoint>;

class TunnelStreams : public std::enable_shared_from_this<TunnelStreams> {
  public:
    // What the QUIC connection does for the streams; called on the connection's strand.
    struct Host {
        virtual ~Host() = default;
        virtual void send(std::int64_t id, std::string bytes) = 0;
        virtual void finish(std::int64_t id) = 0;
        virtual std::uint64_t unacked(std::int64_t id) const = 0;
        virtual void consumed(std::int64_t id, std::size_t n) = 0;
        virtual void abort(std::int64_t id) = 0;  // both directions of the stream
        virtual void flush() = 0;
    };

    // Bytes read from a service but not yet acknowledged by the client, per stream.
    static constexpr std::uint64_t kSendWindow = 256 * 1024;

    TunnelStreams(Host& host, boost::asio::any_io_executor ex, const TunnelServices& services,
                  std::string api_key);

    void on_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);
    // The client acknowledged bytes of the stream: reading its service may go on.
    void on_acked(std::int64_t id);
    void on_closed(std::int64_t id);
    // The QUIC connection is over: every service connection closes, the host is not used again.
    void close_all();

  private:
    struct Stream {
        std::string head;  // the first line, until its newline has come
        bool headed = false;
        std::shared_ptr<boost::asio::ip::tcp::socket> socket;
        bool connected = false;
        std::deque<std::string> to_service;
        bool writing = false;
        bool client_done = false;  // the client finished its side
        bool shut_sent = false;
        bool reading = false;
        bool service_done = false;  // the service ended its output
        bool quic_closed = false;   // the stream is gone; its last bytes still go out
        std::vector<char> buffer;
        bool dropped = false;
    };
    using StreamPtr = std::shared_ptr<Stream>;

    void on_line(std::int64_t id, const StreamPtr& s, const std::string& line);
    void reply_and_finish(std::int64_t id, const std::string& line);
    void write_service(std::int64_t id, const StreamPtr& s);
    void read_service(std::int64_t id, const StreamPtr& s);
    void drop(std::int64_t id);
    bool alive(const StreamPtr& s) const { return !closed_ && !s->dropped; }

    Host& host_;
    boost::asio::any_io_executor ex_;
    const TunnelServices& services_;
    std::string api_key_;
    bool authed_ = false;
    bool closed_ = false;
    std::map<std::int64_t, StreamPtr> streams_;
};

}  // namespace market_sim
