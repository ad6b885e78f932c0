#include "tessel/relay/ws_client.hpp"

#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tessel/core/channel.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/seq_tracker.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

namespace tessel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long our close message may wait for the relay's answering close before the socket is
// simply dropped; the close is a courtesy whose result nobody looks at.
constexpr auto close_grace = std::chrono::seconds(2);

struct WsUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets: for the resolver, SNI and verification
    std::string port;
    std::string host_header;  // the authority as written
    std::string target;       // path and query
};

// No error text may quote the URL beyond its authority: the query holds the API key.
Result<WsUrl> parse_ws_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return Error{"relay URL has no scheme"};
    std::string scheme(url.substr(0, sep));
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    WsUrl out;
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return Error{fmt::format("unsupported relay URL scheme '{}'", scheme)};
    }

    const auto rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?");
    const auto authority = rest.substr(0, end);
    const auto path_query = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error{"relay URL has an unclosed '['"};
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error{"relay URL has text after its IPv6 address"};
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error{"relay URL has no host"};
    if (!port.empty()) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) {
            return Error{fmt::format("invalid port '{}' in relay URL", port)};
        }
    }
    out.host = std::string(host);
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.host_header = std::string(authority);
    if (path_query.empty()) {
        out.target = "/";
    } else if (path_query.front() == '?') {
        out.target = "/" + std::string(path_query);
    } else {
        out.target = std::string(path_query);
    }
    return out;
}

std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string control_message(std::string_view action, std::string_view symbol) {
    return fmt::format(R"({{"action":"{}","symbol":{}}})", action, json_string(symbol));
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const ExtraCa& extra_ca_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return Error{fmt::format("cannot use the system trust store: {}", ec.message())};
    if (extra_ca_file) {
        ctx->load_verify_file(extra_ca_file->path(), ec);
        if (ec) {
            return Error{
                fmt::format("cannot load CA file '{}': {}", extra_ca_file->path(), ec.message())};
        }
    }
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// The certificate must name the host of the URL: a DNS name (also sent as SNI) or, for an
// address literal, that IP address.
std::string expect_peer_name(SSL* tls, const std::string& host) {
    beast::error_code ec;
    (void)asio::ip::make_address(host, ec);
    if (ec) {
        if (SSL_set_tlsext_host_name(tls, host.c_str()) != 1 ||
            SSL_set1_host(tls, host.c_str()) != 1) {
            return fmt::format("cannot verify host name '{}'", host);
        }
        SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str()) != 1) {
        return fmt::format("cannot verify address '{}'", host);
    }
    return {};
}

