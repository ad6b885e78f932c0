#include "quic_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "quic/glue.hpp"
#include "tessel/relay/feed_end.hpp"
#include "tunnel_streams.hpp"

namespace market_sim {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Length of the connection IDs this server hands out.
constexpr std::size_t cid_length = 18;
// Records at most this large may go as datagrams; a DATAGRAM frame must fit in one packet.
constexpr std::size_t max_datagram_payload = 1100;
// Records queued but not yet written into packets; the feed waits while this is reached.
constexpr std::size_t max_pending_datagrams = 256;
// Stream records still waiting for the client to allow another stream. Reaching either this or the
// datagram limit stops the feed, because room() requires both queues to be below their limits.
constexpr std::size_t max_pending_streams = 32;

// Offered next to the configured relay protocol; tunnel_mode() compares the negotiated name with
// it.
constexpr std::string_view kTunnelAlpn = "orvane-tunnel";

// A client that acknowledges nothing more gets the close this long after the last record; a
// slow one (a sanitizer build reading a replay at speed 0) is still reading well before that.
constexpr auto replay_end_patience = std::chrono::seconds(60);

// QUIC requires TLS 1.3, so the other versions are removed. It also has no use for the TLS
// middlebox compatibility mode, which is why that is switched off.
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

namespace glue = tessel::quic::glue;
using glue::addr_of;
using glue::now_ns;

// The explicit length matters because connection IDs are raw bytes and may contain zeros, which
// would end a C string early.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Appends a key "pad" holding a string to a MessagePack map so that the whole record is
// exactly `length` bytes long (when it is not already longer).
std::string pad_record(std::string record, std::uint32_t length) {
    // The four bytes are the string head 0xa3 and "pad"; the five are 0xdb and a 32-bit length. A
    // 20-byte record padded to 100 gets a fill of 100 - 29 = 71, and 20 + 9 + 71 is 100 again.
    constexpr std::size_t overhead = 4 + 5;  // fixstr "pad", str32 header
    const auto head = static_cast<unsigned char>(record.empty() ? 0 : record[0]);
    // A map with up to 15 entries has a head byte from 0x80 to 0x8f, with the entry count in the
    // low four bits. 0x8f cannot count one more entry, and another head is not such a map, so
    // these cases, like a record with no space for the nine extra bytes, are only resized.
    if ((head & 0xf0) != 0x80 || (head & 0x0f) == 0x0f || record.size() + overhead > length) {
        record.resize(length, '\0');
        return record;
    }
    const std::uint32_t fill = length - static_cast<std::uint32_t>(record.size() + overhead);
    // The count in the head must grow with the added key: 0x82, two entries, becomes 0x83.
    // Otherwise a decoder would stop before "pad" and find bytes left over.
    record[0] = static_cast<char>(head + 1);
    record += "\xa3pad";
    record += '\xdb';
    for (int shift = 24; shift >= 0; shift -= 8)
        record += static_cast<char>((fill >> shift) & 0xff);
    record.append(fill, 'x');
    return record;
}

// Puts a four-byte big-endian length before the payload; 300 is written as 00 00 01 2c. The
// announced length is a separate argument and is not checked against the payload here.
std::string length_prefixed(const std::string& payload, std::uint32_t announced) {
    std::string out;
    out.reserve(4 + payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((announced >> shift) & 0xff);
    out += payload;
    return out;
}

class Server;

// One client connection. The server's map holds a shared pointer under each of its connection IDs,
// and pending timer handlers hold one too, so the object outlives its removal from the map until
// those handlers have run.
class Conn : public std::enable_shared_from_this<Conn>, private TunnelStreams::Host {
  public:
    Conn(Server& server, Strand strand) : server_(server), expiry_(strand), pump_timer_(strand) {
        // The TLS glue gets from the session to the connection through this reference. conn_ is
        // read at the time of the call, so setting this up while conn_ is still null works.
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<Conn*>(ref->user_data)->conn_;
        };
        conn_ref_.user_data = this;
    }
    // The tunnel closes first because its Host calls, such as abort(), use conn_ while over_ is
    // false. The connection goes before the TLS session it was given as its native handle. The
    // null checks cover an init() that stopped halfway.
    ~Conn() {
        if (tunnel_) tunnel_->close_all();
        if (conn_) ngtcp2_conn_del(conn_);
        if (session_) gnutls_deinit(session_);
    }

    bool init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote);
    // Feeds one packet; false once the connection is over.
    bool feed(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    void after_input();
    bool over() const { return over_; }
    const std::vector<std::string>& cids() const { return cids_; }

    // ngtcp2 callbacks
    int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);
    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    void on_stream_close(std::int64_t id);
    void on_stream_reset(std::int64_t id);
    void on_stop_sending(std::int64_t id);
    int on_new_cid(ngtcp2_cid* cid, ngtcp2_stateless_reset_token* token, std::size_t len);
    void on_remove_cid(const ngtcp2_cid* cid);

