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
constexpr std::size_t max_pending_streams = 32;

constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_addr addr_of(const udp::endpoint& ep) {
    return ngtcp2_addr{const_cast<sockaddr*>(ep.data()), static_cast<ngtcp2_socklen>(ep.size())};
}

// Appends a key "pad" holding a string to a MessagePack map so that the whole record is
// exactly `length` bytes long (when it is not already longer).
std::string pad_record(std::string record, std::uint32_t length) {
    constexpr std::size_t overhead = 4 + 5;  // fixstr "pad", str32 header
    const auto head = static_cast<unsigned char>(record.empty() ? 0 : record[0]);
    if ((head & 0xf0) != 0x80 || (head & 0x0f) == 0x0f || record.size() + overhead > length) {
        record.resize(length, '\0');
        return record;
    }
    const std::uint32_t fill = length - static_cast<std::uint32_t>(record.size() + overhead);
    record[0] = static_cast<char>(head + 1);
    record += "\xa3pad";
    record += '\xdb';
    for (int shift = 24; shift >= 0; shift -= 8)
        record += static_cast<char>((fill >> shift) & 0xff);
    record.append(fill, 'x');
    return record;
}

std::string length_prefixed(const std::string& payload, std::uint32_t announced) {
    std::string out;
    out.reserve(4 + payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((announced >> shift) & 0xff);
    out += payload;
    return out;
}

class Server;

// Data the server sends on one stream; it stays put until acknowledged.
struct OutStream {
    std::deque<std::string> chunks;
    std::uint64_t base = 0;
    std::uint64_t sent = 0;
    std::uint64_t end = 0;
    bool fin = false;  // finish the stream after the last byte
    bool fin_sent = false;
    bool blocked = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    Conn(Server& server, Strand strand) : server_(server), expiry_(strand), pump_timer_(strand) {
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<Conn*>(ref->user_data)->conn_;
        };
        conn_ref_.user_data = this;
    }
    ~Conn() {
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
    int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len);
    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    void on_stream_close(std::int64_t id) { out_.erase(id); }
    void on_stop_sending(std::int64_t id);
    int on_new_cid(ngtcp2_cid* cid, ngtcp2_stateless_reset_token* token, std::size_t len);
    void on_remove_cid(const ngtcp2_cid* cid);

  private:
    void handle_line(const std::string& line);
    void reply(const std::string& line);
    void enqueue_record(std::string payload, bool initial);
    void pump();
    void flush();
    void update_timer();
    void close_app(std::uint64_t code, std::string_view reason);
    void finish();
    bool room() const;

    Server& server_;
    asio::steady_timer expiry_;
    asio::steady_timer pump_timer_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    gnutls_session_t session_ = nullptr;
    ngtcp2_conn* conn_ = nullptr;
    udp::endpoint local_;
    udp::endpoint remote_;
    std::vector<std::string> cids_;
    bool over_ = false;

    std::int64_t control_ = -1;
    std::string control_in_;
    bool authed_ = false;
    std::optional<Feed> feed_;
    std::optional<Pacer> pacer_;
    bool pump_armed_ = false;

    std::map<std::int64_t, OutStream> out_;
    std::deque<std::string> pending_streams_;  // framed records waiting for stream credit
    std::deque<std::string> datagrams_;
    std::array<std::uint8_t, 65536> txbuf_{};
};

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
    void send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(data, len), to, 0, ec);
    }
    void associate(const std::string& key, const std::shared_ptr<Conn>& c) { conns_[key] = c; }
    void dissociate(const std::string& key) { conns_.erase(key); }
    void remove(const Conn& c) {
        for (const auto& key : c.cids()) conns_.erase(key);
    }
    void defer_remove(std::shared_ptr<Conn> c) {
        asio::post(strand_, [self = shared_from_this(), c] { self->remove(*c); });
    }

  private:
    void receive();
    void on_packet(std::size_t n);

    Strand strand_;
    udp::socket socket_;
    QuicServerConfig config_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    udp::endpoint local_;
    udp::endpoint sender_;
    std::array<std::uint8_t, 65536> rxbuf_{};
    std::unordered_map<std::string, std::shared_ptr<Conn>> conns_;
};

Conn& conn_of(void* user_data) {
    return *static_cast<Conn*>(user_data);
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

ngtcp2_callbacks server_callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, const uint8_t* data,
                             size_t len, void* ud,
                             void*) { return conn_of(ud).on_stream_data(id, data, len); };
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
    cb.rand = rand_cb;
    cb.get_new_connection_id2 = [](ngtcp2_conn*, ngtcp2_cid* cid,
                                   ngtcp2_stateless_reset_token* token, size_t len,
                                   void* ud) { return conn_of(ud).on_new_cid(cid, token, len); };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        conn_of(ud).on_remove_cid(cid);
        return 0;
    };
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data2 = ngtcp2_crypto_get_path_challenge_data2_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
}

