#include "tessel/broker/tws_source.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/broker/ibkr.hpp"
#include "tessel/core/logging.hpp"

namespace tessel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The gateway's code for a contract it does not know, whichever request it answers.
constexpr std::int32_t kNoSecurityDefinition = 200;

std::string delay_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

std::string unknown_symbol_text(std::string_view symbol, std::string_view gateway_words) {
    while (!gateway_words.empty() && gateway_words.back() == '.') gateway_words.remove_suffix(1);
    return fmt::format("unknown symbol {}: {}", symbol, gateway_words);
}

bool all_receivers_gone(const MarketEventSenders& s) {
    return !s.depth.receiver_alive() && !s.trade.receiver_alive() && !s.volume.receiver_alive() &&
           !s.contract_info.receiver_alive() && !s.depth_status.receiver_alive();
}

// One gateway connection and its tasks. The senders are the connection's own copies of the
// source's: they go with the connection, the source's own stay, so no channel ends here.
struct Connection {
    Connection(tws::Client c, const std::string& sym, std::int32_t r, const MarketEventSenders& s,
               FeedHealth& h, ShutdownWatch sd, std::chrono::milliseconds rtt)
        : client(std::move(c)),
          symbol(sym),
          rows(r),
          senders(s),
          health(h),
          shutdown(std::move(sd)),
          round_trip_interval(rtt),
          release(client.executor()) {}

    tws::Client client;
    const std::string& symbol;
    std::int32_t rows;
    MarketEventSenders senders;
    FeedHealth& health;
    ShutdownWatch shutdown;
    std::chrono::milliseconds round_trip_interval;
    // Raised once the connection is to end: every task lets go at its next wait.
    ShutdownSignal release;
    // Why the source must stop for good, once a task has found that out.
    std::optional<std::string> stop_why;
    bool receivers_gone = false;

    void stop(std::string why) {
        if (!stop_why) stop_why = std::move(why);
        release.raise();
    }
    void receiver_gone() {
        if (!all_receivers_gone(senders)) return;
        receivers_gone = true;
        release.raise();
    }
    // What the source learns from the end of a subscription; true when it was refused for an
    // unknown symbol.
    bool settle(const ForwardEnd& end) {
        if (end.cause == ForwardEnd::Cause::receiver_gone) receiver_gone();
        if (end.cause == ForwardEnd::Cause::refused && end.code == kNoSecurityDefinition) {
            stop(unknown_symbol_text(symbol, end.message));
            return true;
        }
        return false;
    }
};

asio::awaitable<void> depth_task(Connection& c) {
    std::optional<ShutdownWatch> release = c.release.watch();
    auto tx = c.senders.depth;
    const auto end = co_await forward_depth(c.client, c.symbol, c.rows, tx, release, &c.health);
    if (c.settle(end) || end.cause != ForwardEnd::Cause::refused || end.code == 0) co_return;
    // No market-data subscription and the like: the book says why it stays empty, and the
    // connection goes on for the trades and the volume.
    DepthStatusEvent status{fmt::format("IBKR error {}: {}", end.code, end.message)};
    auto status_tx = c.senders.depth_status;
    auto sent = status_tx.send(std::move(status));
    auto released = release->wait_raised();
    const auto which = co_await (std::move(sent) || std::move(released));
    if (which.index() == 0 && !std::get<0>(which)) c.receiver_gone();
}

asio::awaitable<void> trade_task(Connection& c) {
    std::optional<ShutdownWatch> release = c.release.watch();
    auto tx = c.senders.trade;
    const auto end = co_await forward_trades(c.client, c.symbol, tx, release, &c.health);
    c.settle(end);
}

asio::awaitable<void> volume_task(Connection& c) {
    std::optional<ShutdownWatch> release = c.release.watch();
    auto tx = c.senders.volume;
    const auto end = co_await forward_rt_volume(c.client, c.symbol, tx, release, &c.health);
    c.settle(end);
}

asio::awaitable<void> lookup_task(Connection& c) {
    auto release = c.release.watch();
    auto lookup = look_up_contract_info(c.client, c.symbol);
    auto released = release.wait_raised();
    auto got = co_await (std::move(lookup) || std::move(released));
    if (got.index() != 0) co_return;
    auto& info = std::get<0>(got);
    if (!info) {
        if (info.gateway_code() == kNoSecurityDefinition) {
            c.stop(unknown_symbol_text(c.symbol, info.gateway_message()));
        }
        co_return;
    }
    if (!info.value()) co_return;
    auto tx = c.senders.contract_info;
    auto sent = tx.send(std::move(*info.value()));
    auto released_again = release.wait_raised();
    const auto which = co_await (std::move(sent) || std::move(released_again));
    if (which.index() == 0 && !std::get<0>(which)) c.receiver_gone();
}

asio::awaitable<void> round_trip_task(Connection& c) {
    co_await measure_round_trips(c.client, c.health, c.round_trip_interval, c.release.watch());
}