  private:
    void handle_line(const std::string& line);
    void reply(const std::string& line);
    void enqueue_record(std::string payload, bool initial);
    // `payload` is the entry's, numbered for this subscriber; `initial` sends it as the start
    // of a subscription is sent.
    void enqueue_replayed(const Replay::Entry& entry, std::string payload, bool initial);
    void pump();
    void pump_replay();
    void end_replay(std::chrono::steady_clock::time_point now);
    bool delivered() const;
    void arm_pump(std::chrono::steady_clock::time_point at);
    void update_timer();
    void close_app(std::uint64_t code, std::string_view reason);
    void finish();
    bool room() const;
    bool tunnel_mode();

    // TunnelStreams::Host
    void send(std::int64_t id, std::string bytes) override { out_[id].push(std::move(bytes)); }
    // Ends the sending side of one stream once its queued bytes are out; the overload without an
    // argument ends the whole connection.
    void finish(std::int64_t id) override { out_[id].finish(); }
    // A stream that is no longer in out_ counts as having nothing unacknowledged.
    std::uint64_t unacked(std::int64_t id) const override {
        const auto it = out_.find(id);
        return it == out_.end() ? 0 : it->second.unacked();
    }
    // Tunnel bytes earn the client new credit here rather than on arrival, so a slow service holds
    // back the client's sending. Relay input is credited at once in on_stream_data().
    void consumed(std::int64_t id, std::size_t n) override {
        if (!over_) glue::hand_back_credit(conn_, id, n);
    }
    // Shuts down both directions and forgets the queued output. After the connection is over only
    // the bookkeeping remains to be done.
    void abort(std::int64_t id) override {
        if (!over_) ngtcp2_conn_shutdown_stream(conn_, 0, id, 0);
        out_.erase(id);
    }
    void flush() override;

    Server& server_;
    glue::ExpiryTimer expiry_;
    asio::steady_timer pump_timer_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    gnutls_session_t session_ = nullptr;
    ngtcp2_conn* conn_ = nullptr;
    udp::endpoint local_;
    udp::endpoint remote_;
    std::vector<std::string> cids_;
    // Set once, in finish(), and never cleared. Everything that would touch ngtcp2 from a timer or
    // a tunnel call checks it first.
    bool over_ = false;

    // The first stream that delivers data on a relay connection; -1 until then. Replies go to this
    // stream.
    std::int64_t control_ = -1;
    // Bytes received after the last newline, kept until the rest of the line arrives.
    std::string control_in_;
    bool authed_ = false;
    // feed_, pacer_ and pause_ are filled together by one subscribe, so a set feed_ means the
    // other two may be dereferenced. A server configured with a replay fills replay_ instead.
    std::optional<Feed> feed_;
    std::optional<Pacer> pacer_;
    std::optional<Pause> pause_;
    std::optional<ReplayCursor> replay_;
    // Since when the replay has nothing more to send, and since when all of it is delivered.
    std::optional<std::chrono::steady_clock::time_point> replay_done_;
    std::optional<std::chrono::steady_clock::time_point> replay_delivered_;
    // True while a wait on pump_timer_ is outstanding, which keeps it to one at a time.
    bool pump_armed_ = false;

    std::optional<bool> tunnel_mode_;        // decided by the ALPN, once the handshake is done
    std::shared_ptr<TunnelStreams> tunnel_;  // the "orvane-tunnel" side of the connection

    // Output per stream ID. Sent bytes must stay here until acknowledged, because ngtcp2 refers to
    // the caller's stream data when it retransmits.
    glue::SendStreams out_;
    std::deque<std::string> pending_streams_;  // framed records waiting for stream credit
    std::deque<std::string> datagrams_;
    // Scratch space for outgoing packets, shared by flush() and the closing paths; its contents do
    // not last beyond the send.
    std::array<std::uint8_t, 65536> txbuf_{};
};

