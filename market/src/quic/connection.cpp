#include "quic/connection.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/glue.hpp"
#include "quic/tls_client.hpp"

namespace tessel::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Flow-control windows. Stream credit is handed back as the application consumes data, so
// these bound what one stream may buffer, not how large a record may be.
constexpr std::uint64_t stream_window = 256 * 1024;
// Streams the relay may have open at once. The connection window covers all of their
// windows, so that data buffered on streams not yet read can never starve the one being read.
constexpr std::uint64_t max_uni_streams = 100;
constexpr std::uint64_t connection_window = (max_uni_streams + 4) * stream_window;
// Largest DATAGRAM frame accepted.
constexpr std::uint64_t max_datagram_frame = 65535;
// Received packets handled before outgoing packets are written again.
constexpr int receive_batch = 64;

using glue::addr_of;
using glue::now_ns;

std::string printable(const std::uint8_t* data, std::size_t len) {
    std::string out;
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(data[i]);
        out += (data[i] >= 0x20 && data[i] < 0x7f) ? c : '?';
    }
    return out;
}

EndCause because(EndCause::Kind kind) {
    EndCause cause;
    cause.kind = kind;
    return cause;
}

EndCause peer_close_cause(const ngtcp2_ccerr& cc) {
    EndCause cause = because(EndCause::Kind::peer_closed);
    cause.application = cc.type == NGTCP2_CCERR_TYPE_APPLICATION;
    cause.code = cc.error_code;
    cause.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    return cause;
}

std::string describe_peer_close(const ngtcp2_ccerr& cc) {
    const std::string reason =
        cc.reasonlen ? fmt::format(" ({})", printable(cc.reason, cc.reasonlen)) : "";
    switch (cc.type) {
        case NGTCP2_CCERR_TYPE_APPLICATION:
            return fmt::format("closed by peer: application error {}{}", cc.error_code, reason);
        case NGTCP2_CCERR_TYPE_TRANSPORT:
            if (cc.error_code >= NGTCP2_CRYPTO_ERROR &&
                cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
                const auto alert = static_cast<gnutls_alert_description_t>(cc.error_code & 0xff);
                const char* name = gnutls_alert_get_name(alert);
                return fmt::format("closed by peer: TLS alert {}{}",
                                   name ? name : std::to_string(cc.error_code & 0xff), reason);
            }
            return fmt::format("closed by peer: transport error {:#x}{}", cc.error_code, reason);
        default:
            return fmt::format("closed by peer{}", reason);
    }
}

}  // namespace

namespace detail {

// What arrives on one stream, kept until the application has read it and released it.
struct InStream {
    std::string buf;  // received, unread from `pos` on
    std::size_t pos = 0;
    bool fin = false;                    // every byte has arrived
    std::optional<std::uint64_t> reset;  // the peer reset the stream with this code
    bool peer_uni = false;               // a unidirectional stream the peer opened
    bool seen = false;                   // ngtcp2 has opened it (a frame arrived)

    // Drops `n` read bytes. The read part goes once it is half the buffer, so a reader that
    // never quite catches up does not keep everything it has read.
    void skip(std::size_t n) {
        pos += n;
        if (pos == buf.size()) {
            buf.clear();
            pos = 0;
        } else if (pos >= 64 * 1024 && pos * 2 >= buf.size()) {
            buf.erase(0, pos);
            pos = 0;
        }
    }
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    explicit ConnectionCore(const asio::any_io_executor& ex, ConnectionConfig cfg)
        : executor(ex), socket(ex), expiry(ex), wake(ex), config(std::move(cfg)) {
        wake.expires_at(asio::steady_timer::time_point::max());
        conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<ConnectionCore*>(ref->user_data)->conn;
        };
        conn_ref.user_data = this;
    }
    ~ConnectionCore() {
        if (conn) ngtcp2_conn_del(conn);
    }

    Done init(const udp::endpoint& to);

    // I/O
    void start_receive();
    void on_receive(const boost::system::error_code& ec, std::size_t n);
    bool feed(std::size_t n);
    void flush();
    void schedule_flush();
    void send_packet(const std::uint8_t* data, std::size_t len);
    void update_timer();
    void on_expiry();

    // Ending
    void fail_after_read(int rv);
    void close_with(const ngtcp2_ccerr& cc);
    void end(std::string why, EndCause cause = {});
    void end_unreachable(std::string why);
    void notify() { wake.cancel(); }
    asio::awaitable<void> wait() {
        auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;  // a wake-up or a cancellation; the caller looks at the state again
    }

