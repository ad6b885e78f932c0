/*
 * Serves each accepted connection in a coroutine of its own: it checks the upgrade request and its
 * key, then runs a reader and a writer side by side until one of them ends. The reader turns
 * subscribe messages into a feed or a replay cursor, queues the answers in the outbox and wakes
 * the writer. Once the WebSocket is accepted, the writer alone sends messages, so queued text and
 * records never overlap on the stream. The two loops share the connection without a lock or a
 * strand, so the io_context must be run by one thread. The configuration is shared by all
 * connections and read-only once the listeners start.
 */
#include "ws_server.hpp"

#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tessel/relay/feed_end.hpp"

namespace market_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a lost connection is an
// ordinary return in the loops below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto setup_timeout = std::chrono::seconds(10);

// One instance per server, kept alive by the shared_ptr that each coroutine and completion handler
// holds. `tls` stays null unless a wss port is configured.
struct Shared {
    WsServerConfig config;
    std::shared_ptr<ssl::context> tls;

    template <class... Args>
    void note(fmt::format_string<Args...> format, Args&&... args) const {
        if (config.verbose) {
            fmt::print(stderr, "market-sim ws: {}\n",
                       fmt::format(format, std::forward<Args>(args)...));
        }
    }
};

// The value of one query parameter of a request target, undecoded (clients append the key as
// it is stored).
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
    // For "/feed?a=1&api_key=k" the loop first sees "a=1", cuts it off at the '&', then matches
    // "api_key" and returns "k". The first match wins. The result is a view into `target`, so the
    // request must outlive it.
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto param = rest.substr(0, amp);
        const auto eq = param.find('=');
        if (param.substr(0, eq) == name) {
            // A name without '=' is present with an empty value, which the caller can tell from
            // nullopt, a name that is absent.
            return eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return std::nullopt;
}

struct Outgoing {
    bool text = false;
    std::string data;
};

template <class Stream>
struct Connection {
    // Members are initialised in declaration order: `shared` must stay ahead of `pacer` and
    // `pause`, which read the configuration through it (the parameter `s` is moved from by then),
    // and `ws` ahead of `timer`, which takes its executor.
    Connection(Stream&& stream, std::shared_ptr<const Shared> s)
        : ws(std::move(stream)),
          shared(std::move(s)),
          pacer(shared->config.feed.rate),
          pause(shared->config.feed),
          timer(ws.get_executor()) {}

    websocket::stream<Stream> ws;
    std::shared_ptr<const Shared> shared;
    std::string peer;
    // Filled by the reader, emptied by the writer, front first.
    std::deque<Outgoing> outbox;
    // Empty until a subscribe arrives. The configuration decides which of `feed` and `replay` gets
    // used; one connection never holds both.
    std::optional<Feed> feed;
    std::optional<ReplayCursor> replay;
    std::string luld_symbol;  // a subscribe_luld that came before its subscribe
    Pacer pacer;
    Pause pause;               // once per connection, whatever the subscriptions
    asio::steady_timer timer;  // the writer's wait; cancelled to wake it
};

