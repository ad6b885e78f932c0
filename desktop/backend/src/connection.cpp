#include "tessel/backend/connection.hpp"

#include <fmt/format.h>

#include "tessel/backend/forwarding.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/logging.hpp"
#include "tessel/ws_client.hpp"
#if __has_include("tessel/quic_client.hpp")
#include "tessel/quic_client.hpp"
#define TESSEL_HAVE_QUIC 1
#endif

namespace tessel::backend {
namespace {

using boost::asio::awaitable;

awaitable<void> stop_task(std::optional<Task> task) {
    if (task) {
        task->abort();
        co_await task->wait();
    }
}

// Stops the LULD task whose handles the caller has already taken.
awaitable<void> stop_luld(AppState& state, std::optional<ShutdownSignal> signal,
                          std::optional<Task> task) {
    if (signal) signal->raise();
    co_await stop_task(std::move(task));
    state.luld_connected.set(false);
    log::get(log::gui)->info("LULD WS disconnected");
}

void finish_connection(const std::shared_ptr<Backend>& b, const std::string& symbol,
                       const std::string& protocol, MarketEventReceivers receivers,
                       const ShutdownWatch& shutdown) {
    AppState& state = *b->state;
    auto ex = b->shell->runtime();
    state.connected.set(true);
    b->shell->emit("connection-status",
                   connection_status_payload(true, symbol, state.ibkr_rows, protocol));
    if (b->shell->has_window(main_window)) {
        (void)b->shell->set_title(main_window,
                                  fmt::format("{} — ovL2 v{}", symbol, version_text()));
    }
    state.depth_task.set(
        Task::spawn(ex, depth_task(b, std::move(receivers.depth), shutdown, b->depth_tick)));
    state.trade_task.set(Task::spawn(ex, trade_task(b, std::move(receivers.trade), shutdown)));
    state.volume_task.set(Task::spawn(ex, volume_task(b, std::move(receivers.volume), shutdown)));
    state.company_task.set(
        Task::spawn(ex, company_task(b, std::move(receivers.contract_info), shutdown)));
    state.depth_status_task.set(
        Task::spawn(ex, depth_status_task(b, std::move(receivers.depth_status), shutdown)));

    ShutdownSignal luld_signal(ex);
    auto luld_watch = luld_signal.watch();
    state.luld_shutdown.with(
        [&](std::optional<ShutdownSignal>& slot) { slot = std::move(luld_signal); });
    state.luld_task.set(
        Task::spawn(ex, luld_task(b, std::move(receivers.luld), std::move(luld_watch), symbol)));
}

}  // namespace

awaitable<void> stop_connection(std::shared_ptr<Backend> b) {
    AppState& state = *b->state;
    // Every handle is taken before the first wait. A disconnect does not hold the connect lock,
    // so a connect may install a new connection while this one is being stopped; taking the
    // slots one by one between waits would stop part of the new one and leave the rest running.
    auto signal = state.shutdown.take();
    auto depth = state.depth_task.take();
    auto trade = state.trade_task.take();
    auto volume = state.volume_task.take();
    auto company = state.company_task.take();
    auto depth_status = state.depth_status_task.take();
    auto luld_signal = state.luld_shutdown.take();
    auto luld = state.luld_task.take();
    if (signal) signal->raise();
    co_await stop_task(std::move(depth));
    co_await stop_task(std::move(trade));
    co_await stop_task(std::move(volume));
    co_await stop_task(std::move(company));
    co_await stop_task(std::move(depth_status));
    co_await stop_luld(state, std::move(luld_signal), std::move(luld));
    state.connected.set(false);
    state.total_volume.set(0.0);
    state.vwap.set(0.0);
}

awaitable<Done> start_connection(std::shared_ptr<Backend> b, std::string symbol) {
    AppState& state = *b->state;
    auto ex = b->shell->runtime();
    auto held = co_await state.connect_lock.lock();
    co_await stop_connection(b);
    state.force_emit.store(false);
    state.book.set(OrderBook{});
    state.stats.set(OrderFlowStats{});
    state.symbol.set(symbol);
    state.company_info.set(std::nullopt);
    const ConnectionSettings settings = state.settings.get();
    ShutdownSignal signal(ex);
    const ShutdownWatch watch = signal.watch();
    state.shutdown.with([&](std::optional<ShutdownSignal>& slot) { slot = std::move(signal); });
    const bool luld = state.luld_enabled.get();

    if (settings.protocol == "quic-tunnel") {
        if (settings.api_key.value_or("").empty())
            co_return Error{"API key is required for quic-tunnel mode"};
        if (settings.tunnel_ibkr_host.empty()) {
            co_return Error{"Tunnel IBKR Host is required for quic-tunnel mode"};
        }
        co_return Error{
            "Failed to start tunnel: the tunnel transport is not available in this build yet"};
    }

    auto channels = make_market_channels(ex);
    if (settings.protocol == "quic") {
        log::get(log::gui)->info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url,
                                 symbol);
#ifdef TESSEL_HAVE_QUIC
        QuicClientOptions options;
        options.reconnect_delay = b->quic_reconnect_delay;
        options.extra_ca_file = b->extra_ca_file;
        (void)Task::spawn(ex, QuicRelayClient(symbol, settings.quic_url, settings.api_key, luld,
                                              watch, std::move(channels.senders), options)
                                  .run());
#else
        co_return Error{"The QUIC transport is not available in this build yet"};
#endif
    } else {
        const std::string url = settings.api_key
                                    ? relay_url_with_key(settings.remote, *settings.api_key)
                                    : settings.remote;
        WsClientOptions options;
        options.reconnect_delay = b->ws_reconnect_delay;
        options.extra_ca_file = b->extra_ca_file;
        (void)Task::spawn(
            ex,
            WsRelayClient(symbol, url, luld, watch, std::move(channels.senders), options).run());
    }
    finish_connection(b, symbol, settings.protocol, std::move(channels.receivers), watch);
    co_return std::monostate{};
}

awaitable<void> disconnect(std::shared_ptr<Backend> b) {
    co_await stop_connection(b);
    AppState& state = *b->state;
    b->shell->emit("connection-status", connection_status_payload(false, state.symbol.get(),
                                                                  state.ibkr_rows, std::nullopt));
    if (b->shell->has_window(main_window)) {
        (void)b->shell->set_title(main_window, fmt::format("ovL2 v{}", version_text()));
    }
}

}  // namespace tessel::backend