    void credit(std::int64_t id, std::size_t n);

    asio::any_io_executor executor;
    udp::socket socket;
    glue::ExpiryTimer expiry;
    asio::steady_timer wake;  // never expires: cancel() wakes every waiter
    udp::endpoint local;
    udp::endpoint remote;
    udp::endpoint sender;
    ConnectionConfig config;
    ngtcp2_crypto_conn_ref conn_ref{};
    std::optional<TlsClientSession> tls;
    ngtcp2_conn* conn = nullptr;

    bool handshake_done = false;
    bool heard_from_peer = false;  // a packet has come from the remote address
    // With keep-alives the peer's acknowledgements keep the transport from ever idling out, so
    // the idle timeout is kept for the application's data: stream bytes or a datagram since
    // the last look, and when that look last found some.
    bool data_seen = false;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    std::optional<std::string> ended;
    EndCause cause;
    int tls_error = 0;           // GnuTLS error of a failed handshake step
    std::string callback_error;  // why one of our callbacks failed
    bool flush_posted = false;

    std::deque<std::string> datagrams;
    std::size_t datagram_bytes = 0;
    std::deque<std::int64_t> uni_queue;
    std::int64_t next_peer_uni = 3;  // the first server-initiated unidirectional stream
    std::unordered_map<std::int64_t, InStream> in;
    glue::SendStreams out;

    std::array<std::uint8_t, 65536> rxbuf{};
    std::array<std::uint8_t, 65536> txbuf{};
};

namespace {

ConnectionCore& core_of(void* user_data) {
    return *static_cast<ConnectionCore*>(user_data);
}

int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level, uint64_t /*offset*/,
                        const uint8_t* data, size_t len, void* user_data) {
    auto& c = core_of(user_data);
    gnutls_session_t session = c.tls->native();
    if (len > 0) {
        const int rv = gnutls_handshake_write(
            session, ngtcp2_crypto_gnutls_from_ngtcp2_encryption_level(level), data, len);
        if (rv != 0 && gnutls_error_is_fatal(rv)) {
            c.tls_error = rv;
            gnutls_alert_send_appropriate(session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
    }
    if (!ngtcp2_conn_get_handshake_completed2(conn)) {
        const int rv = gnutls_handshake(session);
        if (rv < 0) {
            if (!gnutls_error_is_fatal(rv)) return 0;
            c.tls_error = rv;
            gnutls_alert_send_appropriate(session, rv);
            return NGTCP2_ERR_CRYPTO;
        }
        ngtcp2_conn_tls_handshake_completed(conn);
    }
    return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = core_of(user_data);
    if (!c.tls->selected_alpn(c.config.alpn)) {
        c.callback_error = fmt::format("the server did not select ALPN \"{}\"", c.config.alpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshake_done = true;
    return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t /*offset*/,
                        const uint8_t* data, size_t len, void* user_data, void*) {
    auto& c = core_of(user_data);
    c.data_seen = true;
    auto it = c.in.find(id);
    if (it == c.in.end()) {
        // Nobody will read it: hand the credit straight back.
        glue::hand_back_credit(conn, id, len);
        return 0;
    }
    auto& s = it->second;
    s.buf.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
    return 0;
}

int on_stream_open(ngtcp2_conn* conn, int64_t id, void* user_data) {
    auto& c = core_of(user_data);
    // No bidirectional credit is given to the peer: only its unidirectional streams arrive.
    if (ngtcp2_conn_is_local_stream2(conn, id) || ngtcp2_is_bidi_stream(id)) return 0;
    // A frame on a stream opens every lower stream of the peer as well; they are handed out in
    // stream order, so records are taken in the order the relay opened their streams even when
    // a packet of an earlier stream is lost and comes again later.
    for (; c.next_peer_uni <= id; c.next_peer_uni += 4) {
        c.in[c.next_peer_uni].peer_uni = true;
        c.uni_queue.push_back(c.next_peer_uni);
    }
    if (auto it = c.in.find(id); it != c.in.end()) {
        it->second.seen = true;
    } else {
        // Already given up by the application before any of it arrived.
        ngtcp2_conn_shutdown_stream_read(conn, 0, id, 0);
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
}

// The peer's unidirectional streams close here too, once ngtcp2 has passed on all of their data
// or seen them reset; what the application has not read yet stays in `in`.
int on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data, void*) {
    core_of(user_data).out.erase(id);  // data still in flight is of no use any more
    return 0;
}

// A relay stream reset before any of its data arrived has been opened just before (stream_open),
// so it holds its place in stream order and its reader finds it reset.
int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t app_error_code, void* user_data,
                    void*) {
    auto& c = core_of(user_data);
    if (auto it = c.in.find(id); it != c.in.end()) it->second.reset = app_error_code;
    return 0;
}

int on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
    auto& c = core_of(user_data);
    if (auto it = c.out.find(id); it != c.out.end()) it->second.dead = true;
    return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                void* user_data, void*) {
    auto& c = core_of(user_data);
    if (auto it = c.out.find(id); it != c.out.end()) it->second.acked(offset, len);
    return 0;
}

int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
    auto& c = core_of(user_data);
    c.data_seen = true;
    const std::size_t limit = c.config.datagram_queue_bytes;
    if (limit == 0 || len > limit) return 0;
    // A full queue drops its oldest datagrams: the newest data is worth the most.
    while (!c.datagrams.empty() && c.datagram_bytes + len > limit) {
        c.datagram_bytes -= c.datagrams.front().size();
        c.datagrams.pop_front();
    }
    c.datagrams.emplace_back(reinterpret_cast<const char*>(data), len);
    c.datagram_bytes += len;
    return 0;
}

int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
    core_of(user_data).notify();  // someone may be waiting to open a stream
    return 0;
}