// Ends the connection when the gateway does, when the source is told to stop, or when a task
// has raised the release.
asio::awaitable<void> supervise(Connection& c) {
    auto release = c.release.watch();
    auto closed = c.client.closed();
    auto stop = c.shutdown.wait_raised();
    auto released = release.wait_raised();
    co_await (std::move(closed) || std::move(stop) || std::move(released));
    c.release.raise();
}

struct ConnectionEnd {
    enum class Kind { lost, stop, shutdown, receivers_gone };
    Kind kind = Kind::lost;
    std::string why;      // for the link report
    std::string log_why;  // for the log line
};

// Runs every task of one connection to its end; the client is let go of on return.
asio::awaitable<ConnectionEnd> serve(tws::Client client, const std::string& symbol,
                                     const Args& args, const MarketEventSenders& senders,
                                     FeedHealth& health, const ShutdownWatch& shutdown,
                                     const TwsSourceOptions& options) {
    Connection c(std::move(client), symbol, args.ibkr_rows, senders, health, shutdown,
                 options.session.round_trip_interval);
    co_await (supervise(c) && depth_task(c) && trade_task(c) && volume_task(c) && lookup_task(c) &&
              round_trip_task(c));
    if (c.stop_why) co_return ConnectionEnd{ConnectionEnd::Kind::stop, *c.stop_why, *c.stop_why};
    if (c.shutdown.raised()) co_return ConnectionEnd{ConnectionEnd::Kind::shutdown, {}, {}};
    if (c.receivers_gone) co_return ConnectionEnd{ConnectionEnd::Kind::receivers_gone, {}, {}};
    const auto lost = c.client.lost().value_or("closed");
    if (c.client.upstream_lost()) co_return ConnectionEnd{ConnectionEnd::Kind::lost, lost, lost};
    co_return ConnectionEnd{ConnectionEnd::Kind::lost, gateway_lost_text(lost), lost};
}

// The rows of the lost connection go before any of the new one's can arrive; false when the
// source ends instead.
asio::awaitable<bool> clear_book(Sender<DepthEvent>& depth, ShutdownWatch& shutdown) {
    DepthEvent clear;
    clear.operation = DepthOperation::Clear;
    auto sent = depth.send(std::move(clear));
    auto stop = shutdown.wait_raised();
    const auto which = co_await (std::move(sent) || std::move(stop));
    co_return which.index() == 0 && std::get<0>(which);
}

// False when the shutdown came first.
asio::awaitable<bool> pause(std::chrono::milliseconds delay, ShutdownWatch& shutdown) {
    if (shutdown.raised()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto waited = timer.async_wait(asio::use_awaitable);
    auto stop = shutdown.wait_raised();
    const auto which = co_await (std::move(waited) || std::move(stop));
    co_return which.index() == 0;
}

}  // namespace

asio::awaitable<void> run_tws_source(Args args, std::string symbol, ShutdownWatch shutdown,
                                     MarketEventSenders senders, std::shared_ptr<FeedHealth> health,
                                     TwsSourceOptions options) {
    auto log = log::get(log::ibkr);
    if (!health) health = std::make_shared<FeedHealth>(co_await asio::this_coro::executor);
    senders.luld.reset();
    const auto delay = delay_text(options.reconnect_delay);
    for (std::uint32_t attempt = 1;; ++attempt) {
        if (shutdown.raised() || all_receivers_gone(senders)) co_return;
        health->connecting(attempt);
        if (attempt > 1 && !co_await clear_book(senders.depth, shutdown)) co_return;
        tws::ConnectOptions connect_options;
        connect_options.handshake_limit = options.session.handshake_limit;
        connect_options.shutdown = shutdown;
        connect_options.drop_on_connectivity_loss = true;
        auto client = co_await connect_tws(args, std::move(connect_options));
        if (shutdown.raised()) co_return;
        if (!client) {
            log->warn("IBKR connect failed for {}: {}, retrying in {}...", symbol, client.error(),
                      delay);
            health->retrying(attempt + 1, client.error(), client.turned_down());
        } else {
            const auto end = co_await serve(std::move(client.value()), symbol, args, senders,
                                            *health, shutdown, options);
            switch (end.kind) {
                case ConnectionEnd::Kind::shutdown:
                    co_return;
                case ConnectionEnd::Kind::receivers_gone:
                    log->debug("Every receiver of {} is gone, not reconnecting", symbol);
                    co_return;
                case ConnectionEnd::Kind::stop:
                    log->error("IBKR source for {} stopped: {}", symbol, end.why);
                    health->stopped(end.why);
                    co_return;
                case ConnectionEnd::Kind::lost:
                    log->info("IBKR connection lost for {}: {}, reconnecting in {}...", symbol,
                              end.log_why, delay);
                    health->retrying(attempt + 1, end.why);
                    break;
            }
        }
        if (!co_await pause(options.reconnect_delay, shutdown)) co_return;
    }
}

}  // namespace tessel
