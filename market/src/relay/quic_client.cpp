#include "tessel/relay/quic_client.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quic/connection.hpp"
#include "relay/quic_lines.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/seq_tracker.hpp"
#include "tessel/core/unless_shutdown.hpp"
#include "tessel/relay/quic_url.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/stream_record.hpp"

namespace tessel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view alpn = "orvane-l2";
// How one connection ended: nullopt is a clean end, otherwise the error text.
using Outcome = std::optional<std::string>;

using relay::json_string;

// The one record of a relay stream: a 4-byte big-endian length, then that many bytes. Empty
// when the stream is dropped.
asio::awaitable<std::optional<std::string>> read_stream_record(quic::Connection& conn,
                                                               std::int64_t stream,
                                                               spdlog::logger& log) {
    auto prefix = co_await conn.read_exact(stream, kStreamRecordPrefix);
    if (!prefix) co_return std::nullopt;
    const std::uint32_t length = stream_record_length(*prefix).value_or(0);
    if (length > kMaxStreamRecord) {
        log.warn("QUIC reliable stream payload too large: {} bytes", length);
        co_return std::nullopt;
    }
    auto payload = co_await conn.read_exact(stream, length);
    if (!payload) co_return std::nullopt;
    co_return std::move(*payload);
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
    spdlog::logger& log;
};

// Every wait of a connection goes through unless_shutdown or races the signal itself: a relay
// that stalls the control stream or one stream record while its datagrams keep the idle timer
// alive must not keep a connection alive after a disconnect.

// A stop ends the connection cleanly, with application code 0 and the reason "shutdown".
Outcome close_for_shutdown(quic::Connection& conn) {
    conn.close(0, "shutdown");
    return std::nullopt;
}

asio::awaitable<Outcome> receive(Session& s, quic::Connection& conn) {
    SeqTracker seq;
    const auto deliver = [&](L2Envelope env) -> asio::awaitable<HandOff> {
        if (auto gap = seq.observe(env.seq)) {
            s.log.warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", gap->missed,
                       gap->last, gap->got);
        }
        co_return co_await hand_off(std::move(env.record), s.senders);
    };

    for (;;) {
        // The fixed order when several are ready: the signal, a datagram, a stream.
        const auto stop = [&] {
            s.log.info("L2 QUIC: shutdown signal for {}", s.symbol);
            close_for_shutdown(conn);
        };
        if (s.shutdown.raised()) {
            stop();
            co_return std::nullopt;
        }
        if (auto datagram = conn.take_datagram()) {
            if (s.options.raw_payload_sink) {
                s.options.raw_payload_sink(*datagram, PayloadDelivery::quic_datagram);
            }
            auto env = decode_relay_record(std::string_view(*datagram));
            if (!env) {
                s.log.debug("Failed to decode QUIC datagram: {}", env.error());
                continue;
            }
            if (co_await deliver(std::move(*env)) == HandOff::receiver_gone) co_return std::nullopt;
            continue;
        }
        if (auto stream = conn.take_uni_stream()) {
            auto read =
                co_await unless_shutdown(s.shutdown, read_stream_record(conn, *stream, s.log));
            conn.release_stream(*stream);
            if (!read) {
                stop();
                co_return std::nullopt;
            }
            auto& payload = *read;
            if (!payload) continue;
            if (s.options.raw_payload_sink) {
                s.options.raw_payload_sink(*payload, PayloadDelivery::quic_stream);
            }
            auto env = decode_relay_record(std::string_view(*payload));
            if (!env) {
                s.log.debug("Failed to decode QUIC stream payload: {}", env.error());
                continue;
            }
            if (co_await deliver(std::move(*env)) == HandOff::receiver_gone) co_return std::nullopt;
            continue;
        }
        if (const auto& why = conn.ended()) {
            // Datagram reading is looked at before stream accepting, so a lost connection
            // always surfaces here.
            s.log.error("QUIC datagram read error: {}", *why);
            co_return fmt::format("QUIC datagram read error: {}", *why);
        }
        co_await (s.shutdown.changed() || conn.wait_incoming());
    }
}

asio::awaitable<Outcome> one_connection(Session& s) {
    auto target = parse_quic_url(s.url);
    if (!target) co_return target.error();
    // The local endpoint is the IPv4 wildcard address, as it always has been.
    if (!target->address.is_v4()) {
        co_return fmt::format("invalid remote address: {}", target->endpoint_text());
    }

    const auto ex = co_await asio::this_coro::executor;
    auto started = quic::Connection::start(
        ex, asio::ip::udp::endpoint(target->address, target->port),
        quic::ConnectionConfig{std::string(alpn), target->server_name, s.options.extra_ca_file,
                               s.options.idle_timeout});
    if (!started) co_return started.error();
    quic::Connection conn = std::move(*started);

    if (s.shutdown.raised()) co_return std::nullopt;
    auto handshake = co_await (s.shutdown.changed() || conn.handshake());
    if (handshake.index() == 0) co_return std::nullopt;
    if (auto& done = std::get<1>(handshake); !done) co_return done.error();
    s.log.info("L2 QUIC: connected to {}", target->endpoint_text());

    auto control = conn.open_bidi_stream();
    if (!control) co_return control.error();
    // A stop during the control exchange ends the connection cleanly, as during the handshake.
    const auto write = [&](std::string line) -> asio::awaitable<std::optional<quic::Done>> {
        co_return co_await unless_shutdown(s.shutdown, conn.write_all(*control, std::move(line)));
    };
    auto reply = co_await relay::authenticate(conn, *control, s.api_key.value_or(""), s.shutdown);
    if (!reply) co_return close_for_shutdown(conn);
    if (!*reply) co_return reply->error();
    if ((*reply)->find("\"ok\"") == std::string::npos) {
        co_return fmt::format("QUIC auth failed: {}", **reply);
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
        if (!*written) co_return written->error();
    }
    s.log.info("L2 QUIC: authenticated and subscribed to {}{}", s.symbol,
               s.luld ? " (with LULD)" : "");

    co_return co_await receive(s, conn);
}

}  // namespace

asio::awaitable<void> QuicRelayClient::main_loop(QuicRelayClient& self) {
    auto log = log::get(log::quic_client);
    Session s{self.symbol_,   self.url_,     self.api_key_, self.luld_,
              self.shutdown_, self.senders_, self.options_, *log};
    const auto ex = co_await asio::this_coro::executor;

    for (;;) {
        if (s.shutdown.raised()) {
            log->info("L2 QUIC task: shutdown before connect for {}", s.symbol);
            co_return;
        }
        const Outcome outcome = co_await one_connection(s);
        if (!outcome) {
            log->info("L2 QUIC: clean disconnect for {}", s.symbol);
        } else {
            log->warn("L2 QUIC connection error for {}: {}", s.symbol, *outcome);
        }
        if (s.shutdown.raised()) co_return;

        log->info("L2 QUIC disconnected for {}, reconnecting in 3s...", s.symbol);
        asio::steady_timer pause(ex, s.options.reconnect_delay);
        auto waited = co_await (s.shutdown.changed() || pause.async_wait(asio::use_awaitable));
        if (waited.index() == 0) co_return;
    }
}

}  // namespace tessel
