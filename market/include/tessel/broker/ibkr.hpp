#pragma once
// The TWS market data subscriptions of one symbol, turned into market events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/broker/tws/client.hpp"
#include "tessel/core/book.hpp"
#include "tessel/core/channel.hpp"
#include "tessel/core/events.hpp"
#include "tessel/core/feed_health.hpp"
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

// What the tasks of one TWS session tell its FeedHealth. The tasks share it; the counting
// calls are the FeedHealth's own (relaxed atomics, no lock), so any task on any thread may make
// them. When the gateway connection is lost the tasks run out one by one: each hands its
// channel's sending end over here at its end, and the last one to let go reports the link
// stopped before those ends are dropped. So the report comes after the last record, and before
// any channel of the session ends.
class TwsLinkReport {
  public:
    explicit TwsLinkReport(std::shared_ptr<FeedHealth> health) : health_(std::move(health)) {}
    TwsLinkReport(const TwsLinkReport&) = delete;
    TwsLinkReport& operator=(const TwsLinkReport&) = delete;
    ~TwsLinkReport();

    void record(FeedHealth::Clock::time_point now = FeedHealth::coarse_now()) noexcept {
        health_->record(now);
    }
    void decode_failure() noexcept { health_->decode_failure(); }
    void round_trip(std::chrono::nanoseconds rtt) noexcept { health_->round_trip(rtt); }
    FeedHealth& health() noexcept { return *health_; }

    // A task is over. If its client says the connection was lost, `tx` is kept until the
    // report; otherwise it is dropped here, which ends the channel at once.
    template <class T>
    void task_ended(const tws::Client& client, Sender<T> tx) {
        auto lost = client.lost();
        if (!lost) return;
        std::lock_guard lock(mutex_);
        lost_ = std::move(lost);
        if (tx) held_.push_back(std::make_shared<Sender<T>>(std::move(tx)));
    }
    // A task with no channel of its own.
    void task_ended(const tws::Client& client) { task_ended(client, Sender<std::monostate>{}); }

  private:
    std::shared_ptr<FeedHealth> health_;
    std::mutex mutex_;
    std::optional<std::string> lost_;  // guarded by mutex_
    // Sending ends of several types; dropping them ends their channels.
    std::vector<std::shared_ptr<void>> held_;  // guarded by mutex_
};

// "connection to the gateway lost: <why>", the text of a session's stopped link.
std::string gateway_lost_text(std::string_view why);

// How one subscription's forwarding ended.
struct ForwardEnd {
    enum class Cause {
        ended,          // the stream ended: the connection is gone, or the gateway ended it
        refused,        // the gateway refused or ended the request; code and message say why
        receiver_gone,  // the channel's receiver was gone at a send
        released,       // `release` was raised
    };
    Cause cause = Cause::ended;
    // The gateway's error code and words; 0 and our own text when the failure was not the
    // gateway's.
    std::int32_t code = 0;
    std::string message;
};

// Opens one subscription on `client` and hands its events to `tx` until one of ForwardEnd's
// causes. Never ends `tx`: the caller decides whether the channel outlives the connection.
// Every wait also ends at `release`, which cancels the request. With `health`, every item
// handed on counts as a record and every item the decoder rejects as a decode failure.
boost::asio::awaitable<ForwardEnd> forward_depth(tws::Client& client, const std::string& symbol,
                                                 std::int32_t rows, Sender<DepthEvent>& tx,
                                                 std::optional<ShutdownWatch>& release,
                                                 FeedHealth* health);
boost::asio::awaitable<ForwardEnd> forward_trades(tws::Client& client, const std::string& symbol,
                                                  Sender<TradeEvent>& tx,
                                                  std::optional<ShutdownWatch>& release,
                                                  FeedHealth* health);
boost::asio::awaitable<ForwardEnd> forward_rt_volume(tws::Client& client, const std::string& symbol,
                                                     Sender<VolumeEvent>& tx,
                                                     std::optional<ShutdownWatch>& release,
                                                     FeedHealth* health);

// Each starts a task that is the only producer of the returned channel and ends when its
// stream ends, its request fails, or its receiver is gone (noticed at the next send). With
// `release`, it also ends as soon as that is raised: it cancels its request and lets go of the
// client without waiting for another item. With `report`, every item handed on counts as a
// record and every item the decoder rejects as a decode failure.
Receiver<DepthEvent> subscribe_depth(tws::Client client, std::string symbol, std::int32_t rows,
                                     std::optional<ShutdownWatch> release = std::nullopt,
                                     std::shared_ptr<TwsLinkReport> report = nullptr);
Receiver<TradeEvent> subscribe_trades(tws::Client client, std::string symbol,
                                      std::optional<ShutdownWatch> release = std::nullopt,
                                      std::shared_ptr<TwsLinkReport> report = nullptr);
Receiver<VolumeEvent> subscribe_rt_volume(tws::Client client, std::string symbol,
                                          std::optional<ShutdownWatch> release = std::nullopt,
                                          std::shared_ptr<TwsLinkReport> report = nullptr);
// The first contract-details entry of the symbol's stock contract; nullopt when the gateway
// knows the contract but sent no entry. A failure keeps the gateway's code (200: no such
// security).
boost::asio::awaitable<tws::Reply<std::optional<ContractInfoEvent>>> look_up_contract_info(
    tws::Client client, std::string symbol);
// The same, with every failure as nullopt.
boost::asio::awaitable<std::optional<ContractInfoEvent>> fetch_contract_info(tws::Client client,
                                                                             std::string symbol);

}  // namespace tessel
