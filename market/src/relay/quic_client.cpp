#include "tessel/relay/quic_client.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quic/connection.hpp"
#include "relay/quic_lines.hpp"
#include "relay/utf8.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/seq_tracker.hpp"
#include "tessel/core/unless_shutdown.hpp"
#include "tessel/relay/feed_end.hpp"
#include "tessel/relay/quic_url.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/stream_record.hpp"

namespace tessel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view alpn = "orvane-l2";

using relay::json_string;

struct StreamRead {
    std::optional<std::string> payload;  // none: the stream is dropped
    bool too_large = false;              // dropped for announcing more than a record may hold
};

// The one record of a relay stream: a 4-byte big-endian length, then that many bytes.
asio::awaitable<StreamRead> read_stream_record(quic::Connection& conn, std::int64_t stream,
                                               spdlog::logger& log) {
    auto prefix = co_await conn.read_exact(stream, kStreamRecordPrefix);
    if (!prefix) co_return StreamRead{};
    const std::uint32_t length = stream_record_length(*prefix).value_or(0);
    if (length > kMaxStreamRecord) {
        log.warn("QUIC reliable stream payload too large: {} bytes", length);
        co_return StreamRead{std::nullopt, true};
    }
    auto payload = co_await conn.read_exact(stream, length);
    if (!payload) co_return StreamRead{};
    co_return StreamRead{std::move(*payload), false};
}

}  // namespace

QuicRelayClient::QuicRelayClient(std::string symbol, std::string quic_url,
                                 std::optional<std::string> api_key, bool luld,
                                 ShutdownWatch shutdown, MarketEventSenders senders,
                                 QuicClientOptions options)
    : symbol_(std::move(symbol)),
      url_(std::move(quic_url)),
      api_key_(std::move(api_key)),
      luld_(luld),
      shutdown_(std::move(shutdown)),
      senders_(std::move(senders)),
      options_(std::move(options)) {}

asio::awaitable<void> QuicRelayClient::run() && {
    return run_owned(std::move(*this));
}

asio::awaitable<void> QuicRelayClient::run_owned(QuicRelayClient self) {
    // ngtcp2 is not thread-safe: the whole task, its connections included, runs on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, main_loop(self), asio::use_awaitable);
}

