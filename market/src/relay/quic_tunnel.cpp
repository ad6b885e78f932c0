#include "tessel/relay/quic_tunnel.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quic/connection.hpp"
#include "relay/quic_lines.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/task.hpp"
#include "tessel/core/unless_shutdown.hpp"
#include "tessel/relay/quic_url.hpp"

namespace tessel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view alpn = "orvane-tunnel";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using ConnectionPtr = std::shared_ptr<quic::Connection>;

// What the accept loop and every tunnelled connection share. Everything here runs on one
// strand: ngtcp2 is not thread-safe, and the connection slot is only touched under the lock.
struct Tunnel {
    Tunnel(const asio::any_io_executor& ex, TunnelConfig c, TunnelOptions o)
        : config(std::move(c)),
          options(std::move(o)),
          lock(ex),
          log(log::get(log::tunnel_client)) {}

    const TunnelConfig config;
    const TunnelOptions options;
    AsyncMutex lock;     // held from the check of the slot to the end of a reconnect
    ConnectionPtr slot;  // the last authenticated connection
    std::shared_ptr<spdlog::logger> log;
};

std::string address_text(const tcp::endpoint& ep) {
    return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Connects and authenticates a new QUIC connection; every wait yields to the shutdown signal.
asio::awaitable<Result<ConnectionPtr>> connect(Tunnel& t, ShutdownWatch& shutdown) {
    const auto stopped = [] { return Error{"the tunnel is shutting down"}; };
    auto target = parse_quic_url(t.config.quic_url);
    if (!target) co_return Error{target.error()};
    if (!target->address.is_v4()) {
        co_return Error{fmt::format("invalid remote address: {}", target->endpoint_text())};
    }
    const std::string address = target->endpoint_text();
    t.log->info("Tunnel connecting to {} ({})", t.config.quic_url, address);

    const auto ex = co_await asio::this_coro::executor;
    auto started = quic::Connection::start(
        ex, asio::ip::udp::endpoint(target->address, target->port),
        quic::ConnectionConfig{std::string(alpn), target->server_name, t.options.extra_ca_file,
                               t.options.idle_timeout});
    if (!started) co_return Error{started.error()};
    auto conn = std::make_shared<quic::Connection>(std::move(*started));

    auto handshake = co_await unless_shutdown(shutdown, conn->handshake());
    if (!handshake) co_return stopped();
    if (!*handshake) co_return Error{handshake->error()};
    t.log->info("Tunnel QUIC connected to {}", address);

    auto stream = co_await unless_shutdown(shutdown, conn->open_stream());
    if (!stream) co_return stopped();
    if (!*stream) co_return Error{stream->error()};
    auto reply = co_await relay::authenticate(*conn, **stream, t.config.api_key, shutdown);
    // The authentication stream has done its work: finished and released, the relay frees it
    // instead of holding it for the connection's life.
    conn->finish_stream(**stream);
    conn->release_stream(**stream);
    if (!reply) co_return stopped();
    if (!*reply) co_return Error{reply->error()};
    if ((*reply)->find("\"ok\"") == std::string::npos) {
        co_return Error{fmt::format("Tunnel auth failed: {}", **reply)};
    }
    t.log->info("Tunnel authenticated with {}", t.config.quic_url);
    co_return conn;
}

// The shared connection, made (or made again, once closed) by the first connection that needs
// it while the others wait for the lock and then reuse it.
asio::awaitable<Result<ConnectionPtr>> get_connection(Tunnel& t, ShutdownWatch& shutdown) {
    auto guard = co_await unless_shutdown(shutdown, t.lock.lock());
    if (!guard) co_return Error{"the tunnel is shutting down"};
    if (t.slot && !t.slot->ended()) co_return t.slot;
    if (t.slot) t.log->info("Tunnel QUIC connection lost, reconnecting...");
    auto made = co_await connect(t, shutdown);
    if (!made) co_return Error{made.error()};
    t.slot = *made;
    co_return *made;
}

// How one direction of a copy ended: the bytes it moved, or why it failed.
struct Copied {
    std::uint64_t bytes = 0;
    std::optional<std::string> error;

    std::string text() const {
        return error ? fmt::format("Err({})", *error) : fmt::format("Ok({})", bytes);
    }
};

// One tunnelled connection's two ends. When either direction fails, both ends are broken at
// once: the local client sees a reset rather than a clean end of file (so it never takes a cut
// transfer for a whole one), and the relay sees the stream reset (so the service behind it is
// freed). Either way nothing is left waiting on an end that will never speak again.
struct Link {
    tcp::socket& socket;
    quic::Connection& conn;
    std::int64_t stream;
    bool broken = false;
};

// Bytes the local client has not received yet are lost to a reset: give them a moment to
// leave the socket, as long as the client is reading.
asio::awaitable<void> let_output_drain(tcp::socket& socket) {
    constexpr auto step = std::chrono::milliseconds(10);
    constexpr int steps = 100;
    asio::steady_timer timer(socket.get_executor());
    for (int i = 0; i < steps && socket.is_open(); ++i) {
        int queued = 0;
        if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) co_return;
        timer.expires_after(step);
        (void)co_await timer.async_wait(use_tuple);
    }
}