bool Conn::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote) {
    local_ = local;
    remote_ = remote;
    const auto& cfg = server_.config();

    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) return false;
    if (gnutls_priority_set_direct(session_, priority, nullptr) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_.credentials()) != 0) {
        return false;
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.alpn.data())),
                        static_cast<unsigned>(cfg.alpn.size())};
    gnutls_alpn_set_protocols(session_, &alpn, 1,
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

    ngtcp2_cid scid{};
    scid.datalen = cid_length;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return false;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client's control stream.
    params.initial_max_streams_bidi = 4;
    params.initial_max_stream_data_bidi_remote = 64 * 1024;
    params.initial_max_streams_uni = 0;
    params.initial_max_data = 1024 * 1024;
    // Longer than any client's, so that the client's own timeout is the one that counts.
    params.max_idle_timeout = 120 * NGTCP2_SECONDS;
    params.stateless_reset_token_present = 1;
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
                   sizeof(params.stateless_reset_token)) != 0) {
        return false;
    }

    const ngtcp2_path path{addr_of(local_), addr_of(remote_), nullptr};
    const ngtcp2_callbacks callbacks = server_callbacks();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                               &params, nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    cids_.push_back(cid_key(scid.data, scid.datalen));
    cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    return true;
}

bool Conn::feed(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (over_) return false;
    const ngtcp2_path path{addr_of(local_), addr_of(from), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
    if (rv == 0) return true;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
        finish();
        return false;
    }
    ngtcp2_ccerr cc;
    if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert2(conn_), nullptr, 0);
    } else {
        ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf_.data(),
                                                      txbuf_.size(), &cc, now_ns());
    if (n > 0) server_.send(txbuf_.data(), static_cast<std::size_t>(n), remote_);
    finish();
    return false;
}

void Conn::after_input() {
    if (over_) return;
    pump();
    flush();
}

int Conn::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    if (control_ == -1) control_ = id;
    if (id != control_) return 0;
    control_in_.append(reinterpret_cast<const char*>(data), len);
    std::size_t nl;
    while ((nl = control_in_.find('\n')) != std::string::npos) {
        const std::string line = control_in_.substr(0, nl);
        control_in_.erase(0, nl + 1);
        handle_line(line);
    }
    return 0;
}

void Conn::handle_line(const std::string& line) {
    const auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("action") || !msg["action"].is_string()) return;
    const std::string action = msg["action"];
    const auto& cfg = server_.config();
    if (action == "auth") {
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
    if (!authed_ || !msg.contains("symbol") || !msg["symbol"].is_string()) return;
    if (action == "subscribe" && !feed_) {
        feed_.emplace(msg["symbol"].get<std::string>(), false, cfg.feed);
        pacer_.emplace(cfg.feed.rate);
        pacer_->restart(std::chrono::steady_clock::now());
        for (auto& record : feed_->initial()) enqueue_record(std::move(record), true);
    } else if (action == "subscribe_luld" && feed_ && !feed_->luld()) {
        enqueue_record(feed_->subscribe_luld(), true);
    }
}

void Conn::reply(const std::string& line) {
    auto& s = out_[control_];
    s.end += line.size();
    s.chunks.push_back(line);
}

void Conn::enqueue_record(std::string payload, bool initial) {
    const auto& cfg = server_.config();
    const bool as_stream = cfg.delivery == QuicDelivery::streams ||
                           (cfg.delivery == QuicDelivery::mixed && initial) ||
                           payload.size() > max_datagram_payload;
    if (!as_stream) {
        if (feed_->roll_drop_datagram()) return;
        datagrams_.push_back(std::move(payload));
        return;
    }
    std::uint32_t announced = static_cast<std::uint32_t>(payload.size());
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

void Conn::pump() {
    if (over_ || !feed_) return;
    if (feed_->close_due()) {
        // Everything already produced goes out (and is acknowledged) first.
        const bool streams_done = std::all_of(
            out_.begin(), out_.end(), [&](const auto& entry) { return entry.first == control_; });
        if (datagrams_.empty() && pending_streams_.empty() && streams_done) {
            close_app(0, "close after N records");
        }
        return;
    }
    if (feed_->stalled()) return;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t due = pacer_->unpaced() ? max_pending_datagrams : pacer_->take_due(now);
    while (due-- > 0 && room() && !feed_->close_due() && !feed_->stalled()) {
        enqueue_record(feed_->next(), false);
    }
    if (pump_armed_) return;
    // Paced feeds come back when the next record is due, unpaced ones once packets have gone.
    const auto next =
        pacer_->unpaced() ? now + std::chrono::milliseconds(1) : pacer_->next_due(now);
    pump_armed_ = true;
    pump_timer_.expires_at(next);
    pump_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->pump_armed_ = false;
        if (ec || self->over_) return;
        self->pump();
        self->flush();
    });
}

