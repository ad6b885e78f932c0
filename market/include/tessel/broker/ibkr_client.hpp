#pragma once
// The TWS session of one symbol: connecting with the client-id fallback, the market data
// subscriptions, the company lookup and the release of the connection at shutdown.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tessel/broker/tws/client.hpp"
#include "tessel/core/args.hpp"
#include "tessel/core/channel.hpp"
#include "tessel/core/events.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/result.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel {

inline constexpr int kTwsConnectAttempts = 10;
inline constexpr std::size_t kContractInfoCapacity = 4;
inline constexpr std::chrono::milliseconds kTwsRoundTripInterval{5'000};

struct TwsSessionOptions {
    // Bounds each connect attempt, from the name lookup to nextValidId.
    std::chrono::milliseconds handshake_limit = tws::kHandshakeLimit;
    // How often a session with a FeedHealth asks the gateway for its time to measure the round
    // trip; the first question goes out once the session runs.
    std::chrono::milliseconds round_trip_interval = kTwsRoundTripInterval;
};

struct TwsSession {
    Receiver<DepthEvent> depth;
    Receiver<TradeEvent> trades;
    Receiver<VolumeEvent> volume;
    Receiver<ContractInfoEvent> contract_info;
};

// "host:port" from the arguments, with 127.0.0.1 and 4001 when they are absent.
std::string tws_address(const Args& args);
// A gateway that refuses a client id says 326 / "already in use", or just closes the
// connection during the handshake. Only for what the gateway said (ConnectResult's
// gateway_error): our own error texts carry the address, whose digits may hold "326".
bool is_client_id_refusal(std::string_view gateway_error) noexcept;

// Tries client ids client_id, client_id + 1, ... (ten at most, and none above the largest
// int32) while TWS refuses them as in use; any other failure is returned as it came. When the
// ids run out the error names the range tried: "all client ids 1100-1109 are in use" when the
// gateway said so, or "client ids 1100-1109 refused" when it only ever closed the connection
// after startApi. The texts are short enough for the status line; the log names the address.
// Each attempt is bounded by `options`; raising its shutdown ends the
// connect.
boost::asio::awaitable<tws::ConnectResult> connect_tws(const Args& args,
                                                       tws::ConnectOptions options = {});

// Asks the gateway for its time now and every `interval` after and reports each round trip,
// until `release` or the end of the connection. An answer that is late is still a round trip,
// so none is given up on. Between questions it watches the connection, so that it ends with
// the connection and not only at its next question.
boost::asio::awaitable<void> measure_round_trips(tws::Client& client, FeedHealth& health,
                                                 std::chrono::milliseconds interval,
                                                 ShutdownWatch release);

// Connects, then starts the depth, trade and RT Volume subscriptions, the company lookup and the
// release task. Raising `shutdown` ends a connect under way; once the session runs, it makes
// every task let go of the client at once, so the requests are cancelled and the connection
// closes.
//
// With `health` (one per connection, as FeedHealth asks): connecting(1) as the connect starts,
// a record for every depth row, trade and volume tick handed on, a decode failure for every
// item the decoder rejects, a round trip from a current-time question every
// `round_trip_interval`, and stopped("connection to the gateway lost: …") when the gateway
// connection ends while the session runs, before any of the session's channels ends. A failed
// connect reports nothing: its error text is the result. A release reports nothing either; the
// one who raised `shutdown` knows why.
boost::asio::awaitable<Result<TwsSession>> start_tws_session(
    const Args& args, std::string symbol, ShutdownWatch shutdown,
    std::shared_ptr<FeedHealth> health = nullptr, TwsSessionOptions options = {});

}  // namespace tessel
