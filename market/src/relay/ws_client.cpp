#include "tessel/relay/ws_client.hpp"

#include <array>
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
#include "tessel/relay/feed_end.hpp"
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

using Clock = std::chrono::steady_clock;

// How long our close message may wait for the relay's answering close before the socket is
// simply dropped; the close is a courtesy whose result nobody looks at.
constexpr auto close_grace = std::chrono::seconds(2);
// After the relay's close the client answers and waits this long for the relay to end TCP, as
// the relay should; past it the client ends TCP itself. A relay that keeps TCP open after its
// close would otherwise hold the next attempt back by the whole handshake bound.
constexpr auto close_fin_grace = std::chrono::seconds(1);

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
    // A "://" past the path cannot end a scheme, and the text before it may hold the key.
    if (url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
        return Error{"relay URL has no scheme"};
    }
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

// The relay's address as the user reads it: "HOST:PORT", an IPv6 host in brackets.
std::string address_text(const WsUrl& url) {
    if (url.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", url.host, url.port);
    return fmt::format("{}:{}", url.host, url.port);
}

// Why an attempt or a connection ended: `log` for the log line as it has always read, `user`
// for FeedHealth in the user's words. Neither ever holds the URL's query.
struct Failure {
    std::string log;
    std::string user;
    bool refused = false;  // the relay said no: trying again alone will not mend it
};

Failure plain_failure(std::string text) {
    auto user = text;
    return Failure{std::move(text), std::move(user)};
}

// Relays that check the key after the upgrade say so in their close or in an error message
// before it, in words rather than a code of their own.
bool speaks_of_key(std::string_view text) {
    std::string lower(text);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find("key") != std::string::npos || lower.find("auth") != std::string::npos;
}

// A close that refuses the key: the private-use mirrors of HTTP 401 and 403 that relays use
// for it, or a policy violation that names the key.
bool refuses_key(const websocket::close_reason& why) {
    switch (why.code) {
        case 4001:
        case 4003:
        case 4401:
        case 4403:
            return true;
        case websocket::close_code::policy_error:
            return speaks_of_key(std::string_view(why.reason.data(), why.reason.size()));
        default:
            return false;
    }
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

// The words the QUIC client uses for the same faults, short enough for the toolbar; OpenSSL's
// own text for the rest.
std::string_view certificate_problem(long verify) {
    switch (verify) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return "issuer unknown";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "not yet valid";
        default:
            return X509_verify_cert_error_string(verify);
    }
}

Failure tls_failure(const beast::error_code& ec, SSL* tls) {
    const long verify = SSL_get_verify_result(tls);
    if (verify != X509_V_OK) {
        const std::string_view reason = X509_verify_cert_error_string(verify);
        return Failure{fmt::format("{} ({})", ec.message(), reason),
                       link_error::certificate_not_trusted(certificate_problem(verify)), true};
    }
    return Failure{ec.message(), fmt::format("TLS handshake failed: {}", ec.message())};
}

Failure connect_failure(const beast::error_code& ec, const WsUrl& url) {
    if (ec == asio::error::connection_refused) {
        return Failure{ec.message(), link_error::nothing_listening(address_text(url))};
    }
    return Failure{ec.message(),
                   fmt::format("cannot connect to {}: {}", address_text(url), ec.message())};
}

Failure upgrade_failure(const beast::error_code& ec, const websocket::response_type& response) {
    if (ec != websocket::error::upgrade_declined) {
        return Failure{ec.message(), fmt::format("WebSocket handshake failed: {}", ec.message())};
    }
    auto log = fmt::format("{} (HTTP {} {})", ec.message(), response.result_int(),
                           std::string_view(response.reason()));
    const auto status = response.result();
    if (status == beast::http::status::unauthorized || status == beast::http::status::forbidden) {
        return Failure{std::move(log), std::string(link_error::key_refused), true};
    }
    return Failure{std::move(log),
                   fmt::format("the relay turned the connection down (HTTP {} {})",
                               response.result_int(), std::string_view(response.reason()))};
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
    Session(const asio::any_io_executor& ex, std::shared_ptr<FeedHealth> h) requires(!is_tls<Ws>)
        : health(std::move(h)),
          resolver(ex),
          ws(ex),
          wake(ex),
          bound(ex),
          close_bound(ex),
          ping_timer(ex) {}
    Session(const asio::any_io_executor& ex, std::shared_ptr<FeedHealth> h,
            std::shared_ptr<ssl::context> ctx) requires(is_tls<Ws>)
        : health(std::move(h)),
          tls_ctx(std::move(ctx)),
          resolver(ex),
          ws(ex, *tls_ctx),
          wake(ex),
          bound(ex),
          close_bound(ex),
          ping_timer(ex) {}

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
                // A watch stopped by the session's end is no raise.
                if (w.raised()) self->wake.notify();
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

    // Sends a ping each time `period` passes and wakes the task, so that holes whose grace has
    // run out are counted also while no record comes. Beast lets one ping be under way beside
    // a message write and queues its frame behind that write's, so a ping never interleaves
    // with the task's own messages; only a second ping must wait for the first.
    void ping_every(std::chrono::milliseconds period) {
        ping_timer.expires_after(period);
        ping_timer.async_wait([self = this->shared_from_this(), period](beast::error_code ec) {
            if (ec || self->dropped) return;
            self->send_ping();
            self->wake.notify();
            self->ping_every(period);
        });
    }

    void send_ping() {
        if (ping_writing || close_received) return;
        ping_writing = true;
        ++ping_number;
        const auto payload = std::to_string(ping_number);
        websocket::ping_data data;
        data.assign(payload.data(), payload.size());
        sent_pings[ping_number % sent_pings.size()] = SentPing{ping_number, Clock::now()};
        ws.async_ping(data, [self = this->shared_from_this()](beast::error_code) {
            self->ping_writing = false;
        });
    }

    // A pong carries back the number of the ping it answers; a relay may also send pongs of its
    // own accord, and a slow pong may come after the next ping has gone out.
    void on_pong(beast::string_view payload) {
        std::uint64_t number = 0;
        const auto [p, ec] =
            std::from_chars(payload.data(), payload.data() + payload.size(), number);
        if (ec != std::errc{} || p != payload.data() + payload.size() || number == 0) return;
        auto& sent = sent_pings[number % sent_pings.size()];
        if (sent.number != number) return;
        sent.number = 0;
        health->round_trip(Clock::now() - sent.at);
    }

    // The relay has sent its close. The read completes only once the closing handshake is over,
    // and Beast bounds that handshake only for a close of our own: a relay that keeps TCP open
    // and never answers would hold the read for good. Past the bound the socket is dropped,
    // which ends the read.
    void on_close_received(std::chrono::milliseconds limit) {
        if (close_received) return;
        close_received = true;
        closed_at = Clock::now();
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
        ping_timer.cancel();
        stop_watching.emit(asio::cancellation_type::terminal);
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    std::string_view data() const {
        return {static_cast<const char*>(buffer.data().data()), buffer.size()};
    }

    std::shared_ptr<FeedHealth> health;
    std::shared_ptr<ssl::context> tls_ctx;  // outlives the stream that uses it
    asio::ip::tcp::resolver resolver;
    Ws ws;
    beast::flat_buffer buffer;
    detail::Wakeup wake;
    asio::steady_timer bound;
    asio::steady_timer close_bound;
    asio::steady_timer ping_timer;
    asio::cancellation_signal stop_watching;
    bool connect_done = false;
    std::optional<Failure> connect_failure;
    std::optional<beast::error_code> read_result;
    bool waiting = false;  // the task sleeps on `wake` until something happens
    bool dropped = false;
    bool close_received = false;  // the relay sent its close: the connection has ended
    Clock::time_point closed_at;  // when the relay's close arrived
    bool key_rejected = false;    // the relay said in a message that it does not take the key
    bool ping_writing = false;
    std::uint64_t ping_number = 0;  // of the latest ping
    struct SentPing {
        std::uint64_t number = 0;  // zero once answered
        Clock::time_point at;
    };
    std::array<SentPing, 8> sent_pings{};  // the latest pings, by number
};

template <class Ws>
struct DropOnExit {
    std::shared_ptr<Session<Ws>> session;
    ~DropOnExit() { session->drop(); }
};

// Resolve, TCP connect, TLS handshake and WebSocket upgrade; nothing means connected.
template <class Ws>
awaitable<std::optional<Failure>> open(std::shared_ptr<Session<Ws>> s, WsUrl url,
                                       std::chrono::milliseconds handshake_timeout) {
    auto [rec, endpoints] = co_await s->resolver.async_resolve(url.host, url.port, use_tuple);
    if (rec) co_return Failure{rec.message(), link_error::host_not_found(url.host)};
    auto& tcp = beast::get_lowest_layer(s->ws);
    auto [cec, endpoint] = co_await tcp.async_connect(endpoints, use_tuple);
    if (cec) co_return connect_failure(cec, url);
    beast::error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if constexpr (is_tls<Ws>) {
        SSL* tls = s->ws.next_layer().native_handle();
        if (auto err = expect_peer_name(tls, url.host); !err.empty()) {
            co_return plain_failure(std::move(err));
        }
        auto [hec] =
            co_await s->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) co_return tls_failure(hec, tls);
    }
    // The relay's own pings are answered by the stream itself; our pings measure the round trip
    // and keep no connection alive by a timeout.
    s->ws.set_option(
        websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
    // A read that received the relay's close completes only after the closing handshake, and
    // with the transport's error if the relay drops TCP meanwhile: remember the close itself.
    const auto fin_wait = std::min<std::chrono::milliseconds>(close_fin_grace, handshake_timeout);
    s->ws.control_callback(
        [session = s.get(), fin_wait](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) session->on_close_received(fin_wait);
            if (kind == websocket::frame_type::pong) session->on_pong(payload);
        });
    websocket::response_type response;
    auto [wec] = co_await s->ws.async_handshake(response, url.host_header, url.target, use_tuple);
    if (wec) co_return upgrade_failure(wec, response);
    co_return std::nullopt;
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
        stop,       // the task ends
        reconnect,  // log the disconnect, pause, then try again
        retry,      // already logged: pause, then try again
    };
    struct Next {
        Outcome outcome = Outcome::stop;
        Failure failure;  // why, when another attempt follows
    };

    explicit WsClientRun(WsRelayClient& client, std::shared_ptr<FeedHealth> h)
        : c(client), health(std::move(h)) {}

    WsRelayClient& c;
    std::shared_ptr<FeedHealth> health;
    std::shared_ptr<spdlog::logger> log = tessel::log::get(tessel::log::ws_client);
    SeqTracker seq;
    GapCounter gaps;
    std::uint32_t attempt_number = 0;
    // When the last connection ended, if earlier than the task learnt of it (the relay's close
    // arrives before TCP ends): the pause counts from then.
    std::optional<Clock::time_point> ended_at;

    awaitable<void> run() {
        for (;;) {
            if (c.shutdown_.raised()) {
                log->info("L2 WS task: shutdown before connect for {}", c.symbol_);
                co_return;
            }
            ++attempt_number;
            health->connecting(attempt_number);
            if (attempt_number > 1 && !co_await clear_book()) co_return;
            ended_at.reset();
            const Next next = co_await attempt();
            if (next.outcome == Outcome::stop) co_return;
            if (next.outcome == Outcome::reconnect) {
                log->info("L2 WS disconnected for {}, reconnecting in 5s...", c.symbol_);
            }
            health->retrying(attempt_number + 1, next.failure.user, next.failure.refused);
            const bool waited = co_await pause();
            if (!waited) co_return;
        }
    }

    // The rows of the lost connection go before any of the new one's can arrive; false when
    // the task ends instead.
    awaitable<bool> clear_book() {
        DepthEvent clear;
        clear.operation = DepthOperation::Clear;
        // Named awaitables, no temporaries in the co_await expression: with the event built in
        // place there, GCC 12 freed its string twice.
        auto sent = c.senders_.depth.send(std::move(clear));
        auto stop = c.shutdown_.changed();
        const auto which = co_await (std::move(stop) || std::move(sent));
        if (which.index() == 0) {
            log->info("L2 WS task: shutdown before connect for {}", c.symbol_);
            co_return false;
        }
        if (!std::get<1>(which)) {
            log->debug("Receiver dropped, not reconnecting");
            co_return false;
        }
        co_return true;
    }

    // The pause between attempts; false when the signal changed (or closed) meanwhile.
    awaitable<bool> pause() {
        if (c.shutdown_.raised()) co_return false;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (ended_at) {
            timer.expires_at(*ended_at + c.options_.reconnect_delay);
        } else {
            timer.expires_after(c.options_.reconnect_delay);
        }
        const auto which = co_await (c.shutdown_.changed() || timer.async_wait(use_tuple));
        co_return which.index() == 1;
    }

    awaitable<Next> attempt() {
        auto url = parse_ws_url(c.relay_url_);
        if (!url) {
            // The URL stays as it is: no later attempt could use it either.
            log->warn("L2 WS connect failed ({}): {}", redact_api_key(c.relay_url_), url.error());
            health->stopped(url.error());
            co_return Next{};
        }
        const auto ex = co_await asio::this_coro::executor;
        if (url->tls) {
            auto ctx = make_tls_context(c.options_.extra_ca_file);
            if (!ctx) co_return connect_failed(plain_failure(ctx.error()));
            co_return co_await connection(
                std::make_shared<Session<TlsWs>>(ex, health, std::move(*ctx)), *url);
        }
        co_return co_await connection(std::make_shared<Session<PlainWs>>(ex, health), *url);
    }

    Next connect_failed(Failure failure) {
        log->warn("L2 WS connect failed ({}): {}", redact_api_key(c.relay_url_), failure.log);
        return Next{Outcome::reconnect, std::move(failure)};
    }

    template <class Ws>
    awaitable<Next> connection(std::shared_ptr<Session<Ws>> s, WsUrl url) {
        DropOnExit<Ws> release{s};

        asio::co_spawn(s->ws.get_executor(), open(s, std::move(url), c.options_.handshake_timeout),
                       [s](std::exception_ptr e, std::optional<Failure> failure) {
                           s->connect_done = true;
                           s->connect_failure =
                               e ? plain_failure("connect aborted") : std::move(failure);
                           s->wake.notify();
                       });
        for (;;) {
            // The signal is looked at first when it and the connect are both ready.
            if (c.shutdown_.raised()) {
                log->info("L2 WS task: shutdown during connect for {}", c.symbol_);
                co_return Next{};
            }
            if (s->connect_done) break;
            co_await (c.shutdown_.changed() || detail::wait_wakeup(s->wake));
        }
        if (s->connect_failure) co_return connect_failed(std::move(*s->connect_failure));

        const auto sub_ec = co_await send_text(s->ws, control_message("subscribe", c.symbol_));
        if (sub_ec) {
            log->warn("L2 WS subscribe send failed: {}", sub_ec.message());
            co_return Next{Outcome::retry,
                           plain_failure(fmt::format("subscribe failed: {}", sub_ec.message()))};
        }
        if (c.luld_) {
            const auto luld_ec =
                co_await send_text(s->ws, control_message("subscribe_luld", c.symbol_));
            if (luld_ec) log->warn("L2 WS LULD subscribe send failed: {}", luld_ec.message());
        }
        log->info("L2 WS connected, subscribed to {}{}", c.symbol_, c.luld_ ? " (with LULD)" : "");
        seq.reset();
        gaps.reset();
        co_return co_await receive(*s);
    }

    // How a connection that was up ended, from the relay's close when it sent one.
    template <class Ws>
    Next connection_ended(Session<Ws>& s, const beast::error_code& ec) {
        const bool closed = ec == websocket::error::closed || s.close_received;
        const websocket::close_reason why =
            closed ? s.ws.reason() : websocket::close_reason(websocket::close_code::none);
        if (s.key_rejected || (closed && refuses_key(why))) {
            return Next{Outcome::reconnect,
                        Failure{{}, std::string(link_error::key_refused), true}};
        }
        if (!closed) {
            return Next{Outcome::reconnect,
                        plain_failure(fmt::format("connection lost: {}", ec.message()))};
        }
        if (why.reason.empty()) {
            return Next{Outcome::reconnect, plain_failure("the relay closed the connection")};
        }
        return Next{
            Outcome::reconnect,
            plain_failure(fmt::format("the relay closed the connection: {}",
                                      std::string_view(why.reason.data(), why.reason.size())))};
    }

    template <class Ws>
    awaitable<Next> receive(Session<Ws>& s) {
        // The wait for a message is bounded, but a silent connection is kept: when the bound
        // passes the task just waits again, and the pending read goes on untouched. Nothing is
        // cancelled per message: the read, the signal, the bound and the pings all just wake
        // the task.
        s.watch_signal(c.shutdown_);
        s.bound_waits(c.options_.receive_bound);
        if (c.options_.ping_interval.count() > 0) s.ping_every(c.options_.ping_interval);
        s.start_read();
        for (;;) {
            // The signal is handled first, also when a message has arrived at the same time.
            if (c.shutdown_.raised()) {
                log->info("L2 WS task: shutdown signal for {}, closing", c.symbol_);
                // After the relay's close the closing handshake is already under way.
                if (!s.close_received) co_await send_close(s.ws);
                co_return Next{};
            }
            if (s.read_result) {
                const auto ec = *s.read_result;
                // The relay's close ends the connection normally, whatever its transport does
                // after it (drops TCP at once, or keeps it open until the closing handshake
                // times out).
                if (ec == websocket::error::closed || s.close_received) {
                    const auto why = s.ws.reason();
                    if (why.code == kWsFeedEndedCode) {
                        const std::string reason(why.reason.data(), why.reason.size());
                        log->info("L2 WS feed ended for {}: {}", c.symbol_, reason);
                        health->stopped(reason.empty() ? "the relay ended the feed" : reason);
                        co_return Next{};
                    }
                    if (s.close_received) ended_at = s.closed_at;
                    co_return connection_ended(s, ec);
                }
                if (ec) {
                    log->error("L2 WS error: {}", ec.message());
                    co_return connection_ended(s, ec);
                }
                if (s.ws.got_text()) {
                    std::string text(s.data());
                    s.buffer.clear();
                    co_await on_text(s, text);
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
                        co_return Next{};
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
            // Woken without a message (a ping, the bound): holes may have stayed open too long.
            if (!s.read_result) health->add_gaps(gaps.expire(FeedHealth::coarse_now()));
        }
    }

    template <class Ws>
    awaitable<void> on_text(Session<Ws>& s, const std::string& text) {
        const auto msg = nlohmann::json::parse(text, nullptr, false);
        if (msg.is_discarded()) co_return;
        if (msg.is_object()) {
            const auto type = msg.find("type");
            if (type != msg.end() && type->is_string()) {
                if (*type == "Ping") {
                    (void)co_await send_text(s.ws, R"({"action":"pong"})");
                    co_return;
                }
                if (*type == "Status") {
                    log->debug("L2 WS status message: {}", text);
                    co_return;
                }
                // A relay that checks the key after the upgrade may say so before it closes.
                if ((*type == "error" || *type == "Error") && speaks_of_key(text)) {
                    s.key_rejected = true;
                }
            }
        }
        log->debug("L2 WS unknown text message: {}", text);
    }

    // False when a depth, trade or volume receiver is gone.
    awaitable<bool> on_binary(Result<L2Envelope> decoded) {
        if (!decoded) {
            log->debug("Failed to decode msgpack L2 message: {}", decoded.error());
            health->decode_failure();
            co_return true;
        }
        const auto now = FeedHealth::coarse_now();
        if (const auto gap = seq.observe(decoded->seq)) {
            log->warn("L2 seq gap: {} messages missed (last={}, got={})", gap->missed, gap->last,
                      gap->got);
        }
        health->add_gaps(gaps.observe(decoded->seq, now));
        const auto outcome = co_await hand_off(std::move(decoded->record), c.senders_);
        if (outcome != HandOff::delivered) co_return false;
        health->record(now);
        co_return true;
    }
};

awaitable<void> WsRelayClient::run_owned(WsRelayClient self) {
    auto health = self.options_.health;
    if (!health) health = std::make_shared<FeedHealth>(co_await asio::this_coro::executor);
    WsClientRun task(self, std::move(health));
    co_await task.run();
}

}  // namespace tessel