asio::awaitable<void> break_link(Link& link) {
    if (link.broken) co_return;
    link.broken = true;
    // The relay's end first: waiters on the stream wake and end.
    link.conn.release_stream(link.stream);
    co_await let_output_drain(link.socket);
    boost::system::error_code ec;
    link.socket.set_option(asio::socket_base::linger(true, 0), ec);
    link.socket.close(ec);
}

asio::awaitable<Copied> tcp_to_quic(tcp::socket& socket, quic::Connection& conn,
                                    std::int64_t stream, std::size_t buffer_size) {
    Copied copied;
    std::vector<char> buf(buffer_size);
    for (;;) {
        auto got =
            co_await (socket.async_read_some(asio::buffer(buf), use_tuple) || conn.wait_ended());
        if (got.index() == 1) {
            copied.error = *conn.ended();
            co_return copied;
        }
        const auto [ec, n] = std::get<0>(got);
        if (ec == asio::error::eof) {
            conn.finish_stream(stream);
            co_return copied;
        }
        if (ec) {
            copied.error = ec.message();
            co_return copied;
        }
        // The next read waits until QUIC has taken these bytes: a stalled relay stops the
        // reading instead of filling memory.
        auto sent = co_await conn.write_all(stream, std::string(buf.data(), n));
        if (!sent) {
            copied.error = sent.error();
            co_return copied;
        }
        copied.bytes += n;
    }
}

asio::awaitable<Copied> quic_to_tcp(tcp::socket& socket, quic::Connection& conn,
                                    std::int64_t stream, std::size_t buffer_size) {
    Copied copied;
    for (;;) {
        auto got = co_await conn.read_some(stream, buffer_size);
        if (!got) {
            copied.error = got.error();
            co_return copied;
        }
        if (got->empty()) {
            // The relay has finished its side: so does the local one.
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_return copied;
        }
        auto put = co_await (asio::async_write(socket, asio::buffer(*got), use_tuple) ||
                             conn.wait_ended());
        if (put.index() == 1) {
            copied.error = *conn.ended();
            co_return copied;
        }
        if (const auto [ec, n] = std::get<0>(put); ec) {
            copied.error = ec.message();
            co_return copied;
        }
        // Credit goes back only for bytes the local socket has taken: a stalled local reader
        // stalls the relay's sending instead of filling memory.
        conn.consumed(stream, got->size());
        copied.bytes += got->size();
    }
}

// One direction's copy; a failure breaks both ends.
asio::awaitable<Copied> breaking_on_failure(Link& link, asio::awaitable<Copied> copy) {
    Copied copied = co_await std::move(copy);
    if (copied.error) co_await break_link(link);
    co_return copied;
}

