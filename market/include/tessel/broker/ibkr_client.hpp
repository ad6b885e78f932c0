#pragma once
// The TWS session of one symbol: connecting with the client-id fallback, the market data
// subscriptions, the company lookup and the release of the connection at shutdown.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tessel/broker/tws/client.hpp"
#include "tessel/core/args.hpp"
#include "tessel/core/channel.hpp"
#include "tessel/core/events.hpp"
#include "tessel/core/result.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel {

inline constexpr int kTwsConnectAttempts = 10;
inline constexpr std::size_t kContractInfoCapacity = 4;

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
// int32) while TWS refuses them as in use; any other failure, or the last refusal, is
// returned. Each attempt is bounded by `options`; raising its shutdown ends the connect.
boost::asio::awaitable<Result<tws::Client>> connect_tws(const Args& args,
                                                        tws::ConnectOptions options = {});

// Connects, then starts the depth, trade and RT Volume subscriptions, the company lookup and the
// release task. Raising `shutdown` ends a connect under way; once the session runs, it makes
// every task let go of the client at once, so the requests are cancelled and the connection
// closes.
boost::asio::awaitable<Result<TwsSession>> start_tws_session(
    const Args& args, std::string symbol, ShutdownWatch shutdown,
    std::chrono::milliseconds handshake_limit = tws::kHandshakeLimit);

}  // namespace tessel