ngtcp2_callbacks client_callbacks() {
    ngtcp2_callbacks cb = glue::common_callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = on_recv_crypto_data;
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data_offset;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stream_stop_sending;
    cb.recv_datagram = on_recv_datagram;
    cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
    return cb;
}

}  // namespace

Done ConnectionCore::init(const udp::endpoint& to) {
    remote = to;
    boost::system::error_code ec;
    const auto family = to.protocol();
    socket.open(family, ec);
    if (!ec) socket.bind(udp::endpoint(family, 0), ec);
    // Connected, the socket hears the ICMP refusal of a port where nothing listens.
    if (!ec) socket.connect(to, ec);
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) return Error{fmt::format("UDP endpoint: {}", ec.message())};

    auto session = TlsClientSession::create(
        TlsClientConfig{config.alpn, config.server_name, config.extra_ca_file}, &conn_ref);
    if (!session) return Error{session.error()};
    tls.emplace(std::move(*session));

    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    scid.datalen = 8;
    if (!glue::fill_random(dcid.data, dcid.datalen) ||
        !glue::fill_random(scid.data, scid.datalen)) {
        return Error{"no random bytes for the connection IDs"};
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout =
        config.handshake_timeout.count() > 0
            ? static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(config.handshake_timeout)
                      .count())
            : std::numeric_limits<ngtcp2_duration>::max();

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Reply on the control stream.
    params.initial_max_stream_data_bidi_local = stream_window;
    // Records on the relay's unidirectional streams.
    params.initial_max_stream_data_uni = stream_window;
    params.initial_max_streams_uni = max_uni_streams;
    // The relay never opens bidirectional streams.
    params.initial_max_streams_bidi = 0;
    params.initial_max_data = connection_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count());
    params.max_datagram_frame_size = config.datagram_queue_bytes ? max_datagram_frame : 0;

    const ngtcp2_path path{addr_of(local), addr_of(remote), nullptr};
    const ngtcp2_callbacks callbacks = client_callbacks();
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        conn = nullptr;
        return Error{fmt::format("QUIC connection: {}", ngtcp2_strerror(rv))};
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls->native());
    if (config.keep_alive.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn,
            static_cast<ngtcp2_duration>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(config.keep_alive).count()));
    }
    return std::monostate{};
}

void ConnectionCore::start_receive() {
    socket.async_receive_from(
        asio::buffer(rxbuf), sender,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->on_receive(ec, n);
        });
}

