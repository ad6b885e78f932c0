#pragma once
// The TWS market data subscriptions of one symbol, turned into market events.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/broker/tws/client.hpp"
#include "tessel/core/book.hpp"
#include "tessel/core/channel.hpp"
#include "tessel/core/events.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel {

inline constexpr std::size_t kTwsDepthCapacity = 1000;
inline constexpr std::size_t kTwsTradeCapacity = 1000;
inline constexpr std::size_t kTwsVolumeCapacity = 200;

// Truncates toward zero; beyond the int64 range gives the nearest limit, NaN gives 0.
std::int64_t size_to_i64(double size) noexcept;
// One TWS depth row as one event: side 1 is Bid, anything else Ask; operation 0 Insert,
// 2 Delete, anything else Update; the market maker (if any) becomes the exchange.
DepthEvent depth_event_from_row(const tws::DepthRow& row);
TradeEvent trade_event_from_tick(const tws::TradeTick& tick);
// "HH:MM:SS" of the instant in UTC, fraction dropped.
std::string utc_clock_time(std::chrono::system_clock::time_point t);
// Tick 8 (day volume) as total_volume; every other size tick gives nothing.
std::optional<VolumeEvent> volume_from_size_tick(std::int32_t tick_type, double size);
// Tick 48 (RT Volume, "price;size;time;totalVolume;VWAP;single") as vwap; nothing when the
// fifth field is missing or not a number.
std::optional<VolumeEvent> volume_from_rt_volume(std::int32_t tick_type, std::string_view text);

// TWS numbers each side's depth rows as a list: an insert at p pushes the rows from p on down
// by one, a delete closes the gap. The book keys rows by position and never shifts them, so each
// TWS operation is rewritten here into the events that leave the book equal to the list:
// every shifted position is updated and the end of the list gains or loses one row.
class DepthLadder {
  public:
    // `op` is the one-to-one conversion of a TWS row. Positions beyond the end of the list
    // append for Insert and Update; negative positions, and deletes beyond the end, do nothing.
    std::vector<DepthEvent> apply(const DepthEvent& op);
    // TWS will send every row again (error 317): delete all rows the book holds.
    std::vector<DepthEvent> reset();
    const std::vector<BookRow>& rows(Side side) const { return side == Side::Bid ? bids_ : asks_; }

  private:
    std::vector<BookRow> bids_;
    std::vector<BookRow> asks_;
};

// Each starts a task that is the only producer of the returned channel and ends when its
// stream ends, its request fails, or its receiver is gone (noticed at the next send). With
// `release`, it also ends as soon as that is raised: it cancels its request and lets go of the
// client without waiting for another item.
Receiver<DepthEvent> subscribe_depth(tws::Client client, std::string symbol, std::int32_t rows,
                                     std::optional<ShutdownWatch> release = std::nullopt);
Receiver<TradeEvent> subscribe_trades(tws::Client client, std::string symbol,
                                      std::optional<ShutdownWatch> release = std::nullopt);
Receiver<VolumeEvent> subscribe_rt_volume(tws::Client client, std::string symbol,
                                          std::optional<ShutdownWatch> release = std::nullopt);
// The first contract-details entry of the symbol's stock contract.
boost::asio::awaitable<std::optional<ContractInfoEvent>> fetch_contract_info(tws::Client client,
                                                                             std::string symbol);

}  // namespace tessel