namespace {

struct Session {
    const std::string& symbol;
    const std::string& url;
    const std::optional<std::string>& api_key;
    bool luld;
    ShutdownWatch& shutdown;
    MarketEventSenders& senders;
    const QuicClientOptions& options;
    FeedHealth& health;
    spdlog::logger& log;
};

// How one connection ended.
struct Outcome {
    enum class Kind : std::uint8_t {
        clean,       // a stop, or the receiver is gone: nothing to tell the user
        failed,      // another attempt follows after the pause
        feed_ended,  // the relay has nothing more to send: the task ends
        unusable,    // the URL can never work: the task ends
    };
    Kind kind = Kind::clean;
    std::string log;   // the technical text of the log line
    std::string user;  // the error in the user's words; feed_ended: the relay's reason
    bool refused = false;
};

Outcome clean() {
    return {};
}
Outcome failed(std::string log, std::string user, bool refused = false) {
    return {Outcome::Kind::failed, std::move(log), std::move(user), refused};
}
Outcome failed(std::string text) {
    std::string user = text;
    return failed(std::move(text), std::move(user));
}

// A reason the relay sent, fit to be shown: text that is not UTF-8 keeps its ASCII only.
std::string shown_reason(std::string_view bytes) {
    if (detail::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    for (const char c : bytes) {
        if (c >= 0x20 && c < 0x7f) out += c;
    }
    return out;
}

// "relay.example:4433", "[::1]:4433": the URL's host and port, as the user wrote them.
std::string host_port(const QuicTarget& target) {
    if (target.server_name.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", target.server_name, target.port);
    }
    return fmt::format("{}:{}", target.server_name, target.port);
}

// The outcome of a connection that has ended; `log` is what the log line says about it.
Outcome ended_outcome(const quic::Connection& conn, const QuicTarget& target, bool handshake_done,
                      std::string log) {
    const auto& cause = conn.end_cause();
    using Kind = quic::EndCause::Kind;
    switch (cause.kind) {
        case Kind::peer_closed: {
            if (!cause.application) return failed(std::move(log), conn.ended().value_or(""));
            const std::string reason = shown_reason(cause.reason);
            if (cause.code == kQuicFeedEndedCode) {
                return {Outcome::Kind::feed_ended, std::move(log),
                        reason.empty() ? std::string("the relay ended the feed") : reason, false};
            }
            return failed(std::move(log), reason.empty()
                                              ? std::string("closed by the relay")
                                              : fmt::format("closed by the relay: {}", reason));
        }
        case Kind::unreachable:
            return failed(std::move(log), link_error::nothing_listening(host_port(target)));
        case Kind::certificate:
            return failed(std::move(log), link_error::certificate_not_trusted(cause.reason), true);
        case Kind::timed_out:
            return failed(std::move(log),
                          handshake_done ? "connection timed out" : "handshake timed out");
        case Kind::closed_here:
        case Kind::other:
            break;
    }
    return failed(std::move(log), conn.ended().value_or("connection ended"));
}

// Every wait of a connection goes through unless_shutdown or races the signal itself: a relay
// that stalls the control stream or one stream record while its datagrams keep the idle timer
// alive must not keep a connection alive after a disconnect.

// A stop ends the connection cleanly, with application code 0 and the reason "shutdown".
Outcome close_for_shutdown(quic::Connection& conn) {
    conn.close(0, "shutdown");
    return clean();
}

// How often the round trip is handed on, at most.
constexpr auto rtt_interval = std::chrono::seconds(1);
// How often a loop with sequence numbers still missing looks again while no record comes.
constexpr auto gap_look = std::chrono::milliseconds(250);

asio::awaitable<Outcome> receive(Session& s, quic::Connection& conn, const QuicTarget& target) {
    using Clock = std::chrono::steady_clock;
    SeqTracker seq;
    GapCounter gaps;
    Clock::time_point rtt_at = Clock::now();
    const auto update_rtt = [&](Clock::time_point now) {
        if (now - rtt_at < rtt_interval) return;
        rtt_at = now;
        if (auto rtt = conn.smoothed_rtt()) s.health.round_trip(*rtt);
    };
    // One coarse clock reading per record serves the gap counter, the record count and the
    // round trip: their grain is a second, and the precise clock costs more than the counting.
    const auto deliver = [&](L2Envelope env) -> asio::awaitable<HandOff> {
        const auto now = FeedHealth::coarse_now();
        if (auto gap = seq.observe(env.seq)) {
            s.log.warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", gap->missed,
                       gap->last, gap->got);
        }
        s.health.add_gaps(gaps.observe(env.seq, now));
        update_rtt(now);
        const auto handed = co_await hand_off(std::move(env.record), s.senders);
        if (handed == HandOff::delivered) s.health.record(now);
        co_return handed;
    };
    asio::steady_timer look(co_await asio::this_coro::executor);

    for (;;) {
        // The fixed order when several are ready: the signal, a datagram, a stream.
        const auto stop = [&] {
            s.log.info("L2 QUIC: shutdown signal for {}", s.symbol);
            close_for_shutdown(conn);
        };
        if (s.shutdown.raised()) {
            stop();
            co_return clean();
        }
        if (auto datagram = conn.take_datagram()) {
            if (s.options.raw_payload_sink) {
                s.options.raw_payload_sink(*datagram, PayloadDelivery::quic_datagram);
            }
            auto env = decode_relay_record(std::string_view(*datagram));
            if (!env) {
                s.health.decode_failure();
                s.log.debug("Failed to decode QUIC datagram: {}", env.error());
                continue;
            }
            if (co_await deliver(std::move(*env)) == HandOff::receiver_gone) co_return clean();
            continue;
        }
        if (auto stream = conn.take_uni_stream()) {
            auto read =
                co_await unless_shutdown(s.shutdown, read_stream_record(conn, *stream, s.log));
            conn.release_stream(*stream);
            if (!read) {
                stop();
                co_return clean();
            }
            auto& payload = read->payload;
            if (!payload) {
                // A record too long to take is a record lost, as one that cannot be decoded.
                if (read->too_large) s.health.decode_failure();
                continue;
            }
            if (s.options.raw_payload_sink) {
                s.options.raw_payload_sink(*payload, PayloadDelivery::quic_stream);
            }
            auto env = decode_relay_record(std::string_view(*payload));
            if (!env) {
                s.health.decode_failure();
                s.log.debug("Failed to decode QUIC stream payload: {}", env.error());
                continue;
            }
            if (co_await deliver(std::move(*env)) == HandOff::receiver_gone) co_return clean();
            continue;
        }
        if (const auto& why = conn.ended()) {
            // Datagram reading is looked at before stream accepting, so a lost connection
            // always surfaces here.
            const std::string text = fmt::format("QUIC datagram read error: {}", *why);
            auto outcome = ended_outcome(conn, target, true, text);
            if (outcome.kind != Outcome::Kind::feed_ended) s.log.error("{}", text);
            co_return outcome;
        }
        if (gaps.pending() == 0) {
            co_await (s.shutdown.changed() || conn.wait_incoming());
        } else {
            // Holes whose grace runs out while the relay is quiet are counted all the same.
            look.expires_after(gap_look);
            co_await (s.shutdown.changed() || conn.wait_incoming() ||
                      look.async_wait(asio::as_tuple(asio::use_awaitable)));
            const auto now = Clock::now();
            s.health.add_gaps(gaps.expire(now));
            update_rtt(now);
        }
    }
}

asio::awaitable<Outcome> one_connection(Session& s) {
    auto read = read_quic_url(s.url);
    if (auto* error = std::get_if<QuicUrlError>(&read)) {
        switch (error->kind) {
            case QuicUrlError::Kind::host_not_found:
                co_return failed(std::move(error->text), link_error::host_not_found(error->host));
            case QuicUrlError::Kind::no_port:
                co_return Outcome{Outcome::Kind::unusable, std::move(error->text),
                                  std::string(link_error::no_port), false};
            case QuicUrlError::Kind::malformed:
                break;
        }
        std::string user = error->text;
        co_return Outcome{Outcome::Kind::unusable, std::move(error->text), std::move(user), false};
    }
    const QuicTarget target = std::get<QuicTarget>(std::move(read));
    // The local endpoint is the IPv4 wildcard address, as it always has been.
    if (!target.address.is_v4()) {
        auto text = fmt::format("invalid remote address: {}", target.endpoint_text());
        // An address written in the URL stays what it is; a name may resolve otherwise later.
        const bool literal = target.server_name == target.address.to_string();
        std::string user = text;
        co_return Outcome{literal ? Outcome::Kind::unusable : Outcome::Kind::failed,
                          std::move(text), std::move(user), false};
    }

    const auto ex = co_await asio::this_coro::executor;
    quic::ConnectionConfig config{std::string(alpn), target.server_name, s.options.extra_ca_file,
                                  s.options.idle_timeout};
    config.handshake_timeout = s.options.handshake_timeout;
    config.keep_alive = s.options.keep_alive;
    auto started =
        quic::Connection::start(ex, asio::ip::udp::endpoint(target.address, target.port), config);
    if (!started) co_return failed(started.error());
    quic::Connection conn = std::move(*started);

    if (s.shutdown.raised()) co_return clean();
    auto handshake = co_await (s.shutdown.changed() || conn.handshake());
    if (handshake.index() == 0) co_return clean();
    if (auto& done = std::get<1>(handshake); !done) {
        co_return ended_outcome(conn, target, false, done.error());
    }
    s.log.info("L2 QUIC: connected to {}", target.endpoint_text());
    if (auto rtt = conn.smoothed_rtt()) s.health.round_trip(*rtt);

    // A failure on the control stream is the connection's when the connection has ended.
    const auto control_failed = [&](std::string text) {
        if (conn.ended()) return ended_outcome(conn, target, true, std::move(text));
        return failed(std::move(text));
    };
    auto control = conn.open_bidi_stream();
    if (!control) co_return control_failed(control.error());
    // A stop during the control exchange ends the connection cleanly, as during the handshake.
    const auto write = [&](std::string line) -> asio::awaitable<std::optional<quic::Done>> {
        co_return co_await unless_shutdown(s.shutdown, conn.write_all(*control, std::move(line)));
    };
    auto reply = co_await relay::authenticate(conn, *control, s.api_key.value_or(""), s.shutdown);
    if (!reply) co_return close_for_shutdown(conn);
    if (!*reply) co_return control_failed(reply->error());
    if ((*reply)->find("\"ok\"") == std::string::npos) {
        co_return failed(fmt::format("QUIC auth failed: {}", **reply),
                         std::string(link_error::key_refused), true);
    }

    const std::string symbol = json_string(s.symbol);
    std::vector<std::string> lines{
        fmt::format("{{\"action\":\"subscribe\",\"symbol\":{}}}\n", symbol)};
    if (s.luld) {
        lines.push_back(fmt::format("{{\"action\":\"subscribe_luld\",\"symbol\":{}}}\n", symbol));
    }
    for (auto& line : lines) {
        auto written = co_await write(std::move(line));
        if (!written) co_return close_for_shutdown(conn);
        if (!*written) co_return control_failed(written->error());
    }
    s.log.info("L2 QUIC: authenticated and subscribed to {}{}", s.symbol,
               s.luld ? " (with LULD)" : "");

    co_return co_await receive(s, conn, target);
}

}  // namespace