void ConnectionCore::on_receive(const boost::system::error_code& ec, std::size_t n) {
    if (ended || ec == asio::error::operation_aborted) return;
    if (!ec) {
        if (!feed(n)) return;
        // Take what is already waiting before answering, so one write covers many packets.
        for (int i = 1; i < receive_batch; ++i) {
            boost::system::error_code ec2;
            if (socket.available(ec2) == 0 || ec2) break;
            const std::size_t m = socket.receive_from(asio::buffer(rxbuf), sender, 0, ec2);
            if (ec2 == asio::error::connection_refused) {
                end_unreachable("connection refused (ICMP port unreachable)");
                return;
            }
            if (ec2) break;
            if (!feed(m)) return;
        }
        flush();
        notify();
    }
    if (ec == asio::error::connection_refused) {
        end_unreachable("connection refused (ICMP port unreachable)");
        return;
    }
    // Other errors of a datagram socket (unreachable hosts and the like) may pass: they are
    // left to QUIC's timeouts.
    if (!ended) start_receive();
}

bool ConnectionCore::feed(std::size_t n) {
    heard_from_peer = true;
    const ngtcp2_path path{addr_of(local), addr_of(sender), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, rxbuf.data(), n, now_ns());
    if (rv == 0) return true;
    fail_after_read(rv);
    return false;
}

void ConnectionCore::fail_after_read(int rv) {
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            const ngtcp2_ccerr& peer = *ngtcp2_conn_get_ccerr2(conn);
            end(describe_peer_close(peer), peer_close_cause(peer));
            return;
        }
        case NGTCP2_ERR_CRYPTO: {
            const uint8_t alert = ngtcp2_conn_get_tls_alert2(conn);
            std::string why;
            EndCause cause;
            if (tls_error != 0) {
                why = tls->failure_text(tls_error);
                if (auto problem = tls->certificate_problem(tls_error)) {
                    cause = because(EndCause::Kind::certificate);
                    cause.reason = std::move(*problem);
                }
            } else {
                const char* name =
                    gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
                why = fmt::format("TLS handshake failed: {}", name ? name : "TLS error");
            }
            ngtcp2_ccerr_set_tls_alert(&cc, alert, nullptr, 0);
            close_with(cc);
            end(std::move(why), std::move(cause));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
            end("connection dropped by the QUIC layer");
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            end("the server offers no QUIC version in common");
            return;
        case NGTCP2_ERR_CALLBACK_FAILURE:
            ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
            close_with(cc);
            end(callback_error.empty() ? ngtcp2_strerror(rv) : callback_error);
            return;
        default:
            ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
            close_with(cc);
            end(fmt::format("QUIC protocol error: {}", ngtcp2_strerror(rv)));
            return;
    }
}

void ConnectionCore::send_packet(const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    // A datagram socket rarely blocks, and a lost packet is QUIC's to repair: errors are
    // left to the loss recovery and the idle timeout. A refusal reported here instead of to
    // the receive ends the connection as it would there, once the write loop has returned.
    socket.send(asio::buffer(data, len), 0, ec);
    if (ec == asio::error::connection_refused) {
        asio::post(executor, [self = shared_from_this()] {
            self->end_unreachable("connection refused (ICMP port unreachable)");
        });
    }
}

void ConnectionCore::flush() {
    if (ended || !conn) return;
    if (ngtcp2_conn_in_closing_period2(conn) || ngtcp2_conn_in_draining_period2(conn)) return;
    const int rv = glue::write_packets(
        conn, out, txbuf,
        [this](const std::uint8_t* data, std::size_t len) { send_packet(data, len); });
    if (rv != 0) {
        ngtcp2_ccerr cc;
        ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
        close_with(cc);
        end(fmt::format("QUIC protocol error: {}", ngtcp2_strerror(rv)));
        return;
    }
    update_timer();
}

void ConnectionCore::schedule_flush() {
    if (flush_posted || ended) return;
    flush_posted = true;
    asio::post(executor, [self = shared_from_this()] {
        self->flush_posted = false;
        self->flush();
    });
}

void ConnectionCore::update_timer() {
    if (ended) return;
    expiry.arm(glue::expiry_time(ngtcp2_conn_get_expiry2(conn)),
               [self = shared_from_this()] { self->on_expiry(); });
}