std::string tls_error_text(const beast::error_code& ec, SSL* tls) {
    const long verify = SSL_get_verify_result(tls);
    if (verify != X509_V_OK) {
        return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
    }
    return ec.message();
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
inline constexpr bool is_tls = std::is_same_v<Ws, TlsWs>;

// One connection attempt. Its asynchronous operations complete into this shared state and
// wake the task, so that the task can leave at any moment (shutdown) without cancelling a
// WebSocket read, which would leave the stream unusable, and without outliving a pending
// operation: whatever is still running holds the state until it completes.
template <class Ws>
struct Session : std::enable_shared_from_this<Session<Ws>> {
    explicit Session(const asio::any_io_executor& ex) requires(!is_tls<Ws>)
        : resolver(ex), ws(ex), wake(ex), bound(ex), close_bound(ex) {}
    Session(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> ctx) requires(is_tls<Ws>)
        : tls_ctx(std::move(ctx)),
          resolver(ex),
          ws(ex, *tls_ctx),
          wake(ex),
          bound(ex),
          close_bound(ex) {}

    void start_read() {
        read_result.reset();
        ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->read_result = ec;
            if (self->waiting) self->wake.notify();
        });
    }

    // Wakes the task once the signal is raised or closed (a closed signal stays "changed",
    // so this must not loop on changed()).
    void watch_signal(ShutdownWatch watch) {
        asio::co_spawn(
            ws.get_executor(),
            [](ShutdownWatch w, std::shared_ptr<Session> self) -> awaitable<void> {
                co_await w.wait_raised();
                self->wake.notify();
            }(std::move(watch), this->shared_from_this()),
            asio::bind_cancellation_slot(stop_watching.slot(), asio::detached));
    }

    // Wakes the task each time `period` passes; the task then simply waits again.
    void bound_waits(std::chrono::milliseconds period) {
        bound.expires_after(period);
        bound.async_wait([self = this->shared_from_this(), period](beast::error_code ec) {
            // A wait that had already expired when drop() cancelled it still completes
            // without error; it must not arm the timer again and keep the session alive.
            if (ec || self->dropped) return;
            self->wake.notify();
            self->bound_waits(period);
        });
    }

    // The relay has sent its close. The read completes only once the closing handshake is over,
    // and Beast bounds that handshake only for a close of our own: a relay that keeps TCP open
    // and never answers would hold the read for good. Past the bound the socket is dropped,
    // which ends the read.
    void on_close_received(std::chrono::milliseconds limit) {
        close_received = true;
        close_bound.expires_after(limit);
        close_bound.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->dropped || self->read_result) return;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().close(ignored);
        });
    }

    // Ends whatever is still running on this connection.
    void drop() {
        dropped = true;
        resolver.cancel();
        bound.cancel();
        close_bound.cancel();
        stop_watching.emit(asio::cancellation_type::terminal);
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    std::string_view data() const {
        return {static_cast<const char*>(buffer.data().data()), buffer.size()};
    }

    std::shared_ptr<ssl::context> tls_ctx;  // outlives the stream that uses it
    asio::ip::tcp::resolver resolver;
    Ws ws;
    beast::flat_buffer buffer;
    detail::Wakeup wake;
    asio::steady_timer bound;
    asio::steady_timer close_bound;
    asio::cancellation_signal stop_watching;
    bool connect_done = false;
    std::string connect_error;
    std::optional<beast::error_code> read_result;
    bool waiting = false;  // the task sleeps on `wake` until something happens
    bool dropped = false;
    bool close_received = false;  // the relay sent its close: the connection has ended
};

template <class Ws>
struct DropOnExit {
    std::shared_ptr<Session<Ws>> session;
    ~DropOnExit() { session->drop(); }
};

// Resolve, TCP connect, TLS handshake and WebSocket upgrade; an empty text means connected.
template <class Ws>
awaitable<std::string> open(std::shared_ptr<Session<Ws>> s, WsUrl url,
                            std::chrono::milliseconds handshake_timeout) {
    auto [rec, endpoints] = co_await s->resolver.async_resolve(url.host, url.port, use_tuple);
    if (rec) co_return rec.message();
    auto& tcp = beast::get_lowest_layer(s->ws);
    auto [cec, endpoint] = co_await tcp.async_connect(endpoints, use_tuple);
    if (cec) co_return cec.message();
    beast::error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if constexpr (is_tls<Ws>) {
        SSL* tls = s->ws.next_layer().native_handle();
        if (auto err = expect_peer_name(tls, url.host); !err.empty()) co_return err;
        auto [hec] =
            co_await s->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) co_return tls_error_text(hec, tls);
    }
    // The relay's own pings are answered by the stream itself; nothing is sent to keep a silent
    // connection alive.
    s->ws.set_option(
        websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
    // A read that received the relay's close completes only after the closing handshake, and
    // with the transport's error if the relay drops TCP meanwhile: remember the close itself.
    s->ws.control_callback(
        [session = s.get(), handshake_timeout](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) session->on_close_received(handshake_timeout);
        });
    websocket::response_type response;
    auto [wec] = co_await s->ws.async_handshake(response, url.host_header, url.target, use_tuple);
    if (wec == websocket::error::upgrade_declined) {
        co_return fmt::format("{} (HTTP {} {})", wec.message(), response.result_int(),
                              std::string_view(response.reason()));
    }
    if (wec) co_return wec.message();
    co_return std::string{};
}

template <class Ws>
awaitable<beast::error_code> send_text(Ws& ws, std::string_view text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    co_return ec;
}

// A close message without a status code; its outcome is of no interest.
template <class Ws>
awaitable<void> send_close(Ws& ws) {
    ws.set_option(
        websocket::stream_base::timeout{close_grace, websocket::stream_base::none(), false});
    (void)co_await ws.async_close(websocket::close_reason{}, use_tuple);
}

}  // namespace