// Owns the socket, the TLS credentials and the connection table. Its pending receive handler holds
// a shared pointer to it, so it lives as long as the receive loop does.
class Server : public std::enable_shared_from_this<Server> {
  public:
    Server(asio::io_context& io, QuicServerConfig cfg)
        : strand_(asio::make_strand(io)), socket_(strand_), config_(std::move(cfg)) {}
    ~Server() {
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    void start();
    const QuicServerConfig& config() const { return config_; }
    gnutls_certificate_credentials_t credentials() const { return cred_; }
    Strand strand() const { return strand_; }
    // Sends synchronously and drops the error: for QUIC a failed send looks like a lost packet,
    // and loss recovery deals with it. The empty case covers a close for which no packet was
    // produced.
    void send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
        if (len == 0) return;
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(data, len), to, 0, ec);
    }
    void associate(const std::string& key, const std::shared_ptr<Conn>& c) { conns_[key] = c; }
    void dissociate(const std::string& key) { conns_.erase(key); }
    void remove(const Conn& c) {
        for (const auto& key : c.cids()) conns_.erase(key);
    }
    // finish() can run while the connection's own methods are still on the call stack, so removal
    // is posted to the strand. The captured pointer also keeps the ID list alive while remove()
    // walks it and erases the map's references.
    void defer_remove(std::shared_ptr<Conn> c) {
        asio::post(strand_, [self = shared_from_this(), c] { self->remove(*c); });
    }

  private:
    void receive();
    void on_packet(std::size_t n);

    // Declared before socket_, which is constructed from it; members are initialised in
    // declaration order.
    Strand strand_;
    udp::socket socket_;
    QuicServerConfig config_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    udp::endpoint local_;
    udp::endpoint sender_;
    std::array<std::uint8_t, 65536> rxbuf_{};
    // One connection appears under several keys: the ID the client first chose, and those issued
    // by the server.
    std::unordered_map<std::string, std::shared_ptr<Conn>> conns_;
};

// The pointer is the `this` that init() passes to ngtcp2_conn_server_new().
Conn& conn_of(void* user_data) {
    return *static_cast<Conn*>(user_data);
}

// Builds the table that routes ngtcp2 events to the Conn methods. The lambdas capture nothing, so
// that they convert to C function pointers. ngtcp2 must not be asked to write packets from inside
// a callback, so relay replies and records are queued and written later by flush().
ngtcp2_callbacks server_callbacks() {
    ngtcp2_callbacks cb = glue::common_callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* ud, void*) {
        return conn_of(ud).on_stream_data(id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
        conn_of(ud).on_stream_reset(id);
        return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                     void* ud, void*) {
        conn_of(ud).on_acked(id, offset, len);
        return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
        conn_of(ud).on_stream_close(id);
        return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
        conn_of(ud).on_stop_sending(id);
        return 0;
    };
    cb.get_new_connection_id2 = [](ngtcp2_conn*, ngtcp2_cid* cid,
                                   ngtcp2_stateless_reset_token* token, size_t len,
                                   void* ud) { return conn_of(ud).on_new_cid(cid, token, len); };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        conn_of(ud).on_remove_cid(cid);
        return 0;
    };
    return cb;
}