// One accepted TCP connection from its first byte to its end.
asio::awaitable<void> tunnelled(std::shared_ptr<Tunnel> t, tcp::socket socket, std::string peer,
                                ShutdownWatch shutdown) {
    auto& log = *t->log;
    const auto fail = [&](const std::string& error) {
        log.warn("Tunnel session from {} ended: {}", peer, error);
    };
    auto conn_result = co_await get_connection(*t, shutdown);
    if (!conn_result) co_return fail(conn_result.error());
    ConnectionPtr conn = std::move(*conn_result);

    auto stream = co_await unless_shutdown(shutdown, conn->open_stream());
    if (!stream || !*stream) co_return fail("Failed to open tunnel stream");
    const std::int64_t id = **stream;
    std::string service =
        fmt::format("{{\"service\":{}}}\n", relay::json_string(t->config.service));
    auto written = co_await unless_shutdown(shutdown, conn->write_all(id, std::move(service)));
    if (!written || !*written) {
        conn->release_stream(id);
        co_return fail("Failed to send service request");
    }
    auto reply = co_await unless_shutdown(shutdown, relay::read_line(*conn, id));
    if (!reply || !*reply || (*reply)->find("\"connected\"") == std::string::npos) {
        conn->release_stream(id);
        if (!reply) co_return fail("the tunnel is shutting down");
        if (!*reply) co_return fail(reply->error());
        co_return fail(fmt::format("Tunnel handshake failed: {}", **reply));
    }
    log.debug("Tunnel established: {} -> {} (service: {})", peer, t->config.quic_url,
              t->config.service);

    const std::size_t buffer = t->options.copy_buffer;
    Link link{socket, *conn, id};
    auto [up, down] = co_await (breaking_on_failure(link, tcp_to_quic(socket, *conn, id, buffer)) &&
                                breaking_on_failure(link, quic_to_tcp(socket, *conn, id, buffer)));
    log.debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer, up.text(), down.text());
    conn->release_stream(id);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Tunnel> t, tcp::acceptor acceptor,
                                  ShutdownWatch shutdown) {
    auto& log = *t->log;
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The signal first when both are ready.
        if (!shutdown.raised()) {
            auto next = co_await (shutdown.changed() || acceptor.async_accept(use_tuple));
            if (next.index() == 1 && !shutdown.raised()) {
                auto [ec, socket] = std::move(std::get<1>(next));
                if (ec) {
                    log.warn("Tunnel accept error: {}", ec.message());
                    continue;
                }
                boost::system::error_code peer_ec;
                const auto peer = socket.remote_endpoint(peer_ec);
                const std::string peer_text = peer_ec ? "unknown peer" : address_text(peer);
                log.debug("Tunnel accepted TCP from {}", peer_text);
                asio::co_spawn(ex, tunnelled(t, std::move(socket), peer_text, shutdown),
                               asio::detached);
                continue;
            }
            if (!shutdown.raised()) continue;
        }
        log.info("Tunnel accept loop shutting down");
        {
            auto guard = co_await t->lock.lock();
            if (t->slot) {
                t->slot->close(0, "shutdown");
                t->slot.reset();
            }
        }
        boost::system::error_code ec;
        acceptor.close(ec);
        co_return;
    }
}

}  // namespace

Result<tcp::endpoint> QuicTunnel::start(const asio::any_io_executor& ex, TunnelConfig config,
                                        ShutdownWatch shutdown, TunnelOptions options) {
    // ngtcp2 is not thread-safe: the listener, every tunnelled connection and the shared QUIC
    // connection run on one strand.
    const asio::any_io_executor strand = asio::make_strand(ex);
    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) return Error{"Failed to bind tunnel listener"};

    auto tunnel = std::make_shared<Tunnel>(strand, std::move(config), std::move(options));
    tunnel->log->info("Tunnel listener bound on {}", address_text(local));
    asio::co_spawn(strand, accept_loop(tunnel, std::move(acceptor), std::move(shutdown)),
                   asio::detached);
    return local;
}

}  // namespace tessel
