#pragma once
// The one shared application state. Each field has its own lock and no code path holds two
// of them at once; the connect lock serialises whole connection starts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "tessel/core/book.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/order_flow_stats.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/core/task.hpp"
#include "tessel/core/wakeup.hpp"

namespace tessel::backend {

// A value behind its own mutex. Held only for a few instructions, never across a suspension.
template <class T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T v) : value_(std::move(v)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    // Runs f(value&) under the lock and returns its result.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

struct ConnectionSettings {
    std::string remote;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    std::optional<std::string> api_key;
    std::string direct_ibkr_host;  // "HOST:PORT" of the gateway for the direct protocol
    bool operator==(const ConnectionSettings&) const = default;
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;
    bool operator==(const CompanyInfoPayload&) const = default;
};

// The start-up values that AppState begins with (merged from the command line, the settings
// file and the credential store).
struct StartupValues {
    ConnectionSettings settings;
    std::uint64_t depth = 10;
    std::int32_t ibkr_rows = 10;
    std::int32_t client_id = 1100;  // the first client id a TWS session asks for
    bool luld_enabled = false;
    std::optional<std::string> symbol;  // the auto-connect symbol as given on the command line
};

struct AppState {
    AppState(const boost::asio::any_io_executor& ex, const StartupValues& start)
        : ibkr_rows(start.ibkr_rows),
          client_id(start.client_id),
          depth(start.depth),
          luld_enabled(start.luld_enabled),
          connect_lock(ex),
          settings(start.settings),
          disconnect_done(ex) {}

    Locked<std::optional<std::string>> symbol;
    Locked<OrderFlowStats> stats;
    Locked<bool> connected{false};
    Locked<std::optional<CompanyInfoPayload>> company_info;
    // The depth feed's last warning of this connection, for a page that loads after it came.
    Locked<std::optional<std::string>> depth_status;
    const std::int32_t ibkr_rows;
    const std::int32_t client_id;
    Locked<std::uint64_t> depth;
    Locked<std::optional<ShutdownSignal>> shutdown;
    Locked<std::optional<Task>> depth_task, trade_task, volume_task, company_task,
        depth_status_task;
    // The running connection's link state and counts, and the task that reports them.
    Locked<std::shared_ptr<FeedHealth>> health;
    // The protocol text the running connection was started with (its settings may have
    // changed since).
    Locked<std::optional<std::string>> protocol;
    Locked<std::optional<Task>> health_task;
    Locked<double> total_volume{0.0};
    Locked<double> vwap{0.0};
    Locked<bool> stats_visible{true};
    Locked<bool> always_on_top{false};
    Locked<bool> luld_enabled;
    Locked<bool> luld_connected{false};
    // The last band sent to the page, with its symbol: sent again when the page asks for the
    // state, as bands may be minutes apart.
    Locked<std::optional<std::pair<std::string, LuldBandEvent>>> luld_band;
    Locked<std::optional<ShutdownSignal>> luld_shutdown;
    Locked<std::optional<Task>> luld_task;
    Locked<OrderBook> book;
    AsyncMutex connect_lock;
    Locked<ConnectionSettings> settings;
    // What the settings dialog last showed (get_settings), against which a save tells the
    // members the user changed; nothing once a save has made `settings` what it would show.
    Locked<std::optional<ConnectionSettings>> settings_shown;
    std::atomic<bool> force_emit{false};
    // Advanced by every disconnect before it stops anything. A start remembers the value it
    // was issued under; once that has moved on, a disconnect came after it, and the start
    // leaves nothing running.
    std::atomic<std::uint64_t> connection_generation{0};
    // Disconnects still stopping, and the wake-up each sends as it ends. A start waits for
    // them, so that the old connection is wholly gone and the page has been told
    // "disconnected" before the new connection reports itself.
    std::atomic<int> disconnects_stopping{0};
    detail::Wakeup disconnect_done;
};

}  // namespace tessel::backend