// Prepares TLS and the ngtcp2 connection from the client's first packet header. On false the
// caller drops the object, and the destructor frees whatever had been created.
bool Conn::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote) {
    local_ = local;
    remote_ = remote;
    const auto& cfg = server_.config();

    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) return false;
    if (gnutls_priority_set_direct(session_, priority, nullptr) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
    // The session pointer has to be the connection reference, not the Conn itself, because the
    // ngtcp2 crypto callbacks read it as that type.
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_.credentials()) != 0) {
        return false;
    }
    // The relay and the tunnel endpoint share the port; the client's ALPN picks one.
    const auto datum = [](std::string_view text) {
        return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                              static_cast<unsigned>(text.size())};
    };
    const std::array<gnutls_datum_t, 2> alpn{datum(cfg.alpn), datum(kTunnelAlpn)};
    // A client with no matching protocol fails the handshake. Server precedence makes the order of
    // the array count: a client offering both names gets the relay, as cfg.alpn comes first.
    gnutls_alpn_set_protocols(session_, alpn.data(), alpn.size(),
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

    ngtcp2_cid scid{};
    // Short-header packets do not state the length of their connection ID. on_packet() parses them
    // with cid_length, so the IDs issued here must have that length.
    scid.datalen = cid_length;
    if (!glue::fill_random(scid.data, scid.datalen)) return false;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the timestamps given later to reading and expiry handling.
    settings.initial_ts = now_ns();

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The relay client's control stream, or one stream per tunnelled TCP connection. Stream
    // credit of the tunnel goes back as the service takes the bytes.
    params.initial_max_streams_bidi = 100;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    // Clients may open no unidirectional streams. Those that carry records are opened by the
    // server, under credit the client grants.
    params.initial_max_streams_uni = 0;
    params.initial_max_data = 16 * 1024 * 1024;
    // Longer than any client's, so that the client's own timeout is the one that counts.
    params.max_idle_timeout = 120 * NGTCP2_SECONDS;
    params.stateless_reset_token_present = 1;
    // The client checks this against the ID it put in its first packet and ends the handshake if
    // they differ.
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    if (!glue::fill_random(params.stateless_reset_token, sizeof(params.stateless_reset_token))) {
        return false;
    }

    const ngtcp2_path path{addr_of(local_), addr_of(remote_), nullptr};
    const ngtcp2_callbacks callbacks = server_callbacks();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                               &params, nullptr, this) != 0) {
        // Keeps the destructor from deleting a connection that was never created.
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // Both IDs are needed at first: the client addresses its early packets to the ID it made up,
    // and changes to the server's once it has seen it.
    cids_.push_back(cid_key(scid.data, scid.datalen));
    cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    return true;
}

bool Conn::feed(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (over_) return false;
    const ngtcp2_path path{addr_of(local_), addr_of(from), nullptr};
    ngtcp2_pkt_info pi{};
    // The callbacks run inside this call, so by the time it returns, control lines have been
    // handled and acknowledgements applied.
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
    if (rv == 0) return true;
    // Draining means the client has already closed, and a dropped connection is to end silently;
    // in neither case is a close packet sent.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
        if (rv == NGTCP2_ERR_DRAINING && server_.config().verbose) {
            const auto* cc = ngtcp2_conn_get_ccerr2(conn_);
            fmt::print(stderr,
                       "market-sim quic: {} connection closed by the client: {} code {} \"{}\"\n",
                       tunnel_mode_.value_or(false) ? "tunnel" : "relay",
                       cc->type == NGTCP2_CCERR_TYPE_APPLICATION ? "application" : "transport",
                       cc->error_code,
                       std::string_view(reinterpret_cast<const char*>(cc->reason), cc->reasonlen));
        }
        finish();
        return false;
    }
    ngtcp2_ccerr cc;
    // A TLS failure is reported to the client with its alert code; other library errors are mapped
    // to a QUIC error code.
    if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert2(conn_), nullptr, 0);
    } else {
        ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
    }
    const auto packet = glue::close_packet(conn_, cc, txbuf_);
    server_.send(packet.data(), packet.size(), remote_);
    finish();
    return false;
}

// Pumping first lets new records leave in the same flush. The flush is needed even if nothing was
// pumped, since acknowledgements and handshake data go out through it too.
void Conn::after_input() {
    if (over_) return;
    pump();
    flush();
}

// Decides on the first call and caches the answer. The calls come with stream data, when the ALPN
// result is known; asking earlier would fix the answer as false. The cast is made here because
// Host is a private base, which make_shared could not convert to.
bool Conn::tunnel_mode() {
    if (!tunnel_mode_) {
        gnutls_datum_t selected{};
        tunnel_mode_ = gnutls_alpn_get_selected_protocol(session_, &selected) == 0 &&
                       std::string_view(reinterpret_cast<const char*>(selected.data),
                                        selected.size) == kTunnelAlpn;
        if (*tunnel_mode_) {
            const auto& cfg = server_.config();
            tunnel_ = std::make_shared<TunnelStreams>(static_cast<TunnelStreams::Host&>(*this),
                                                      expiry_.get_executor(), cfg.tunnel_services,
                                                      cfg.api_key);
        }
    }
    return *tunnel_mode_;
}

