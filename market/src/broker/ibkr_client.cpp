/*
 * Connects to TWS and runs one symbol's session on that connection. connect_tws tries successive
 * client ids until one is accepted; start_tws_session then opens the three market data
 * subscriptions and spawns tasks for the company lookup, the round trip measurement and the
 * release. The tasks work on their own client handles and watch the same shutdown signal, so
 * raising it lets them all finish and give up the connection. If a FeedHealth is given, a shared
 * report ties the tasks to it.
 */
#include "tessel/broker/ibkr_client.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/broker/ibkr.hpp"
#include "tessel/core/logging.hpp"

namespace tessel {

namespace asio = boost::asio;

namespace {

// A lookup that TWS never answers must not keep the connection past the release.
asio::awaitable<void> company_lookup(tws::Client client, std::string symbol,
                                     Sender<ContractInfoEvent> tx, ShutdownWatch release,
                                     std::shared_ptr<TwsLinkReport> report) {
    using namespace asio::experimental::awaitable_operators;
    // Index 0 means the lookup finished before the release; the optional inside is still empty if
    // it failed or found nothing. The client is not moved in, because the report needs it below.
    auto info = co_await (fetch_contract_info(client, std::move(symbol)) || release.wait_raised());
    if (info.index() == 0) {
        if (auto& got = std::get<0>(info)) {
            co_await (tx.send(std::move(*got)) || release.wait_raised());
        }
    }
    // Done on every path, so the report gets the sender even when no company details were sent.
    if (report) report->task_ended(client, std::move(tx));
}

// Holds the report for its whole run, since the measuring loop works on a reference to the
// report's health. The report must not be null; the session spawns this task only when it has one.
asio::awaitable<void> round_trip_task(tws::Client client, std::shared_ptr<TwsLinkReport> report,
                                      std::chrono::milliseconds interval, ShutdownWatch release) {
    co_await measure_round_trips(client, report->health(), interval, std::move(release));
    report->task_ended(client);
}

// Checks the signal again after each change, since a change need not mean it was raised. The
// handle is then moved into a short-lived local so that it is gone before the log line says so.
asio::awaitable<void> release_task(tws::Client client, std::string symbol, ShutdownWatch shutdown) {
    while (!shutdown.raised()) co_await shutdown.changed();
    { auto dropped = std::move(client); }
    log::get(log::ibkr_client)->info("IBKR direct connection released for {}", symbol);
}

}  // namespace

// Asks TWS for its time again and again and records how long each answer took. It ends on the
// release or once the client is no longer connected; a failed request on a live connection is only
// logged and the next one follows as usual.
asio::awaitable<void> measure_round_trips(tws::Client& client, FeedHealth& health,
                                          std::chrono::milliseconds interval,
                                          ShutdownWatch release) {
    using namespace asio::experimental::awaitable_operators;
    auto log = log::get(log::ibkr_client);
    asio::steady_timer timer(client.executor());
    for (;;) {
        const auto asked = FeedHealth::Clock::now();
        auto answer = co_await (client.current_time() || release.wait_raised());
        if (answer.index() != 0) break;
        auto& time = std::get<0>(answer);
        if (!time) {
            if (!client.connected()) break;
            log->debug("TWS current time: {}", time.error());
        } else {
            health.round_trip(FeedHealth::Clock::now() - asked);
        }
        // Counted from the question, not the answer: with a 5 s interval and an answer after 2 s
        // the wait is 3 s. An answer slower than the interval is followed by the next question at
        // once.
        timer.expires_at(asked + interval);
        auto waited = co_await (timer.async_wait(asio::use_awaitable) || release.wait_raised() ||
                                client.closed());
        if (waited.index() != 0) break;
    }
}

std::string tws_address(const Args& args) {
    return fmt::format("{}:{}", args.host.value_or("127.0.0.1"), args.port.value_or(4001));
}

// One of the three phrases is enough, and case matters. The last one says only that the peer
// closed the connection, which connect_tws treats as weaker evidence.
bool is_client_id_refusal(std::string_view error_text) noexcept {
    return error_text.find("326") != std::string_view::npos ||
           error_text.find("already in use") != std::string_view::npos ||
           error_text.find("early eof") != std::string_view::npos;
}

// Starts at the configured id and counts up, for example 7, 8, 9, for at most kTwsConnectAttempts
// tries. Only a refusal that looks like a client id clash leads to another try.
asio::awaitable<tws::ConnectResult> connect_tws(const Args& args, tws::ConnectOptions options) {
    auto log = log::get(log::ibkr);
    const auto address = tws_address(args);
    const auto base = args.client_id;
    // Whether any refusal named the id; a gateway that only closes may have other reasons.
    bool said_in_use = false;
    for (int k = 0;; ++k) {
        // Below the largest int32: the loop stops before it would step past it.
        const std::int32_t id = base + k;
        const auto retry =
            k == 0 ? std::string{} : fmt::format(", retry {}/{}", k + 1, kTwsConnectAttempts);
        log->info("Connecting to IBKR at {} (client_id={}{})", address, id, retry);
        // The options are not moved, because a later attempt needs them again.
        auto client = co_await tws::Client::connect(address, id, options);
        if (client) {
            if (k > 0) {
                log->warn("Connected with alternate client_id={} (original {} was in use)", id,
                          base);
            } else {
                log->info("Connected to IBKR at {}", address);
            }
            co_return client;
        }
        // Any other failure would recur with a different id, so the reply is returned as it is,
        // with its gateway details.
        if (!is_client_id_refusal(client.gateway_error())) co_return std::move(client);
        // Once set it stays set, so a single refusal that named the id decides the wording of the
        // final error even if the others just closed the connection.
        said_in_use = said_in_use || client.gateway_error().find("early eof") == std::string::npos;
        // A wrapped id would be negative, which TWS does not take as a fresh one.
        if (k + 1 >= kTwsConnectAttempts || id == std::numeric_limits<std::int32_t>::max()) {
            const auto range = fmt::format("{}-{}", base, id);
            if (said_in_use) {
                co_return Error{fmt::format("all client ids {} are in use", range)};
            }
            co_return Error{fmt::format("client ids {} refused", range)};
        }
        // id + 1 cannot overflow here, as the largest id has already returned above.
        log->warn("Client ID {} in use, trying {}", id, id + 1);
    }
}

asio::awaitable<Result<TwsSession>> start_tws_session(const Args& args, std::string symbol,
                                                      ShutdownWatch shutdown,
                                                      std::shared_ptr<FeedHealth> health,
                                                      TwsSessionOptions options) {
    if (health) health->connecting(1);
    // Named: GCC 12 destroys a braced temporary in a co_await expression twice.
    tws::ConnectOptions connect_options{options.handshake_limit, shutdown};
    auto client = co_await connect_tws(args, std::move(connect_options));
    // Only the error text is passed on. No task has been spawned yet, so there is nothing to wind
    // down.
    if (!client) co_return Error{client.error()};
    auto& c = client.value();
    // Created only after the connection stands. The tasks share it, so its destructor runs after
    // the last of them has let go; the release task gets no share.
    auto report = health ? std::make_shared<TwsLinkReport>(std::move(health)) : nullptr;
    TwsSession session;
    session.depth = subscribe_depth(c, symbol, args.ibkr_rows, shutdown, report);
    session.trades = subscribe_trades(c, symbol, shutdown, report);
    session.volume = subscribe_rt_volume(c, symbol, shutdown, report);
    auto [info_tx, info_rx] = make_channel<ContractInfoEvent>(c.executor(), kContractInfoCapacity);
    session.contract_info = std::move(info_rx);
    const auto ex = c.executor();
    asio::co_spawn(ex, company_lookup(c, symbol, std::move(info_tx), shutdown, report),
                   asio::detached);
    if (report) {
        asio::co_spawn(ex,
                       round_trip_task(c, std::move(report), options.round_trip_interval, shutdown),
                       asio::detached);
    }
    // Has to be the last spawn, because it moves the client, symbol and shutdown watch that the
    // calls above still copy from.
    asio::co_spawn(ex, release_task(std::move(c), std::move(symbol), std::move(shutdown)),
                   asio::detached);
    co_return session;
}

}  // namespace tessel