void Conn::flush() {
    if (over_) return;
    // Open streams for waiting records while the client gives credit.
    while (!pending_streams_.empty()) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
        auto& s = out_[id];
        s.end = pending_streams_.front().size();
        s.chunks.push_back(std::move(pending_streams_.front()));
        s.fin = true;
        pending_streams_.pop_front();
    }

    const ngtcp2_tstamp ts = now_ns();
    const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size2(conn_);
    const std::size_t burst =
        std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_payload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (auto& [id, s] : out_) s.blocked = false;
    std::size_t packets = 0;

    for (;;) {
        OutStream* stream = nullptr;
        std::int64_t stream_id = -1;
        for (auto& [id, s] : out_) {
            if (s.blocked || (s.sent == s.end && (!s.fin || s.fin_sent))) continue;
            stream = &s;
            stream_id = id;
            break;
        }
        ngtcp2_ssize n = 0;
        if (stream || datagrams_.empty()) {
            std::array<ngtcp2_vec, 8> vec{};
            std::size_t vcnt = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (stream) {
                std::uint64_t off = stream->base;
                for (const auto& chunk : stream->chunks) {
                    const std::uint64_t chunk_end = off + chunk.size();
                    if (chunk_end > stream->sent && vcnt < vec.size()) {
                        const auto skip =
                            static_cast<std::size_t>(stream->sent > off ? stream->sent - off : 0);
                        vec[vcnt].base =
                            reinterpret_cast<uint8_t*>(const_cast<char*>(chunk.data())) + skip;
                        vec[vcnt].len = chunk.size() - skip;
                        ++vcnt;
                    }
                    off = chunk_end;
                }
                if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize accepted = -1;
            n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txbuf_.data(), max_payload,
                                          &accepted, flags, stream_id, vec.data(), vcnt, ts);
            if (stream && accepted >= 0) {
                stream->sent += static_cast<std::uint64_t>(accepted);
                if (stream->fin && stream->sent == stream->end) stream->fin_sent = true;
            }
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    stream->blocked = true;
                    continue;
                }
                if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    out_.erase(stream_id);
                    continue;
                }
                close_app(1, "internal error");
                return;
            }
        } else {
            ngtcp2_vec vec{reinterpret_cast<uint8_t*>(datagrams_.front().data()),
                           datagrams_.front().size()};
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, txbuf_.data(), max_payload,
                                            &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1,
                                            ts);
            if (accepted) datagrams_.pop_front();
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                    // Too large for the client, or datagrams refused: the record is lost.
                    if (!accepted && !datagrams_.empty()) datagrams_.pop_front();
                    continue;
                }
                close_app(1, "internal error");
                return;
            }
        }
        if (n == 0) break;
        server_.send(txbuf_.data(), static_cast<std::size_t>(n), remote_);
        if (++packets >= burst) break;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    update_timer();
}

void Conn::update_timer() {
    if (over_) return;
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry2(conn_);
    const auto when = at == std::numeric_limits<ngtcp2_tstamp>::max()
                          ? asio::steady_timer::time_point::max()
                          : asio::steady_timer::time_point(
                                std::chrono::duration_cast<asio::steady_timer::duration>(
                                    std::chrono::nanoseconds(at)));
    expiry_.expires_at(when);
    expiry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->over_) return;
        const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ns());
        if (rv != 0) {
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

void Conn::close_app(std::uint64_t code, std::string_view reason) {
    if (over_) return;
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                       reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf_.data(),
                                                      txbuf_.size(), &cc, now_ns());
    if (n > 0) server_.send(txbuf_.data(), static_cast<std::size_t>(n), remote_);
    finish();
}

void Conn::finish() {
    if (over_) return;
    over_ = true;
    expiry_.cancel();
    pump_timer_.cancel();
    server_.defer_remove(shared_from_this());
}

void Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = out_.find(id);
    if (it == out_.end()) return;
    auto& s = it->second;
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= offset + len) {
        s.base += s.chunks.front().size();
        s.chunks.pop_front();
    }
}

void Conn::on_stop_sending(std::int64_t id) {
    // The client does not want the rest (an oversized record): reset the stream.
    ngtcp2_conn_shutdown_stream_write(conn_, 0, id, 0);
    out_.erase(id);
}

int Conn::on_new_cid(ngtcp2_cid* cid, ngtcp2_stateless_reset_token* token, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token->data, sizeof(token->data)) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = len;
    cids_.push_back(cid_key(cid->data, len));
    server_.associate(cids_.back(), shared_from_this());
    return 0;
}

void Conn::on_remove_cid(const ngtcp2_cid* cid) {
    const auto key = cid_key(cid->data, cid->datalen);
    std::erase(cids_, key);
    server_.dissociate(key);
}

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
    local_ = socket_.local_endpoint();
    if (config_.on_listening) config_.on_listening(local_.port());
    receive();
}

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
        auto conn = it->second;
        if (conn->feed(rxbuf_.data(), n, sender_)) conn->after_input();
        return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, rxbuf_.data(), n) != 0) return;
    auto conn = std::make_shared<Conn>(*this, strand_);
    if (!conn->init(hd, local_, sender_)) return;
    for (const auto& k : conn->cids()) conns_[k] = conn;
    if (conn->feed(rxbuf_.data(), n, sender_)) conn->after_input();
}

}  // namespace

void start_quic_server(boost::asio::io_context& io, const QuicServerConfig& config) {
    auto server = std::make_shared<Server>(io, config);
    server->start();
}

}  // namespace market_sim