void ConnectionCore::on_expiry() {
    if (ended) return;
    if (config.keep_alive.count() > 0) {
        // Woken at least once a keep-alive interval while the peer is quiet.
        const auto now = std::chrono::steady_clock::now();
        if (data_seen) {
            data_seen = false;
            last_data = now;
        } else if (now - last_data >= config.idle_timeout) {
            // The peer still answers: tell it, so that it does not hold the connection.
            ngtcp2_ccerr cc;
            ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
            close_with(cc);
            end("timed out", because(EndCause::Kind::timed_out));
            return;
        }
    }
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // Nothing is sent: the peer has gone quiet, or is gone.
        end("timed out", because(EndCause::Kind::timed_out));
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT && !heard_from_peer) {
        end_unreachable("no answer to the handshake");
        return;
    }
    if (rv != 0) {
        ngtcp2_ccerr cc;
        ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
        close_with(cc);
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            end("handshake timed out", because(EndCause::Kind::timed_out));
        } else {
            end(fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
        }
        return;
    }
    flush();
}

void ConnectionCore::close_with(const ngtcp2_ccerr& cc) {
    if (ended || !conn) return;
    const auto packet = glue::close_packet(conn, cc, txbuf);
    if (!packet.empty()) send_packet(packet.data(), packet.size());
}

void ConnectionCore::end_unreachable(std::string why) {
    end(std::move(why), because(EndCause::Kind::unreachable));
}

void ConnectionCore::end(std::string why, EndCause how) {
    if (ended) return;
    ended = std::move(why);
    cause = std::move(how);
    boost::system::error_code ec;
    socket.close(ec);
    expiry.cancel();
    notify();
}

void ConnectionCore::credit(std::int64_t id, std::size_t n) {
    // Stream and connection windows open as the application consumes data.
    if (ended || n == 0) return;
    glue::hand_back_credit(conn, id, n);
    schedule_flush();
}

}  // namespace detail

Result<Connection> Connection::start(const asio::any_io_executor& ex, const udp::endpoint& remote,
                                     const ConnectionConfig& config) {
    auto core = std::make_shared<detail::ConnectionCore>(ex, config);
    if (auto ok = core->init(remote); !ok) return Error{ok.error()};
    core->start_receive();
    core->flush();
    return Connection(std::move(core));
}

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (core_) close(0, "");
        core_ = std::move(other.core_);
    }
    return *this;
}

Connection::~Connection() {
    if (core_) close(0, "");
}

asio::awaitable<Done> Connection::handshake() {
    auto core = core_;
    for (;;) {
        if (core->handshake_done) co_return std::monostate{};
        if (core->ended) co_return Error{*core->ended};
        co_await core->wait();
    }
}

udp::endpoint Connection::remote_endpoint() const {
    return core_->remote;
}

Result<std::int64_t> Connection::open_bidi_stream() {
    if (core_->ended) return Error{*core_->ended};
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(core_->conn, &id, nullptr); rv != 0) {
        return Error{fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv))};
    }
    core_->in[id];
    core_->out[id];
    return id;
}

asio::awaitable<Result<std::int64_t>> Connection::open_stream() {
    auto core = core_;
    for (;;) {
        if (core->ended) co_return Error{*core->ended};
        if (ngtcp2_conn_get_streams_bidi_left(core->conn) > 0) co_return open_bidi_stream();
        co_await core->wait();
    }
}

asio::awaitable<Done> Connection::write_all(std::int64_t stream, std::string bytes) {
    auto core = core_;
    if (core->ended) co_return Error{*core->ended};
    auto it = core->out.find(stream);
    if (it == core->out.end() || it->second.dead) co_return Error{"stream closed"};
    it->second.push(std::move(bytes));
    core->flush();
    for (;;) {
        if (core->ended) co_return Error{*core->ended};
        auto s = core->out.find(stream);
        if (s == core->out.end() || s->second.dead) co_return Error{"stream stopped by peer"};
        if (s->second.all_taken()) co_return std::monostate{};
        co_await core->wait();
    }
}

asio::awaitable<Result<std::string>> Connection::read_exact(std::int64_t stream, std::size_t n) {
    auto core = core_;
    std::string out;
    out.reserve(std::min<std::size_t>(n, 1 << 20));
    for (;;) {
        auto it = core->in.find(stream);
        if (it == core->in.end()) co_return Error{"unknown stream"};
        auto& s = it->second;
        const std::size_t take = std::min(s.buf.size() - s.pos, n - out.size());
        if (take > 0) {
            out.append(s.buf, s.pos, take);
            s.skip(take);
            core->credit(stream, take);
        }
        if (out.size() == n) co_return out;
        if (s.reset) co_return Error{fmt::format("stream reset by peer: error {}", *s.reset)};
        if (s.fin) co_return Error{"stream finished early"};
        if (core->ended) co_return Error{*core->ended};
        co_await core->wait();
    }
}