// Forgets the output of a finished stream, which is also what lets pump() see that all record
// streams are done. Relay connections return before the stream limit is raised, so their clients
// keep the initial allowance of 100.
void Conn::on_stream_close(std::int64_t id) {
    out_.erase(id);
    if (!tunnel_) return;
    tunnel_->on_closed(id);
    // Each tunnelled connection is a client stream: make room for the next one.
    if (!ngtcp2_conn_is_local_stream2(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
}

// Only the tunnel reacts to a reset. The later close of the stream calls on_closed() again for the
// same ID.
void Conn::on_stream_reset(std::int64_t id) {
    if (tunnel_) tunnel_->on_closed(id);
}

// Tunnel bytes go straight on. On a relay connection the first stream to deliver data becomes the
// control stream, and data on others is discarded after its credit is returned.
int Conn::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
    if (tunnel_mode()) {
        tunnel_->on_data(id, data, len, fin);
        return 0;
    }
    glue::hand_back_credit(conn_, id, len);
    if (control_ == -1) control_ = id;
    if (id != control_) return 0;
    control_in_.append(reinterpret_cast<const char*>(data), len);
    std::size_t nl;
    // One chunk may hold several lines or part of one: `{"action":` stays buffered until the
    // remainder and its newline arrive.
    while ((nl = control_in_.find('\n')) != std::string::npos) {
        const std::string line = control_in_.substr(0, nl);
        control_in_.erase(0, nl + 1);
        handle_line(line);
    }
    return 0;
}

// Parsing is told not to throw, so malformed text gives a discarded value that fails the object
// test, and the line is ignored without a reply.
void Conn::handle_line(const std::string& line) {
    const auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("action") || !msg["action"].is_string()) return;
    const std::string action = msg["action"];
    const auto& cfg = server_.config();
    if (action == "auth") {
        // A configured reply is sent exactly as given, without looking at the key, and the
        // connection counts as authenticated even if the text reports an error. It must bring its
        // own newline.
        if (cfg.auth_reply) {
            authed_ = true;
            reply(*cfg.auth_reply);
            return;
        }
        const bool ok = msg.contains("api_key") && msg["api_key"].is_string() &&
                        msg["api_key"].get<std::string>() == cfg.api_key;
        authed_ = ok;
        reply(ok ? R"({"status":"ok"})"
                   "\n"
                 : R"({"status":"error","message":"invalid api key"})"
                   "\n");
        return;
    }
    // Until authentication succeeds, and for messages without a symbol string, further actions are
    // ignored silently.
    if (!authed_ || !msg.contains("symbol") || !msg["symbol"].is_string()) return;
    if (action == "subscribe" && cfg.replay) {
        // A repeated subscribe keeps the existing cursor and calls start() on it again. The symbol
        // is required by the check above but does not select anything in a replay.
        if (!replay_) replay_.emplace(cfg.replay, false);
        replay_->start(std::chrono::steady_clock::now());
    } else if (action == "subscribe_luld" && replay_) {
        if (auto band = replay_->subscribe_luld(std::chrono::steady_clock::now())) {
            enqueue_replayed(*band->entry, std::move(band->payload), true);
        }
    } else if (action == "subscribe" && !feed_) {
        feed_.emplace(msg["symbol"].get<std::string>(), false, cfg.feed);
        pacer_.emplace(cfg.feed.rate);
        pacer_->restart(std::chrono::steady_clock::now());
        pause_.emplace(cfg.feed);
        // The opening records are queued without asking room(), so they can take a queue past its
        // limit; the pump then waits until it has shrunk.
        for (auto& record : feed_->initial()) enqueue_record(std::move(record), true);
    } else if (action == "subscribe_luld" && feed_ && !feed_->luld()) {
        enqueue_record(feed_->subscribe_luld(), true);
    }
}

void Conn::reply(const std::string& line) {
    out_[control_].push(line);
}

// Sends a live record as a datagram or on its own stream. In mixed mode the opening records use
// streams and later ones datagrams, but size overrides both: 1100 bytes may still be a datagram,
// 1101 always means a stream. Needs feed_ to be set.
void Conn::enqueue_record(std::string payload, bool initial) {
    const auto& cfg = server_.config();
    const bool as_stream = cfg.delivery == QuicDelivery::streams ||
                           (cfg.delivery == QuicDelivery::mixed && initial) ||
                           payload.size() > max_datagram_payload;
    if (!as_stream) {
        // The record has already been taken from the feed, so a dropped one is produced but never
        // reaches the client.
        if (feed_->roll_drop_datagram()) return;
        datagrams_.push_back(std::move(payload));
        return;
    }
    std::uint32_t announced = static_cast<std::uint32_t>(payload.size());
    // The payload is stretched to the configured length as well, so the prefix and the bytes that
    // follow agree.
    if (feed_->next_stream_oversized()) {
        announced = cfg.feed.oversized_length;
        payload = pad_record(std::move(payload), announced);
    }
    pending_streams_.push_back(length_prefixed(payload, announced));
}

