/*
 * Carries market data from the connection's channels to the page as JSON events, keeping the
 * shared AppState in step. Trades, company details, depth status and LULD bands are passed on as
 * they arrive, whereas depth events only change the shared book, from which a snapshot is sent on
 * a tick. Volume figures go into the state and travel with that snapshot. A separate task reports
 * link changes and periodic feed figures. The tasks stop when their shutdown watch is raised or
 * their source ends, and the end of the depth stream is what tells the page that the connection is
 * gone.
 */
#include "tessel/backend/forwarding.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/core/logging.hpp"

namespace tessel::backend {
namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Non-finite numbers have no JSON form; they go out as null.
ordered_json number(double v) {
    return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr);
}
// An absent value and a non-finite one look the same to the page: both are null.
ordered_json number(const std::optional<double>& v) {
    return v ? number(*v) : ordered_json(nullptr);
}

// Keeps the order of the given levels. Each exchange becomes a two-element array, so 100 at A and
// 200 at B go out as [["A",100],["B",200]].
ordered_json levels_json(const std::vector<AggregatedLevel>& levels) {
    ordered_json out = ordered_json::array();
    for (const auto& l : levels) {
        ordered_json exchanges = ordered_json::array();
        for (const auto& [name, size] : l.exchanges)
            exchanges.push_back(ordered_json::array({name, size}));
        ordered_json level;
        level["price"] = number(l.price);
        level["total_size"] = l.total_size;
        level["exchanges"] = std::move(exchanges);
        out.push_back(std::move(level));
    }
    return out;
}

// Yields to other work on the runtime now and then, so that a channel that never runs dry
// neither starves the other tasks nor delays an abort.
constexpr int burst_limit = 64;

// Posting to the coroutine's own executor never resumes inline, so handlers already queued there
// get their turn first.
awaitable<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
}

// The loop shared by the tasks without a tick: shutdown first, then the channel.
template <class T, class F>
awaitable<bool> forward_all(Receiver<T>& rx, ShutdownWatch& shutdown, F handle) {
    // Events handled without a pause: with 200 waiting, the loop yields after the 64th, 128th and
    // 192nd.
    int burst = 0;
    for (;;) {
        // Checked before every event, so whatever is still queued when shutdown is raised is
        // dropped. False means stopped, true that the source ended.
        if (shutdown.raised()) co_return false;
        if (auto v = rx.try_recv()) {
            handle(std::move(*v));
            if (++burst >= burst_limit) {
                burst = 0;
                co_await yield();
            }
            continue;
        }
        // Asked only after try_recv has come back empty, so events already queued are handled
        // before the loop ends.
        if (rx.finished()) co_return true;
        burst = 0;
        // Whichever wait finishes first cancels the other. Neither result is used: the loop goes
        // round and checks shutdown and channel again.
        co_await (shutdown.changed() || rx.wait());
    }
}

}  // namespace

ordered_json connection_status_payload(bool connected, const std::optional<std::string>& symbol,
                                       std::int32_t ibkr_rows,
                                       const std::optional<std::string>& protocol) {
    ordered_json j;
    j["connected"] = connected;
    j["symbol"] = symbol ? ordered_json(*symbol) : ordered_json(nullptr);
    j["ibkr_rows"] = ibkr_rows;
    j["protocol"] = protocol ? ordered_json(*protocol) : ordered_json(nullptr);
    return j;
}

ordered_json link_status_payload(const LinkStatus& link) {
    ordered_json j;
    j["state"] = std::string(to_text(link.state));
    j["attempt"] = link.attempt;
    j["error"] = link.error.empty() ? ordered_json(nullptr) : ordered_json(link.error);
    j["refused"] = link.refused;
    return j;
}

ordered_json feed_health_payload(const HealthFigures& f) {
    ordered_json j;
    // With 0.0 as the first argument, max turns NaN as well as a negative rate into 0 before the
    // cast to unsigned. A rate of 12.5 rounds to 13.
    j["records_per_s"] = static_cast<std::uint64_t>(std::llround(std::max(0.0, f.records_per_s)));
    // Keeps the fraction: 1500 microseconds go out as 1.5.
    j["rtt_ms"] = f.rtt ? ordered_json(std::chrono::duration<double, std::milli>(*f.rtt).count())
                        : ordered_json(nullptr);
    j["gaps"] = f.gaps;
    j["decode_failures"] = f.decode_failures;
    j["reconnects"] = f.reconnects;
    j["quiet_s"] = f.quiet_s ? ordered_json(*f.quiet_s) : ordered_json(nullptr);
    return j;
}

