#pragma once
// The forwarding tasks of one connection: they turn market events into page events. Each
// waits for the first of its shutdown signal, its channel and (depth task) the 100 ms tick,
// serving them in that order when several are ready.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tessel/backend/commands.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel::backend {

inline constexpr std::chrono::milliseconds depth_tick{100};
inline constexpr std::chrono::milliseconds health_period{1000};
// A live link with no market record for this long is shown as stale.
inline constexpr std::chrono::seconds stale_after{5};

boost::asio::awaitable<void> depth_task(std::shared_ptr<Backend> b, Receiver<DepthEvent> rx,
                                        ShutdownWatch shutdown,
                                        std::chrono::milliseconds tick = depth_tick);
boost::asio::awaitable<void> trade_task(std::shared_ptr<Backend> b, Receiver<TradeEvent> rx,
                                        ShutdownWatch shutdown);
boost::asio::awaitable<void> volume_task(std::shared_ptr<Backend> b, Receiver<VolumeEvent> rx,
                                         ShutdownWatch shutdown);
boost::asio::awaitable<void> company_task(std::shared_ptr<Backend> b,
                                          Receiver<ContractInfoEvent> rx, ShutdownWatch shutdown);
boost::asio::awaitable<void> depth_status_task(std::shared_ptr<Backend> b,
                                               Receiver<DepthStatusEvent> rx,
                                               ShutdownWatch shutdown);
// Forwards bands for `symbol`; reports luld-connection-status around its life.
boost::asio::awaitable<void> luld_task(std::shared_ptr<Backend> b, Receiver<LuldBandEvent> rx,
                                       ShutdownWatch luld_shutdown, std::string symbol);

// Tells the page how the connection's link is: "link-status" at once and whenever the source
// reports a change, "feed-health" every `period` (records over the last period, round trip,
// gaps, decode failures, reconnects, seconds since the last record).
boost::asio::awaitable<void> health_task(std::shared_ptr<Backend> b,
                                         std::shared_ptr<FeedHealth> health, ShutdownWatch shutdown,
                                         std::chrono::milliseconds period = health_period);

// Sends the LULD status and the last band again while the band task runs: they may have gone
// out before the page listened.
void resend_luld(Backend& b);
// Payload builders, exposed for tests.
nlohmann::ordered_json connection_status_payload(bool connected,
                                                 const std::optional<std::string>& symbol,
                                                 std::int32_t ibkr_rows,
                                                 const std::optional<std::string>& protocol);
nlohmann::ordered_json link_status_payload(const LinkStatus& link);
struct HealthFigures {
    double records_per_s = 0;
    std::optional<std::chrono::nanoseconds> rtt;
    std::uint64_t gaps = 0;
    std::uint64_t decode_failures = 0;
    std::uint64_t reconnects = 0;
    std::optional<std::int64_t> quiet_s;
};
nlohmann::ordered_json feed_health_payload(const HealthFigures& f);
// Builds one "depth-update" from the book and statistics in `state` at `depth` levels.
nlohmann::ordered_json depth_update_payload(AppState& state, std::size_t depth);

}  // namespace tessel::backend