bool Conn::room() const {
    return datagrams_.size() < max_pending_datagrams &&
           pending_streams_.size() < max_pending_streams;
}

// Unlike enqueue_record(), this never drops or pads. A QUIC recording keeps the delivery each
// record had, unless the configuration asks for its own delivery mode; other recordings always
// follow that mode. The datagram size limit applies in either case.
void Conn::enqueue_replayed(const Replay::Entry& entry, std::string payload, bool initial) {
    const auto& cfg = server_.config();
    using tessel::recording::Delivery;
    const bool recorded_quic = !cfg.replay_by_delivery &&
                               cfg.replay->header().transport == tessel::recording::Transport::quic;
    const bool as_stream = (recorded_quic ? entry.delivery == Delivery::quic_stream
                                          : cfg.delivery == QuicDelivery::streams ||
                                                (cfg.delivery == QuicDelivery::mixed && initial)) ||
                           payload.size() > max_datagram_payload;
    if (as_stream) {
        pending_streams_.push_back(
            length_prefixed(payload, static_cast<std::uint32_t>(payload.size())));
    } else {
        datagrams_.push_back(std::move(payload));
    }
}

void Conn::pump_replay() {
    const auto now = std::chrono::steady_clock::now();
    // Checked before each record, because each one lengthens a queue. Entries not taken stay with
    // the cursor for a later turn.
    while (room()) {
        const auto* entry = replay_->take_due(now);
        if (!entry) break;
        enqueue_replayed(*entry, std::string(replay_->payload()), entry->initial);
    }
    const auto next = replay_->next_due();
    if (!next) return end_replay(now);
    // Records already due (a backlog, or speed 0) wait until packets have gone.
    arm_pump(*next > now ? *next : now + std::chrono::milliseconds(1));
}

// Once every record is out the connection closes with the feed-ended code, so that the client
// stops there instead of waiting for more and then starting the replay over.
void Conn::end_replay(std::chrono::steady_clock::time_point now) {
    // Both times are set once and then kept, so the repeated polls measure from the first moment.
    // If the last record was taken at second 0 and the client never acknowledges, the close comes
    // at second 60; otherwise it comes kReplayEndLinger after delivery.
    if (!replay_done_) replay_done_ = now;
    if (!replay_delivered_ && delivered()) replay_delivered_ = now;
    if ((replay_delivered_ && now - *replay_delivered_ >= kReplayEndLinger) ||
        now - *replay_done_ >= replay_end_patience) {
        close_app(tessel::kQuicFeedEndedCode, "Replay ended");
        return;
    }
    // There is no event for complete delivery, so the state is checked again every 10 ms.
    arm_pump(now + std::chrono::milliseconds(10));
}

// Nothing is left to write and the client has acknowledged every packet that carried data.
bool Conn::delivered() const {
    const bool streams_done = std::all_of(out_.begin(), out_.end(), [&](const auto& entry) {
        return entry.second.all_taken() && entry.second.unacked() == 0;
    });
    // Queues and streams are not enough: acknowledged datagrams are not tracked per record, so
    // only an empty flight shows that they have arrived.
    if (!datagrams_.empty() || !pending_streams_.empty() || !streams_done) return false;
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info2(conn_, &info);
    return info.bytes_in_flight == 0;
}

// A wait already running is kept even if `at` is earlier; the pump it triggers works out the next
// time. The flag is cleared before pumping, as pump() arms the timer again through this method.
void Conn::arm_pump(std::chrono::steady_clock::time_point at) {
    if (pump_armed_) return;
    pump_armed_ = true;
    pump_timer_.expires_at(at);
    pump_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->pump_armed_ = false;
        if (ec || self->over_) return;
        self->pump();
        self->flush();
    });
}