template <class Stream>
awaitable<void> read_loop(Connection<Stream>& c) {
    beast::flat_buffer buffer;
    for (;;) {
        // Returning on an error is what ends the connection: serve() then cancels the writer.
        auto [ec, n] = co_await c.ws.async_read(buffer, use_tuple);
        if (ec) {
            c.shared->note("{} gone: {}", c.peer, ec.message());
            co_return;
        }
        if (c.ws.got_text()) {
            const std::string text = beast::buffers_to_string(buffer.data());
            // With exceptions off, bad JSON gives a discarded value, which is not an object;
            // action and symbol are then empty and the message ends up in the unknown branch.
            const auto msg = nlohmann::json::parse(text, nullptr, false);
            const auto action = msg.is_object() ? msg.value("action", "") : std::string{};
            const auto symbol = msg.is_object() ? msg.value("symbol", "") : std::string{};
            if (action == "subscribe" && c.shared->config.replay) {
                // A repeated subscribe replaces the cursor, so the recording starts over. The
                // second argument is true when a subscribe_luld for the same symbol came first.
                c.replay.emplace(c.shared->config.replay, c.luld_symbol == symbol);
                nlohmann::json status = {
                    {"type", "Status"}, {"status", "subscribed"}, {"symbol", symbol}};
                c.outbox.push_back({true, status.dump()});
                c.replay->start(Pacer::Clock::now());
                c.shared->note("{} subscribed to {}, replaying", c.peer, symbol);
            } else if (action == "subscribe_luld" && c.replay) {
                if (auto band = c.replay->subscribe_luld(Pacer::Clock::now())) {
                    c.outbox.push_back({false, std::move(band->payload)});
                }
                c.shared->note("{} subscribed to the LULD band of {}", c.peer, symbol);
            } else if (action == "subscribe") {
                c.feed.emplace(symbol, c.luld_symbol == symbol, c.shared->config.feed);
                nlohmann::json status = {
                    {"type", "Status"}, {"status", "subscribed"}, {"symbol", symbol}};
                c.outbox.push_back({true, status.dump()});
                // These go through the outbox, behind the Status message and outside the pacer's
                // rate.
                for (auto& record : c.feed->initial())
                    c.outbox.push_back({false, std::move(record)});
                c.pacer.restart(Pacer::Clock::now());
                c.shared->note("{} subscribed to {}", c.peer, symbol);
            } else if (action == "subscribe_luld") {
                // The band is sent at once only when this symbol's feed is running without it. In
                // every other case, also before any subscribe, the symbol is kept for a later
                // subscribe to compare with.
                if (c.feed && c.feed->symbol() == symbol && !c.feed->luld()) {
                    c.outbox.push_back({false, c.feed->subscribe_luld()});
                } else {
                    c.luld_symbol = symbol;
                }
                c.shared->note("{} subscribed to the LULD band of {}", c.peer, symbol);
            } else if (action == "pong") {
                c.shared->note("{} answered a Ping", c.peer);
            } else {
                c.shared->note("{} sent an unknown message: {}", c.peer, text);
            }
            // Ends the writer's wait early. If the writer is busy sending instead, this does
            // nothing, and the writer finds the outbox filled when it next checks it.
            c.timer.cancel();
        }
        // async_read appends to the buffer, so without this the next message would be parsed glued
        // to this one.
        buffer.consume(buffer.size());
    }
}