asio::awaitable<Result<std::string>> Connection::read_some(std::int64_t stream, std::size_t max) {
    auto core = core_;
    for (;;) {
        auto it = core->in.find(stream);
        if (it == core->in.end()) co_return Error{"unknown stream"};
        auto& s = it->second;
        if (const std::size_t have = s.buf.size() - s.pos; have > 0 && max > 0) {
            const std::size_t take = std::min(have, max);
            std::string out = s.buf.substr(s.pos, take);
            s.skip(take);
            co_return out;
        }
        if (s.reset) co_return Error{fmt::format("stream reset by peer: error {}", *s.reset)};
        if (s.fin) co_return std::string{};
        if (core->ended) co_return Error{*core->ended};
        co_await core->wait();
    }
}

void Connection::consumed(std::int64_t stream, std::size_t n) {
    if (core_->in.contains(stream)) core_->credit(stream, n);
}

void Connection::finish_stream(std::int64_t stream) {
    auto& core = *core_;
    auto it = core.out.find(stream);
    if (core.ended || it == core.out.end() || it->second.dead) return;
    it->second.finish();
    core.flush();
}

void Connection::release_stream(std::int64_t stream) {
    auto& core = *core_;
    if (auto out = core.out.find(stream); out != core.out.end() && !core.ended) {
        // A sending side left unfinished is reset, so the peer does not wait for more.
        if (!out->second.fin_requested() && !out->second.dead) {
            ngtcp2_conn_shutdown_stream_write(core.conn, 0, stream, 0);
            out->second.dead = true;
        }
    }
    auto it = core.in.find(stream);
    if (it == core.in.end()) {
        core.schedule_flush();
        return;
    }
    const std::size_t unread = it->second.buf.size() - it->second.pos;
    const bool finished = it->second.fin || it->second.reset;
    const bool peer_uni = it->second.peer_uni;
    const bool seen = it->second.seen;
    core.in.erase(it);
    // A reader of a bidirectional stream may wait in another task: it finds the stream gone
    // and ends. The peer's record streams are released by their only reader.
    if (!peer_uni) core.notify();
    if (core.ended) return;
    // Bytes that arrived but were never read still count against the connection window.
    if (unread) ngtcp2_conn_extend_max_offset(core.conn, unread);
    if (!finished) ngtcp2_conn_shutdown_stream_read(core.conn, 0, stream, 0);
    if (peer_uni && seen) {
        // ngtcp2 frees the peer's streams itself but never hands their credit back. The credit
        // goes back here, once the record has been taken, not when ngtcp2 closes the stream:
        // at most max_uni_streams records wait unread.
        ngtcp2_conn_extend_max_streams_uni(core.conn, 1);
    }
    core.schedule_flush();
}

std::optional<std::string> Connection::take_datagram() {
    auto& core = *core_;
    if (core.datagrams.empty()) return std::nullopt;
    std::string d = std::move(core.datagrams.front());
    core.datagrams.pop_front();
    core.datagram_bytes -= d.size();
    return d;
}

std::optional<std::int64_t> Connection::take_uni_stream() {
    auto& core = *core_;
    if (core.uni_queue.empty()) return std::nullopt;
    const std::int64_t id = core.uni_queue.front();
    core.uni_queue.pop_front();
    return id;
}

asio::awaitable<void> Connection::wait_incoming() {
    auto core = core_;
    if (!core->datagrams.empty() || !core->uni_queue.empty() || core->ended) co_return;
    co_await core->wait();
}

asio::awaitable<void> Connection::wait_ended() {
    auto core = core_;
    while (!core->ended) co_await core->wait();
}

const std::optional<std::string>& Connection::ended() const {
    return core_->ended;
}

const EndCause& Connection::end_cause() const {
    return core_->cause;
}

std::optional<std::chrono::nanoseconds> Connection::smoothed_rtt() const {
    if (!core_->handshake_done || !core_->conn) return std::nullopt;
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info2(core_->conn, &info);
    return std::chrono::nanoseconds(info.smoothed_rtt);
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
    auto& core = *core_;
    if (core.ended) return;
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_set_application_error(
        &cc, app_error_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    core.close_with(cc);
    core.end("closed", because(EndCause::Kind::closed_here));
}

}  // namespace tessel::quic