// Moves due records into the queues and arranges the next turn. It writes no packets, so callers
// follow it with flush().
void Conn::pump() {
    if (!over_ && replay_) return pump_replay();
    if (over_ || !feed_) return;
    // Record streams leave out_ when they close, so only the control stream may remain. Nothing is
    // armed while waiting: the client's acknowledgements bring the next call through
    // after_input().
    if (feed_->close_due()) {
        // Everything already produced goes out (and is acknowledged) first.
        const bool streams_done = std::all_of(
            out_.begin(), out_.end(), [&](const auto& entry) { return entry.first == control_; });
        if (datagrams_.empty() && pending_streams_.empty() && streams_done) {
            close_app(0, "close after N records");
        }
        return;
    }
    // No timer is set for a stalled feed, so it stays quiet while the connection itself remains
    // open.
    if (feed_->stalled()) return;
    const auto now = std::chrono::steady_clock::now();
    auto paused = feed_->frozen(now, *pacer_);
    if (!paused) paused = pause_->hold(feed_->produced(), now, *pacer_);
    if (!paused) {
        // An unpaced feed may produce up to 256 records per turn, but the queues cut that short:
        // with stream delivery and empty queues, room() ends the loop after 32.
        std::uint64_t due = pacer_->unpaced() ? max_pending_datagrams : pacer_->take_due(now);
        while (due-- > 0 && room() && !feed_->close_due() && !feed_->stalled()) {
            // Asked again before each record because the count of produced records has moved, so a
            // pause starts at the right record rather than at the end of a batch.
            if ((paused = pause_->hold(feed_->produced(), now, *pacer_))) break;
            enqueue_record(feed_->next(), false);
        }
    }
    // A pause ends on its own time; paced feeds come back when the next record is due,
    // unpaced ones once packets have gone.
    arm_pump(paused              ? *paused
             : pacer_->unpaced() ? now + std::chrono::milliseconds(1)
                                 : pacer_->next_due(now));
}

// Turns queued data into packets. What does not fit in this turn stays queued for the next call
// from input, the pump timer or the expiry timer.
void Conn::flush() {
    if (over_) return;
    // Open streams for waiting records while the client gives credit.
    while (!pending_streams_.empty()) {
        std::int64_t id = -1;
        // Failure usually means that the client's stream credit is used up. The records keep their
        // order in the queue, and a full queue in turn stops the feed.
        if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
        auto& s = out_[id];
        s.push(std::move(pending_streams_.front()));
        // One record per stream: the end of the stream marks the end of the record.
        s.finish();
        pending_streams_.pop_front();
    }

    const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size2(conn_);
    // One send quantum per turn, so that the feed and the client's acknowledgements interleave.
    const glue::WriteLimits limits{
        std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_payload)};
    const int rv = glue::write_packets(
        conn_, out_, txbuf_,
        [this](const std::uint8_t* data, std::size_t len) { server_.send(data, len, remote_); },
        &datagrams_, limits);
    // A stream that can no longer send is forgotten; ngtcp2 has nothing more to say of it.
    std::erase_if(out_, [](const auto& entry) { return entry.second.dead; });
    if (rv != 0) {
        close_app(1, "internal error");
        return;
    }
    // Comes after writing, because sending packets changes when ngtcp2 next needs to act.
    update_timer();
}

// Arms the timer for loss detection, delayed acknowledgements and the idle timeout. Handling an
// expiry only updates state; the flush afterwards sends what is now due and arms the timer again.
void Conn::update_timer() {
    if (over_) return;
    expiry_.arm(glue::expiry_time(ngtcp2_conn_get_expiry2(conn_)), [self = shared_from_this()] {
        if (self->over_) return;
        const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ns());
        if (rv != 0) {
            // QUIC ends an idle connection silently, so no close packet is sent here.
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                self->finish();
            } else {
                self->close_app(1, "internal error");
            }
            return;
        }
        self->pump();
        self->flush();
    });
}

// Sends one close packet with an application code, then ends the connection; later calls return at
// once. The error struct refers to the reason text without copying it, so the text must last until
// the packet is built.
void Conn::close_app(std::uint64_t code, std::string_view reason) {
    if (over_) return;
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                       reason.size());
    const auto packet = glue::close_packet(conn_, cc, txbuf_);
    server_.send(packet.data(), packet.size(), remote_);
    finish();
}

// Ends the connection locally without telling the client; callers that want a close packet send it
// first. over_ is set before the tunnel closes so that calls coming back from it leave ngtcp2
// alone. Cancelling the timers lets their handlers finish and release their references.
void Conn::finish() {
    if (over_) return;
    over_ = true;
    if (tunnel_) tunnel_->close_all();
    expiry_.cancel();
    pump_timer_.cancel();
    server_.defer_remove(shared_from_this());
}

void Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    // Updated before the tunnel is told, so that a call to unacked() from there sees the reduced
    // amount.
    if (auto it = out_.find(id); it != out_.end()) it->second.acked(offset, len);
    if (tunnel_) tunnel_->on_acked(id);
}

void Conn::on_stop_sending(std::int64_t id) {
    // The client does not want the rest (an oversized record): reset the stream.
    ngtcp2_conn_shutdown_stream_write(conn_, 0, id, 0);
    out_.erase(id);
}

// Issues a random ID with its reset token and registers it, so that packets sent to the new ID
// find this connection. A failed random source makes ngtcp2 fail the call that asked for the ID.
int Conn::on_new_cid(ngtcp2_cid* cid, ngtcp2_stateless_reset_token* token, std::size_t len) {
    if (!glue::fill_random(cid->data, len) ||
        !glue::fill_random(token->data, sizeof(token->data))) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = len;
    cids_.push_back(cid_key(cid->data, len));
    server_.associate(cids_.back(), shared_from_this());
    return 0;
}

// Retires an ID from the connection's list and the server's table. This drops one of the table's
// references to the connection, so whoever is processing a packet must hold its own.
void Conn::on_remove_cid(const ngtcp2_cid* cid) {
    const auto key = cid_key(cid->data, cid->datalen);
    std::erase(cids_, key);
    server_.dissociate(key);
}

// Setup failures throw, including those from opening and binding the socket, so that the caller
// learns of them before any packet is handled.
void Server::start() {
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) {
        throw std::runtime_error("QUIC server: cannot allocate TLS credentials");
    }
    if (int rc = gnutls_certificate_set_x509_key_file(
            cred_, config_.cert_file.c_str(), config_.key_file.c_str(), GNUTLS_X509_FMT_PEM);
        rc < 0) {
        throw std::runtime_error(
            fmt::format("QUIC server: certificate {}: {}", config_.cert_file, gnutls_strerror(rc)));
    }
    const udp::endpoint bind_to(asio::ip::make_address_v4("127.0.0.1"), config_.port);
    socket_.open(udp::v4());
    socket_.bind(bind_to);
    // Read back after binding because a configured port of 0 lets the system choose one. The
    // callback gets the real port, and packets arriving before receive() starts wait in the
    // socket's buffer.
    local_ = socket_.local_endpoint();
    if (config_.on_listening) config_.on_listening(local_.port());
    receive();
}

// One receive is outstanding at a time, and the next starts only after on_packet() returns, since
// rxbuf_ and sender_ are reused. Errors other than cancellation do not end the loop.
void Server::receive() {
    socket_.async_receive_from(
        asio::buffer(rxbuf_), sender_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) self->on_packet(n);
            self->receive();
        });
}

void Server::on_packet(std::size_t n) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, rxbuf_.data(), n, cid_length) != 0) return;
    const auto key = cid_key(vc.dcid, vc.dcidlen);
    if (auto it = conns_.find(key); it != conns_.end()) {
        // A copy, not a reference: retiring an ID during feed() can erase this very map entry.
        auto conn = it->second;
        if (conn->feed(rxbuf_.data(), n, sender_)) conn->after_input();
        return;
    }
    ngtcp2_pkt_hd hd;
    // Packets for unknown IDs are dropped unless ngtcp2 accepts them as the start of a new
    // connection.
    if (ngtcp2_accept(&hd, rxbuf_.data(), n) != 0) return;
    auto conn = std::make_shared<Conn>(*this, strand_);
    if (!conn->init(hd, local_, sender_)) return;
    // Registration comes before feeding, so that a connection which ends on its first packet is in
    // the table when the posted removal runs. The same packet is then fed in full, as init() used
    // only its header.
    for (const auto& k : conn->cids()) conns_[k] = conn;
    if (conn->feed(rxbuf_.data(), n, sender_)) conn->after_input();
}

}  // namespace

// The local pointer goes away on return; the pending receive keeps the server alive. Work happens
// only while the caller runs `io`, and errors from start() reach the caller as exceptions.
void start_quic_server(boost::asio::io_context& io, const QuicServerConfig& config) {
    auto server = std::make_shared<Server>(io, config);
    server->start();
}

}  // namespace market_sim