std::string relay_url_with_key(std::string_view remote, std::string_view api_key) {
    std::string url(remote);
    url += remote.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    url += api_key;
    return url;
}

std::string redact_api_key(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::size_t at = q + 1;
    while (at <= url.size()) {
        const auto amp = std::min(url.find('&', at), url.size());
        if (url.substr(at, amp - at).starts_with("api_key=")) {
            // Cut the separator before the parameter too ('?' or '&').
            return std::string(url.substr(0, at - 1));
        }
        at = amp + 1;
    }
    return std::string(url);
}

WsRelayClient::WsRelayClient(std::string symbol, std::string relay_url, bool luld,
                             ShutdownWatch shutdown, MarketEventSenders senders,
                             WsClientOptions options)
    : symbol_(std::move(symbol)),
      relay_url_(std::move(relay_url)),
      luld_(luld),
      shutdown_(std::move(shutdown)),
      senders_(std::move(senders)),
      options_(std::move(options)) {}

awaitable<void> WsRelayClient::run() && {
    return run_owned(std::move(*this));
}

struct WsClientRun {
    enum class Outcome {
        stop,           // the task ends
        reconnect,      // log the disconnect, pause, then try again
        retry_at_once,  // already paused: try again now
    };

    explicit WsClientRun(WsRelayClient& client) : c(client) {}

    WsRelayClient& c;
    std::shared_ptr<spdlog::logger> log = tessel::log::get(tessel::log::ws_client);
    SeqTracker seq;

    awaitable<void> run() {
        for (;;) {
            if (c.shutdown_.raised()) {
                log->info("L2 WS task: shutdown before connect for {}", c.symbol_);
                co_return;
            }
            const Outcome outcome = co_await attempt();
            if (outcome == Outcome::stop) co_return;
            if (outcome == Outcome::reconnect) {
                log->info("L2 WS disconnected for {}, reconnecting in 5s...", c.symbol_);
                const bool waited = co_await pause();
                if (!waited) co_return;
            }
        }
    }

    // The pause between attempts; false when the signal changed (or closed) meanwhile.
    awaitable<bool> pause() {
        if (c.shutdown_.raised()) co_return false;
        asio::steady_timer timer(co_await asio::this_coro::executor, c.options_.reconnect_delay);
        const auto which = co_await (c.shutdown_.changed() || timer.async_wait(use_tuple));
        co_return which.index() == 1;
    }

    awaitable<Outcome> attempt() {
        auto url = parse_ws_url(c.relay_url_);
        if (!url) co_return connect_failed(url.error());
        const auto ex = co_await asio::this_coro::executor;
        if (url->tls) {
            auto ctx = make_tls_context(c.options_.extra_ca_file);
            if (!ctx) co_return connect_failed(ctx.error());
            co_return co_await connection(std::make_shared<Session<TlsWs>>(ex, std::move(*ctx)),
                                          *url);
        }
        co_return co_await connection(std::make_shared<Session<PlainWs>>(ex), *url);
    }

    Outcome connect_failed(const std::string& error) {
        log->warn("L2 WS connect failed ({}): {}", redact_api_key(c.relay_url_), error);
        return Outcome::reconnect;
    }

    template <class Ws>
    awaitable<Outcome> connection(std::shared_ptr<Session<Ws>> s, WsUrl url) {
        DropOnExit<Ws> release{s};

        asio::co_spawn(s->ws.get_executor(), open(s, std::move(url), c.options_.handshake_timeout),
                       [s](std::exception_ptr e, std::string error) {
                           s->connect_done = true;
                           s->connect_error = e ? std::string("connect aborted") : std::move(error);
                           s->wake.notify();
                       });
        for (;;) {
            // The signal is looked at first when it and the connect are both ready.
            if (c.shutdown_.raised()) {
                log->info("L2 WS task: shutdown during connect for {}", c.symbol_);
                co_return Outcome::stop;
            }
            if (s->connect_done) break;
            co_await (c.shutdown_.changed() || detail::wait_wakeup(s->wake));
        }
        if (!s->connect_error.empty()) co_return connect_failed(s->connect_error);

        const auto sub_ec = co_await send_text(s->ws, control_message("subscribe", c.symbol_));
        if (sub_ec) {
            log->warn("L2 WS subscribe send failed: {}", sub_ec.message());
            const bool waited = co_await pause();
            co_return waited ? Outcome::retry_at_once : Outcome::stop;
        }
        if (c.luld_) {
            const auto luld_ec =
                co_await send_text(s->ws, control_message("subscribe_luld", c.symbol_));
            if (luld_ec) log->warn("L2 WS LULD subscribe send failed: {}", luld_ec.message());
        }
        log->info("L2 WS connected, subscribed to {}{}", c.symbol_, c.luld_ ? " (with LULD)" : "");
        seq.reset();
        co_return co_await receive(*s);
    }

