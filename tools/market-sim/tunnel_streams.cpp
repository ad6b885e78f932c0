/*
 * Forwards client streams to TCP services and carries the bytes both ways. The first line of a
 * stream is a JSON request: an auth request is answered and its result kept for the streams that
 * follow, while any other names the service to connect to. From then on write_service() drains
 * what on_data() queued and read_service() passes back what the service sends, each with one
 * operation in flight per stream. Handlers share ownership of the stream and check alive() first,
 * because it may have been dropped while they waited.
 */
#include "tunnel_streams.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace market_sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Limits the bytes gathered while no newline has come; a stream that exceeds it is dropped, so
// `head` cannot grow without end.
constexpr std::size_t max_line = 4096;
constexpr std::size_t read_chunk = 64 * 1024;
}  // namespace

TunnelStreams::TunnelStreams(Host& host, asio::any_io_executor ex, const TunnelServices& services,
                             std::string api_key)
    : host_(host), ex_(std::move(ex)), services_(services), api_key_(std::move(api_key)) {}

void TunnelStreams::on_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if (closed_) return;
    auto& slot = streams_[id];
    if (!slot) slot = std::make_shared<Stream>();
    const StreamPtr s = slot;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (!s->headed) {
        // The first line is small: its credit goes back at once.
        s->head.append(bytes, len);
        host_.consumed(id, len);
        // The line may arrive in several pieces, so the search covers everything gathered so far.
        const auto nl = s->head.find('\n');
        if (nl == std::string::npos) {
            // After fin no newline can follow, so an unfinished line is as hopeless as one that is
            // too long.
            if (s->head.size() > max_line || fin) drop(id);
            return;
        }
        s->headed = true;
        const std::string line = s->head.substr(0, nl);
        // Bytes that came along with the first line already belong to the service. They wait in
        // the queue until the connection is up.
        if (nl + 1 < s->head.size()) s->to_service.push_back(s->head.substr(nl + 1));
        s->head.clear();
        s->client_done = fin;
        on_line(id, s, line);
        return;
    }
    if (len > 0) s->to_service.emplace_back(bytes, len);
    // A fin may come without bytes. write_service() must still run then, as it passes the end on
    // to the service.
    if (fin) s->client_done = true;
    write_service(id, s);
}

// Ends only the sending side. The stream stays in streams_ until it is closed or dropped.
void TunnelStreams::reply_and_finish(std::int64_t id, const std::string& line) {
    host_.send(id, line);
    host_.finish(id);
    host_.flush();
}

void TunnelStreams::on_line(std::int64_t id, const StreamPtr& s, const std::string& line) {
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so gets the same reply as a bare number or list.
    const auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object()) {
        reply_and_finish(id, "{\"status\":\"error\",\"message\":\"bad request\"}\n");
        return;
    }
    if (msg.value("action", "") == "auth") {
        // Each auth request replaces the earlier result. A failed one bars new service requests
        // but leaves streams already connected running.
        authed_ = msg.contains("api_key") && msg["api_key"].is_string() &&
                  msg["api_key"].get<std::string>() == api_key_;
        reply_and_finish(id, authed_ ? "{\"status\":\"ok\"}\n"
                                     : "{\"status\":\"error\",\"message\":\"invalid api key\"}\n");
        return;
    }
    if (!authed_) {
        reply_and_finish(id, "{\"status\":\"error\",\"message\":\"not authenticated\"}\n");
        return;
    }
    const auto service = services_.find(msg.value("service", ""));
    if (service == services_.end()) {
        reply_and_finish(id, "{\"status\":\"error\",\"message\":\"unknown service\"}\n");
        return;
    }
    // Stored in the stream before connecting, so that drop(), on_closed() and close_all() can
    // close it and thereby cancel the attempt.
    s->socket = std::make_shared<tcp::socket>(ex_);
    s->socket->async_connect(
        service->second, [self = shared_from_this(), id, s](const boost::system::error_code& ec) {
            if (!self->alive(s)) return;
            if (ec) {
                self->reply_and_finish(
                    id, "{\"status\":\"error\",\"message\":\"service unreachable\"}\n");
                return;
            }
            // Must be set before the two calls below, which return at once without it. The status
            // line is sent before reading starts, so it precedes any byte from the service.
            s->connected = true;
            self->host_.send(id, "{\"status\":\"connected\"}\n");
            self->host_.flush();
            self->write_service(id, s);
            self->read_service(id, s);
        });
}