// Not a plain read of the state: it also feeds the levels to the shared OrderFlowStats, so an
// additional call gives those statistics an additional update.
ordered_json depth_update_payload(AppState& state, std::size_t depth) {
    std::vector<AggregatedLevel> bids, asks;
    std::optional<double> best_bid, best_ask;
    std::uint64_t updates = 0;
    // Taken in one visit to the book, so that both sides, the best prices and the count describe
    // the same moment. The statistics and the JSON are worked out afterwards from these copies.
    state.book.with([&](OrderBook& book) {
        bids = book.aggregate(Side::Bid, depth);
        asks = book.aggregate(Side::Ask, depth);
        best_bid = book.best_bid();
        best_ask = book.best_ask();
        updates = book.update_count();
    });
    std::optional<double> spread;
    // Needs both sides; with one of them empty the spread goes out as null.
    if (best_bid && best_ask) spread = *best_ask - *best_bid;
    const OrderFlowResult stats =
        state.stats.with([&](OrderFlowStats& s) { return s.update(bids, asks, best_bid); });
    const double total_volume = state.total_volume.get();
    const double vwap = state.vwap.get();

    ordered_json j;
    j["bids"] = levels_json(bids);
    j["asks"] = levels_json(asks);
    j["spread"] = number(spread);
    j["best_bid"] = number(best_bid);
    j["best_ask"] = number(best_ask);
    j["update_count"] = updates;
    j["pressure"] = number(stats.pressure);
    j["pressure_z"] = number(stats.pressure_z);
    j["cum100"] = number(stats.cum100);
    j["cum20"] = number(stats.cum20);
    j["cum5"] = number(stats.cum5);
    j["upticks"] = stats.upticks;
    j["downticks"] = stats.downticks;
    j["total_volume"] = number(total_volume);
    j["vwap"] = number(vwap);
    return j;
}