asio::awaitable<void> QuicRelayClient::main_loop(QuicRelayClient& self) {
    auto log = log::get(log::quic_client);
    const auto ex = co_await asio::this_coro::executor;
    if (!self.options_.health) self.options_.health = std::make_shared<FeedHealth>(ex);
    FeedHealth& health = *self.options_.health;
    Session s{self.symbol_,  self.url_,     self.api_key_, self.luld_, self.shutdown_,
              self.senders_, self.options_, health,        *log};

    for (std::uint32_t attempt = 1;; ++attempt) {
        if (s.shutdown.raised()) {
            log->info("L2 QUIC task: shutdown before connect for {}", s.symbol);
            co_return;
        }
        health.connecting(attempt);
        if (attempt > 1) {
            // In band, so that no row of the lost connection can come after it. Named
            // awaitables: GCC 12 frees temporaries of a co_await expression twice.
            DepthEvent clear;
            clear.operation = DepthOperation::Clear;
            auto send = s.senders.depth.send(std::move(clear));
            auto sent = co_await unless_shutdown(s.shutdown, std::move(send));
            if (!sent) co_return;
            if (!*sent) {
                log->info("L2 QUIC: receiver gone, not reconnecting for {}", s.symbol);
                co_return;
            }
        }
        Outcome outcome = co_await one_connection(s);
        switch (outcome.kind) {
            case Outcome::Kind::clean:
                log->info("L2 QUIC: clean disconnect for {}", s.symbol);
                break;
            case Outcome::Kind::failed:
                log->warn("L2 QUIC connection error for {}: {}", s.symbol, outcome.log);
                break;
            case Outcome::Kind::feed_ended:
                log->info("L2 QUIC: the relay ended the feed for {}: {}", s.symbol, outcome.user);
                health.stopped(std::move(outcome.user));
                co_return;
            case Outcome::Kind::unusable:
                log->warn("L2 QUIC connection error for {}: {}", s.symbol, outcome.log);
                log->info("L2 QUIC: not reconnecting for {}: the URL cannot work", s.symbol);
                health.stopped(std::move(outcome.user));
                co_return;
        }
        if (s.shutdown.raised()) co_return;

        health.retrying(attempt + 1, std::move(outcome.user), outcome.refused);
        log->info("L2 QUIC disconnected for {}, reconnecting in 3s...", s.symbol);
        asio::steady_timer pause(ex, s.options.reconnect_delay);
        auto waited = co_await (s.shutdown.changed() || pause.async_wait(asio::use_awaitable));
        if (waited.index() == 0) co_return;
    }
}

}  // namespace tessel