// Writes the replayed records due by `now`, a batch at a time so pings and queued text still
// get their turn; false when the connection is gone.
template <class Stream>
awaitable<bool> write_replayed(Connection<Stream>& c, Pacer::Clock::time_point now) {
    // The outbox loop sets text or binary for each message, so the mode left from there may be
    // text.
    c.ws.binary(true);
    for (int k = 0; k < 256 && c.outbox.empty(); ++k) {
        if (!c.replay->take_due(now)) break;
        // A copy: a new subscription replaces the cursor while the write is under way.
        const std::string payload(c.replay->payload());
        auto [ec, n] = co_await c.ws.async_write(asio::buffer(payload), use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

// Each pass goes in a fixed order: queued messages, the feed's end, a due ping, due records, then
// a sleep until the earliest next event. Whatever suspends to send leads back to the outbox check
// before the sleep, so a wake-up from the reader that came during a send is not lost.
template <class Stream>
awaitable<void> write_loop(Connection<Stream>& c) {
    using Clock = Pacer::Clock;
    const auto ping_every = c.shared->config.ping_interval;
    // With pings off the time is never reached, and the std::min calls below need no special case.
    auto next_ping = ping_every.count() > 0 ? Clock::now() + ping_every : Clock::time_point::max();
    std::optional<Clock::time_point> replay_end;  // when a replay that has sent all closes
    for (;;) {
        while (!c.outbox.empty()) {
            // Moved out first: the bytes must stay put until the write completes, while the reader
            // may be adding to the queue.
            auto msg = std::move(c.outbox.front());
            c.outbox.pop_front();
            c.ws.text(msg.text);
            auto [ec, n] = co_await c.ws.async_write(asio::buffer(msg.data), use_tuple);
            if (ec) co_return;
        }
        // Checked after the outbox is empty, so queued answers still go out ahead of the close.
        if (c.feed && c.feed->close_due()) {
            c.shared->note("{}: closing after {} records", c.peer, c.feed->produced());
            (void)co_await c.ws.async_close(websocket::close_code::normal, use_tuple);
            co_return;
        }
        auto now = Clock::now();
        if (now >= next_ping) {
            c.outbox.push_back({true, R"({"type":"Ping"})"});
            // Counted from now, not from the missed time: with a 20 s interval, a ping due at 20 s
            // but noticed at 27 s is followed by one at 47 s, not by a burst.
            next_ping = now + ping_every;
            continue;
        }
        // Every path through this block returns or continues, so the code below it serves the
        // synthetic feed only.
        if (c.replay) {
            if (!co_await write_replayed(c, now)) co_return;
            if (!c.outbox.empty()) continue;
            const auto due = c.replay->next_due();
            if (due) replay_end.reset();  // a new subscription starts the replay over
            // Set once, when the last record has gone out; later passes, such as those for pings,
            // must not push the end back.
            if (!due && !replay_end) {
                replay_end = Clock::now() + kReplayEndLinger;
                c.shared->note("{}: replay ended after {} records", c.peer, c.replay->served());
            }
            if (replay_end && Clock::now() >= *replay_end) {
                // TCP delivers every record before the close frame; the feed-ended code tells
                // the client not to connect again for more. A slow reader answers the close
                // only once it has read them all, so the close waits longer than the accept
                // would: dropping the connection earlier would throw away what it has not read.
                c.ws.set_option(websocket::stream_base::timeout{
                    std::chrono::seconds(60), websocket::stream_base::none(), false});
                (void)co_await c.ws.async_close(
                    websocket::close_reason(
                        static_cast<websocket::close_code>(tessel::kWsFeedEndedCode),
                        "Replay ended"),
                    use_tuple);
                co_return;
            }
            // More is due already, so go round without sleeping. With 1000 records due at once and
            // nothing queued, the batches are 256, 256, 256 and 232.
            if (due && *due <= Clock::now()) continue;
            // Without a due record `replay_end` is set, by the block above, so it can be
            // dereferenced here.
            c.timer.expires_at(std::min(next_ping, due ? *due : *replay_end));
            (void)co_await c.timer.async_wait(use_tuple);
            continue;
        }
        // Without a feed, or with a stalled one, only pings and queued messages are sent.
        const bool streaming = c.feed && !c.feed->stalled();
        // When set, the time until which records are held back; it becomes the wake-up time below.
        std::optional<Clock::time_point> paused;
        if (streaming) paused = c.feed->frozen(now, c.pacer);
        if (streaming && !paused) paused = c.pause.hold(c.feed->produced(), now, c.pacer);
        if (streaming && !paused) {
            const auto due = c.pacer.take_due(now);
            // Every send goes through the WebSocket stream, which also answers the client's
            // pings and close on its own: writing around it would interleave with those.
            c.ws.binary(true);
            for (std::uint64_t k = 0; k < due && c.outbox.empty(); ++k) {
                // Checked before each record, since the one just sent may have been the feed's
                // last.
                if (c.feed->close_due() || c.feed->stalled()) break;
                if ((paused = c.pause.hold(c.feed->produced(), Clock::now(), c.pacer))) break;
                // The payload is owned here, because a subscribe handled during the write replaces
                // the feed. That also fills the outbox, which ends this loop.
                const std::string payload = c.feed->next();
                auto [ec, n] = co_await c.ws.async_write(asio::buffer(payload), use_tuple);
                if (ec) co_return;
            }
            // The writes took time and let the reader run, so look at everything again before
            // sleeping.
            if (due > 0 && !paused) continue;
        }
        // With pings off and nothing streaming this is the far end of the clock, and only a cancel
        // wakes the writer.
        auto wake_at = next_ping;
        if (streaming) wake_at = std::min(wake_at, paused ? *paused : c.pacer.next_due(now));
        c.timer.expires_at(wake_at);
        (void)co_await c.timer.async_wait(use_tuple);  // cancelled: the reader queued something
    }
}

// Answers in plain HTTP, before any WebSocket exists, and ends the sending side.
template <class Stream>
awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& req,
                       http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, use_tuple);
    // A plain socket is only half closed, so the reply can still be read; TLS ends with its own
    // closing exchange.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        (void)co_await stream.async_shutdown(use_tuple);
    }
}