awaitable<void> depth_task(std::shared_ptr<Backend> b, Receiver<DepthEvent> rx,
                           ShutdownWatch shutdown, std::chrono::milliseconds tick) {
    auto log = log::get(log::gui);
    AppState& state = *b->state;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next_tick = Clock::now();  // the first tick is immediate
    // True while the book holds a change that no snapshot has shown yet.
    bool dirty = false;
    int burst = 0;

    // Moves next_tick on even when there is nothing to send. The exchange reads and clears the
    // request in one step, before the payload is built, so a request made meanwhile survives until
    // the next tick.
    auto emit_if_due = [&] {
        const bool forced = state.force_emit.exchange(false);
        if (forced || dirty) {
            b->shell->emit("depth-update", depth_update_payload(
                                               state, static_cast<std::size_t>(state.depth.get())));
            dirty = false;
        }
        // Missed ticks are skipped: the next one falls on the next multiple of the period.
        const auto now = Clock::now();
        // With a 100 ms tick due at 1000 and the clock at 1250, next_tick steps through 1100 and
        // 1200 to 1300. The period must be positive, or the loop would not end.
        do next_tick += tick;
        while (next_tick <= now);
    };

    for (;;) {
        // Leaves without a last snapshot or a status event; stop_connection resets the connection
        // state itself.
        if (shutdown.raised()) {
            log->info("WS depth background task shutting down");
            co_return;
        }
        const auto now = Clock::now();
        // Events come before a due tick, but a tick is never held back by more than one period,
        // so a source that keeps the channel full cannot freeze the window.
        if (now >= next_tick + tick) {
            // With a 100 ms tick due at 1000, waiting events still go first at 1099, but from 1100
            // on the snapshot does.
            emit_if_due();
            continue;
        }
        if (auto e = rx.try_recv()) {
            if (e->operation == DepthOperation::Clear) {
                // The source lost the connection these figures came from: none of them may be
                // shown beside the next connection's.
                state.stats.set(OrderFlowStats{});
                state.total_volume.set(0.0);
                state.vwap.set(0.0);
                state.company_info.set(std::nullopt);
                state.depth_status.set(std::nullopt);
            }
            // A Clear goes through here too and sets dirty, so the zeroed figures reach the page
            // with the next snapshot.
            state.book.with([&](OrderBook& book) { book.apply(*e); });
            dirty = true;
            if (++burst >= burst_limit) {
                burst = 0;
                co_await yield();
            }
            continue;
        }
        if (rx.finished()) break;
        if (now >= next_tick) {
            emit_if_due();
            continue;
        }
        burst = 0;
        timer.expires_at(next_tick);
        // The timer's wait is cancelled whenever a record comes first: as a tuple, not thrown.
        co_await (shutdown.changed() || rx.wait() ||
                  timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
    // The source has ended. What it sent last is shown, its last word (why it stopped) goes
    // out before the page hears "disconnected", and no figures come after it.
    emit_if_due();
    log->info("WS depth stream ended");
    // From here on restart_connection finds no running connection and leaves things as they are.
    state.connected.set(false);
    // Empty if stop_connection has already taken the handle. Waiting for the aborted task keeps a
    // late feed-health event from following the final status.
    std::optional<Task> reporter = state.health_task.take();
    if (reporter) {
        reporter->abort();
        co_await reporter->wait();
    }
    // Sent from here because the health task may have been aborted before it reported the last
    // change. The pointer is null once stop_connection has reset it.
    if (const auto health = state.health.get()) {
        b->shell->emit("link-status", link_status_payload(health->link()));
    }
    b->shell->emit("connection-status", connection_status_payload(false, state.symbol.get(),
                                                                  state.ibkr_rows, std::nullopt));
}

awaitable<void> health_task(std::shared_ptr<Backend> b, std::shared_ptr<FeedHealth> health,
                            ShutdownWatch shutdown, std::chrono::milliseconds period) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The version is read before the link itself: a change in between is then seen as new and sent
    // again, where the opposite order could miss it.
    std::uint64_t seen = health->link_version();
    b->shell->emit("link-status", link_status_payload(health->link()));
    auto last = Clock::now();
    std::uint64_t last_records = health->counts().records;
    auto next = last + period;

    for (;;) {
        if (shutdown.raised()) co_return;
        // Several changes between two passes give one event, carrying the latest link.
        if (const auto version = health->link_version(); version != seen) {
            seen = version;
            b->shell->emit("link-status", link_status_payload(health->link()));
            continue;
        }
        const auto now = Clock::now();
        if (now >= next) {
            const auto c = health->counts();
            HealthFigures f;
            // The rate uses the time that really passed, not the nominal period: 500 records in a
            // report that took 2.5 s make 200 per second.
            const double elapsed = std::chrono::duration<double>(now - last).count();
            f.records_per_s =
                elapsed > 0 ? static_cast<double>(c.records - last_records) / elapsed : 0.0;
            f.rtt = c.rtt;
            f.gaps = c.gaps;
            f.decode_failures = c.decode_failures;
            f.reconnects = c.reconnects;
            // Stays null until a first record has arrived. Whole seconds only: 1.9 s counts as 1.
            if (c.last_record) {
                f.quiet_s =
                    std::chrono::duration_cast<std::chrono::seconds>(now - *c.last_record).count();
            }
            b->shell->emit("feed-health", feed_health_payload(f));
            last = now;
            last_records = c.records;
            // A late wake-up (a suspended machine) skips the missed reports.
            do next += period;
            while (next <= now);
            continue;
        }
        // A link change wakes the loop early but does not move next, so the periodic reports keep
        // their schedule.
        timer.expires_at(next);
        co_await (shutdown.changed() || health->link_changed() ||
                  timer.async_wait(boost::asio::use_awaitable));
    }
}

awaitable<void> trade_task(std::shared_ptr<Backend> b, Receiver<TradeEvent> rx,
                           ShutdownWatch shutdown) {
    co_await forward_all(rx, shutdown, [&](TradeEvent t) {
        ordered_json j;
        j["time"] = std::move(t.time);
        j["price"] = number(t.price);
        j["size"] = t.size;
        j["exchange"] = std::move(t.exchange);
        b->shell->emit("trade-update", j);
    });
}

// Emits nothing and does not mark the book dirty: new figures wait for the next snapshot that a
// book change or force_emit brings about.
awaitable<void> volume_task(std::shared_ptr<Backend> b, Receiver<VolumeEvent> rx,
                            ShutdownWatch shutdown) {
    co_await forward_all(rx, shutdown, [&](VolumeEvent v) {
        // A 0, a negative value or NaN leaves the stored value as it was.
        if (v.total_volume > 0) b->state->total_volume.set(v.total_volume);
        // Judged apart from the total: an event with volume 5000 and VWAP 0 updates only the
        // volume.
        if (v.vwap > 0) b->state->vwap.set(v.vwap);
    });
}

awaitable<void> company_task(std::shared_ptr<Backend> b, Receiver<ContractInfoEvent> rx,
                             ShutdownWatch shutdown) {
    co_await forward_all(rx, shutdown, [&](ContractInfoEvent c) {
        CompanyInfoPayload info{std::move(c.long_name), std::move(c.industry),
                                std::move(c.category)};
        b->state->company_info.set(info);
        ordered_json j;
        j["long_name"] = info.long_name;
        j["industry"] = info.industry;
        j["category"] = info.category;
        b->shell->emit("company-info", j);
    });
}

awaitable<void> depth_status_task(std::shared_ptr<Backend> b, Receiver<DepthStatusEvent> rx,
                                  ShutdownWatch shutdown) {
    co_await forward_all(rx, shutdown, [&](DepthStatusEvent s) {
        // An empty message clears the stored status, yet the page still receives it as an empty
        // string. The state must be set first, since the emit below moves the message away.
        b->state->depth_status.set(s.message.empty() ? std::nullopt
                                                     : std::optional<std::string>(s.message));
        b->shell->emit("depth-status", ordered_json(std::move(s.message)));
    });
}

namespace {

void emit_luld_status(Backend& b, bool connected) {
    ordered_json j;
    j["connected"] = connected;
    b.shell->emit("luld-connection-status", j);
}

void emit_luld_band(Backend& b, const std::string& symbol, const LuldBandEvent& band) {
    ordered_json j;
    j["symbol"] = symbol;
    j["limit_up"] = number(band.limit_up);
    j["limit_down"] = number(band.limit_down);
    j["indicator"] = nullptr;
    b.shell->emit("luld-update", j);
}

}  // namespace

awaitable<void> luld_task(std::shared_ptr<Backend> b, Receiver<LuldBandEvent> rx,
                          ShutdownWatch luld_shutdown, std::string symbol) {
    AppState& state = *b->state;
    // Drops the band of an earlier connection, so resend_luld cannot replay it under the new one.
    state.luld_band.set(std::nullopt);
    // When LULD is off the task still drains its channel, but luld_connected is not set and
    // resend_luld stays silent.
    if (state.luld_enabled.get()) {
        state.luld_connected.set(true);
        emit_luld_status(*b, true);
    }
    // On the tunnel path the sending end is dropped right after the install, so this returns
    // without a band and the page is told false.
    co_await forward_all(rx, luld_shutdown, [&](LuldBandEvent band) {
        // The symbol is kept with the band so that resend_luld can rebuild the same event later.
        state.luld_band.set(std::pair{symbol, band});
        emit_luld_band(*b, symbol, band);
    });
    // Reached only when the task ends by itself; an abort unwinds past this.
    state.luld_connected.set(false);
    state.luld_band.set(std::nullopt);
    emit_luld_status(*b, false);
}

// Repeats the status and the last band from the state alone, without touching the feed. Before the
// first band only the status goes out.
void resend_luld(Backend& b) {
    AppState& state = *b.state;
    if (!state.luld_connected.get()) return;
    emit_luld_status(b, true);
    if (const auto last = state.luld_band.get()) emit_luld_band(b, last->first, last->second);
}

}  // namespace tessel::backend