    template <class Ws>
    awaitable<Outcome> receive(Session<Ws>& s) {
        // The wait for a message is bounded, but a silent connection is kept: when the bound
        // passes the task just waits again, and the pending read goes on untouched. Nothing is
        // cancelled per message: the read, the signal and the bound all just wake the task.
        s.watch_signal(c.shutdown_);
        s.bound_waits(c.options_.receive_bound);
        s.start_read();
        for (;;) {
            // The signal is handled first, also when a message has arrived at the same time.
            if (c.shutdown_.raised()) {
                log->info("L2 WS task: shutdown signal for {}, closing", c.symbol_);
                // After the relay's close the closing handshake is already under way.
                if (!s.close_received) co_await send_close(s.ws);
                co_return Outcome::stop;
            }
            if (s.read_result) {
                const auto ec = *s.read_result;
                // The relay's close ends the connection normally, whatever its transport does
                // after it (drops TCP at once, or keeps it open until the closing handshake
                // times out).
                if (ec == websocket::error::closed || s.close_received) {
                    co_return Outcome::reconnect;
                }
                if (ec) {
                    log->error("L2 WS error: {}", ec.message());
                    co_return Outcome::reconnect;
                }
                if (s.ws.got_text()) {
                    std::string text(s.data());
                    s.buffer.clear();
                    co_await on_text(s.ws, text);
                } else {
                    if (c.options_.raw_payload_sink) {
                        c.options_.raw_payload_sink(s.data(), PayloadDelivery::ws_binary);
                    }
                    auto record = decode_relay_record(s.data());
                    s.buffer.clear();
                    const bool delivered = co_await on_binary(std::move(record));
                    if (!delivered) {
                        log->debug("Receiver dropped, closing WS");
                        co_await send_close(s.ws);
                        co_return Outcome::stop;
                    }
                }
                s.start_read();
                // A message that is already buffered completes at once: give it that turn
                // before going to sleep on the wake-up.
                co_await asio::post(s.ws.get_executor(), asio::use_awaitable);
                continue;
            }
            s.waiting = true;
            co_await detail::wait_wakeup(s.wake);
            s.waiting = false;
        }
    }

    template <class Ws>
    awaitable<void> on_text(Ws& ws, const std::string& text) {
        const auto msg = nlohmann::json::parse(text, nullptr, false);
        if (msg.is_discarded()) co_return;
        if (msg.is_object()) {
            const auto type = msg.find("type");
            if (type != msg.end() && type->is_string()) {
                if (*type == "Ping") {
                    (void)co_await send_text(ws, R"({"action":"pong"})");
                    co_return;
                }
                if (*type == "Status") {
                    log->debug("L2 WS status message: {}", text);
                    co_return;
                }
            }
        }
        log->debug("L2 WS unknown text message: {}", text);
    }

    // False when a depth, trade or volume receiver is gone.
    awaitable<bool> on_binary(Result<L2Envelope> decoded) {
        if (!decoded) {
            log->debug("Failed to decode msgpack L2 message: {}", decoded.error());
            co_return true;
        }
        if (const auto gap = seq.observe(decoded->seq)) {
            log->warn("L2 seq gap: {} messages missed (last={}, got={})", gap->missed, gap->last,
                      gap->got);
        }
        const auto outcome = co_await hand_off(std::move(decoded->record), c.senders_);
        co_return outcome == HandOff::delivered;
    }
};

awaitable<void> WsRelayClient::run_owned(WsRelayClient self) {
    WsClientRun task(self);
    co_await task.run();
}

}  // namespace tessel