// Runs on new data, on connecting and after each write. The `writing` flag keeps writes from
// overlapping, which could mix their bytes on the socket.
void TunnelStreams::write_service(std::int64_t id, const StreamPtr& s) {
    if (!s->connected || s->writing) return;
    if (s->to_service.empty()) {
        // Reached only with an empty queue, so the service sees the end after the last byte. Only
        // the sending half is shut, so it can still answer.
        if (s->client_done && !s->shut_sent) {
            s->shut_sent = true;
            boost::system::error_code ec;
            s->socket->shutdown(tcp::socket::shutdown_send, ec);
        }
        if (s->quic_closed) {
            boost::system::error_code ec;
            s->socket->close(ec);
        }
        return;
    }
    // Everything queued goes in one write: one system call for many packets' worth of bytes.
    // Queued chunks stay in place while more are added behind them (a deque's elements do).
    s->writing = true;
    std::vector<asio::const_buffer> pending;
    for (const auto& chunk : s->to_service) pending.push_back(asio::buffer(chunk));
    asio::async_write(*s->socket, pending,
                      [self = shared_from_this(), id, s, chunks = pending.size()](
                          const boost::system::error_code& ec, std::size_t n) {
                          if (!self->alive(s)) return;
                          s->writing = false;
                          if (ec) {
                              self->drop(id);
                              return;
                          }
                          // Removes just the chunks this write covered. If 3 were queued at its
                          // start and 2 arrived meanwhile, the first 3 go and the call below
                          // writes the other 2.
                          s->to_service.erase(
                              s->to_service.begin(),
                              s->to_service.begin() + static_cast<std::ptrdiff_t>(chunks));
                          if (!s->quic_closed) {
                              // Credit for bytes the service has taken, and only for those.
                              self->host_.consumed(id, n);
                              self->host_.flush();
                          }
                          self->write_service(id, s);
                      });
}

// Called after connecting, after each read and from on_acked(). The `reading` flag prevents a
// second read into the same buffer.
void TunnelStreams::read_service(std::int64_t id, const StreamPtr& s) {
    if (!s->connected || s->reading || s->service_done || s->quic_closed) return;
    // A client that does not read leaves the service unread too.
    if (host_.unacked(id) >= kSendWindow) return;
    s->reading = true;
    s->buffer.resize(read_chunk);
    s->socket->async_read_some(
        asio::buffer(s->buffer),
        [self = shared_from_this(), id, s](const boost::system::error_code& ec, std::size_t n) {
            if (!self->alive(s) || s->quic_closed) return;
            s->reading = false;
            if (ec == asio::error::eof) {
                // Only the service's direction has ended; bytes from the client can still be
                // written to it.
                s->service_done = true;
                self->host_.finish(id);
                self->host_.flush();
                return;
            }
            if (ec) {
                self->drop(id);
                return;
            }
            // Sends a copy, because the next read reuses the buffer.
            self->host_.send(id, std::string(s->buffer.data(), n));
            self->host_.flush();
            self->read_service(id, s);
        });
}

// Resumes a read that stopped at the send window. An acknowledgement may also come for a stream
// that is already gone, which is ignored.
void TunnelStreams::on_acked(std::int64_t id) {
    if (closed_) return;
    if (auto it = streams_.find(id); it != streams_.end()) read_service(id, it->second);
}

void TunnelStreams::on_closed(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Both sides are done with the stream. Bytes the service has not taken yet still go to it;
    // then its connection closes.
    const StreamPtr s = it->second;
    streams_.erase(it);
    s->quic_closed = true;
    s->client_done = true;
    if (s->socket && s->connected) {
        // While a write is in flight this returns at once, and the call at the end of that write's
        // handler closes the socket instead.
        write_service(id, s);
    } else if (s->socket) {
        // The connect was still pending. Marking the stream dropped keeps its handler from
        // replying on a closed stream.
        s->dropped = true;
        boost::system::error_code ec;
        s->socket->close(ec);
    }
}

// Gives up both sides at once, discarding queued bytes. The entry is erased before the abort, so
// an on_closed() for the same id finds nothing left to do.
void TunnelStreams::drop(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second->dropped = true;
    if (it->second->socket) {
        boost::system::error_code ec;
        it->second->socket->close(ec);
    }
    streams_.erase(it);
    host_.abort(id);
    host_.flush();
}

// Setting closed_ first makes later on_data() and on_acked() calls do nothing. Closing the sockets
// cancels their pending operations, whose handlers then release their hold on this object. The
// host is not told about the individual streams.
void TunnelStreams::close_all() {
    closed_ = true;
    for (auto& [id, s] : streams_) {
        s->dropped = true;
        if (s->socket) {
            boost::system::error_code ec;
            s->socket->close(ec);
        }
    }
    streams_.clear();
}

}  // namespace market_sim