template <class Stream>
awaitable<void> serve(Stream stream, std::shared_ptr<const Shared> shared, std::string peer) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // One deadline covers reading the request and any refusal. Over TLS the handshake had its own
    // before this.
    beast::get_lowest_layer(stream).expires_after(setup_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) co_return;
    if (!websocket::is_upgrade(req)) {
        co_await refuse(stream, req, http::status::bad_request, "WebSocket upgrade expected\n");
        co_return;
    }
    const auto key = query_param(req.target(), "api_key");
    // Compared as sent, without percent-decoding: a configured "a+b" matches api_key=a+b but not
    // api_key=a%2Bb.
    if (!key || *key != shared->config.api_key) {
        shared->note("{} refused: {} API key", peer, key ? "wrong" : "no");
        co_await refuse(stream, req, http::status::unauthorized, "invalid API key\n");
        co_return;
    }
    // The WebSocket stream has its own timeouts. Left running, this deadline would cut a healthy
    // connection after ten seconds.
    beast::get_lowest_layer(stream).expires_never();

    Connection<Stream> c(std::move(stream), shared);
    c.peer = std::move(peer);
    // Five seconds for the opening and closing handshakes, and no idle limit, so a client that
    // only listens is not dropped.
    c.ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                    websocket::stream_base::none(), false});
    auto [aec] = co_await c.ws.async_accept(req, use_tuple);
    if (aec) co_return;
    shared->note("{} connected", c.peer);
    // When either loop returns, the other is cancelled, and both have finished before this
    // resumes. `c` lives in this frame, so their references to it stay valid.
    co_await (read_loop(c) || write_loop(c));
}

// Completion handler of the spawned coroutines. A null pointer means a normal end; a standard
// exception stops here, so one failed connection does not break out of io.run() and take the
// others down.
void report(const Shared& shared, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        shared.note("connection failed: {}", ex.what());
    }
}

awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Shared> shared,
                            bool tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // Only an aborted accept ends the loop; after any other error it goes on to the next
        // client.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        beast::error_code ignored;
        // Sends small records at once instead of letting TCP gather them, which would distort the
        // feed's pacing.
        socket.set_option(tcp::no_delay(true), ignored);
        // A client that has already gone gives a default endpoint here rather than an exception
        // that would end the accept loop.
        const auto ep = socket.remote_endpoint(ignored);
        std::string peer =
            fmt::format("{}{}:{}", tls ? "wss " : "ws ", ep.address().to_string(), ep.port());
        const auto ex = acceptor.get_executor();
        auto done = [shared](std::exception_ptr e) { report(*shared, e); };
        if (!tls) {
            asio::co_spawn(ex, serve(beast::tcp_stream(std::move(socket)), shared, std::move(peer)),
                           done);
            continue;
        }
        // The handshake runs in the connection's own coroutine, so a slow client does not hold up
        // the next accept. The lambda takes parameters and captures nothing: parameters are kept
        // in the coroutine's frame, while captures would vanish with the temporary lambda at the
        // end of this statement.
        asio::co_spawn(
            ex,
            [](beast::ssl_stream<beast::tcp_stream> stream, std::shared_ptr<const Shared> s,
               std::string who) -> awaitable<void> {
                beast::get_lowest_layer(stream).expires_after(setup_timeout);
                auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
                if (hec) {
                    s->note("{} TLS handshake failed: {}", who, hec.message());
                    co_return;
                }
                co_await serve(std::move(stream), std::move(s), std::move(who));
            }(beast::ssl_stream<beast::tcp_stream>(std::move(socket), *shared->tls), shared,
                                std::move(peer)),
            done);
    }
}

// Each step throws on failure, which reaches the caller of start_ws_server. The address must be a
// numeric IP, as no name is looked up. The reuse option has to precede the bind; it allows a
// restart while old connections on the port are still timing out.
tcp::acceptor bind(asio::io_context& io, const std::string& address, std::uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address(address), port);
    tcp::acceptor acceptor(io);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    return acceptor;
}

}  // namespace

WsListening start_ws_server(asio::io_context& io, const WsServerConfig& config) {
    auto shared = std::make_shared<Shared>();
    // A copy, so the caller's object need not outlive this call.
    shared->config = config;
    if (config.wss_port) {
        shared->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(shared->tls->native_handle(), TLS1_2_VERSION);
        // Loaded before either port is bound, so a bad certificate or key file throws with nothing
        // listening.
        shared->tls->use_certificate_chain_file(config.cert_file);
        shared->tls->use_private_key_file(config.key_file, ssl::context::pem);
    }
    WsListening ports;
    auto done = [shared](std::exception_ptr e) { report(*shared, e); };
    if (config.ws_port) {
        auto acceptor = bind(io, config.bind_address, *config.ws_port);
        // Asked of the socket, since a configured 0 lets the system choose, and before the
        // acceptor is moved into its loop.
        ports.ws_port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(std::move(acceptor), shared, false), done);
    }
    if (config.wss_port) {
        auto acceptor = bind(io, config.bind_address, *config.wss_port);
        ports.wss_port = acceptor.local_endpoint().port();
        asio::co_spawn(io, accept_loop(std::move(acceptor), shared, true), done);
    }
    return ports;
}

}  // namespace market_sim
