#include "tessel/backend/connection.hpp"

#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "tessel/backend/forwarding.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/broker/ibkr_client.hpp"
#include "tessel/broker/tws_source.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/relay/quic_client.hpp"
#include "tessel/relay/quic_tunnel.hpp"
#include "tessel/relay/ws_client.hpp"

namespace tessel::backend {
namespace {

using boost::asio::awaitable;

struct GatewayAddress {
    std::string host;
    std::uint16_t port = 0;
};

// The direct gateway's "HOST:PORT", an IPv6 host in brackets.
Result<GatewayAddress> parse_gateway_address(std::string_view text) {
    const auto malformed = [&] {
        return Error{
            fmt::format("IBKR Host must be HOST:PORT, such as 127.0.0.1:4001 (not '{}')", text)};
    };
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return malformed();
    const auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos &&
        !(host.starts_with('[') && host.ends_with(']'))) {
        return malformed();
    }
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
        return malformed();
    }
    return GatewayAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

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
                       const ShutdownWatch& shutdown, std::shared_ptr<FeedHealth> health) {
    AppState& state = *b->state;
    auto ex = b->shell->runtime();
    state.connected.set(true);
    state.protocol.set(protocol);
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
    state.health.set(health);
    state.health_task.set(
        Task::spawn(ex, health_task(b, std::move(health), shutdown, b->health_period)));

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
    // so on another thread a start may still be installing a connection that this stop is
    // overtaking; taking the slots one by one between waits could stop part of it and leave
    // the rest running.
    auto signal = state.shutdown.take();
    auto depth = state.depth_task.take();
    auto trade = state.trade_task.take();
    auto volume = state.volume_task.take();
    auto company = state.company_task.take();
    auto depth_status = state.depth_status_task.take();
    auto health = state.health_task.take();
    auto luld_signal = state.luld_shutdown.take();
    auto luld = state.luld_task.take();
    if (signal) signal->raise();
    co_await stop_task(std::move(depth));
    co_await stop_task(std::move(trade));
    co_await stop_task(std::move(volume));
    co_await stop_task(std::move(company));
    co_await stop_task(std::move(depth_status));
    co_await stop_task(std::move(health));
    state.health.set(nullptr);
    co_await stop_luld(state, std::move(luld_signal), std::move(luld));
    state.connected.set(false);
    state.protocol.set(std::nullopt);
    state.total_volume.set(0.0);
    state.vwap.set(0.0);
}

namespace {

bool overtaken(const AppState& state, std::uint64_t generation) {
    return state.connection_generation.load() != generation;
}

// With the connect lock held: waits until no disconnect is still stopping, so that the old
// connection is wholly gone and its "disconnected" is out before anything new is reported.
// False once a disconnect issued after `generation` has overtaken the caller.
awaitable<bool> settle(AppState& state, std::uint64_t generation) {
    for (;;) {
        if (overtaken(state, generation)) co_return false;
        if (state.disconnects_stopping.load() == 0) co_return true;
        co_await detail::wait_wakeup(state.disconnect_done);
    }
}

void report_disconnected(const std::shared_ptr<Backend>& b) {
    AppState& state = *b->state;
    b->shell->emit("connection-status", connection_status_payload(false, state.symbol.get(),
                                                                  state.ibkr_rows, std::nullopt));
    if (b->shell->has_window(main_window)) {
        (void)b->shell->set_title(main_window, fmt::format("ovL2 v{}", version_text()));
    }
}

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O2 inlines this frame's allocation down to Asio's aligned_alloc but not its
// release, and then takes Asio's operator delete, which frees that block with free(), for a
// mismatched pair (GCC bug 109224). The frame is allocated and freed by the same class's
// operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// start_connection with the connect lock already held by the caller. A start that a
// disconnect overtakes succeeds with nothing running: the disconnect is the trader's later
// word, the page has been told "disconnected", and an error would only replace that with a
// failure that did not happen.
awaitable<Done> start_locked(std::shared_ptr<Backend> b, std::string symbol,
                             std::uint64_t generation) {
    AppState& state = *b->state;
    auto ex = b->shell->runtime();
    if (!co_await settle(state, generation)) co_return std::monostate{};
    // The running connection is gone before the new one can fail; the page, which still shows
    // it, must hear so from a failure as it would from a disconnect.
    const bool was_connected = state.connected.get();
    auto fail = [&](std::string text) -> Done {
        // Whatever this attempt had started (a tunnel's listener and its authenticated QUIC
        // connection) ends with it, not at the next connect or disconnect.
        if (auto started = state.shutdown.take()) started->raise();
        if (was_connected) report_disconnected(b);
        return Error{std::move(text)};
    };
    co_await stop_connection(b);
    if (overtaken(state, generation)) co_return std::monostate{};
    state.force_emit.store(false);
    state.book.set(OrderBook{});
    state.stats.set(OrderFlowStats{});
    state.symbol.set(symbol);
    state.company_info.set(std::nullopt);
    state.depth_status.set(std::nullopt);
    const ConnectionSettings settings = state.settings.get();
    const bool luld = state.luld_enabled.get();
    if (b->before_install) {
        co_await b->before_install();
        if (overtaken(state, generation)) co_return std::monostate{};
    }
    ShutdownSignal signal(ex);
    const ShutdownWatch watch = signal.watch();
    state.shutdown.with([&](std::optional<ShutdownSignal>& slot) { slot = std::move(signal); });

    // Created before the source starts, so its first report is never missed.
    auto health = std::make_shared<FeedHealth>(ex);
    MarketEventReceivers receivers;
    // The tunnel path has no band or depth-status source: their sending ends are held until the
    // connection is installed and then dropped, so both streams end without delivering anything.
    Sender<DepthStatusEvent> no_status_source;
    Sender<LuldBandEvent> no_band_source;
    if (settings.protocol == "quic-tunnel") {
        const std::string key = settings.api_key.value_or("");
        if (key.empty()) co_return fail("API key is required for quic-tunnel mode");
        if (settings.tunnel_ibkr_host.empty()) {
            co_return fail("Tunnel IBKR Host is required for quic-tunnel mode");
        }
        TunnelOptions tunnel_options;
        tunnel_options.extra_ca_file = b->extra_ca_file;
        auto local = QuicTunnel::start(ex, TunnelConfig{settings.tunnel_quic_url, key, "ibkr"},
                                       watch, tunnel_options);
        if (!local) co_return fail(fmt::format("Failed to start tunnel: {}", local.error()));
        log::get(log::gui)->info("L2 GUI: tunnel started on {}:{} -> {} -> {}",
                                 local->address().to_string(), local->port(),
                                 settings.tunnel_quic_url, settings.tunnel_ibkr_host);
        // Every default but the address: the tunnel's own session, whatever the command line
        // asked of a direct one.
        Args tws_args;
        tws_args.host = local->address().to_string();
        tws_args.port = local->port();
        tws_args.client_id = state.client_id;
        tws_args.ibkr_rows = state.ibkr_rows;
        // The connect lock is held across this wait; it yields to a disconnect (which raises
        // the signal) and each attempt is bounded.
        auto session = co_await start_tws_session(tws_args, symbol, watch, health);
        if (!session) {
            co_return fail(fmt::format("IBKR connect via tunnel failed: {}", session.error()));
        }
        if (overtaken(state, generation)) co_return std::monostate{};
        receivers.depth = std::move(session->depth);
        receivers.trade = std::move(session->trades);
        receivers.volume = std::move(session->volume);
        receivers.contract_info = std::move(session->contract_info);
        std::tie(no_status_source, receivers.depth_status) = make_channel<DepthStatusEvent>(ex, 1);
        std::tie(no_band_source, receivers.luld) = make_channel<LuldBandEvent>(ex, 1);
    } else if (settings.protocol == "direct") {
        if (settings.direct_ibkr_host.empty())
            co_return fail("IBKR Host is required for direct mode");
        auto address = parse_gateway_address(settings.direct_ibkr_host);
        if (!address) co_return fail(address.error());
        Args tws_args;
        tws_args.host = address->host;
        tws_args.port = address->port;
        tws_args.client_id = state.client_id;
        tws_args.ibkr_rows = state.ibkr_rows;
        log::get(log::gui)->info("L2 GUI: connecting directly to IBKR at {} for {}",
                                 settings.direct_ibkr_host, symbol);
        auto channels = make_market_channels(ex);
        receivers = std::move(channels.receivers);
        TwsSourceOptions options;
        options.reconnect_delay = b->tws_reconnect_delay;
        (void)Task::spawn(ex, run_tws_source(std::move(tws_args), symbol, watch,
                                             std::move(channels.senders), health, options));
    } else {
        auto channels = make_market_channels(ex);
        receivers = std::move(channels.receivers);
        if (settings.protocol == "quic") {
            log::get(log::gui)->info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url,
                                     symbol);
            QuicClientOptions options;
            options.reconnect_delay = b->quic_reconnect_delay;
            options.extra_ca_file = b->extra_ca_file;
            options.health = health;
            (void)Task::spawn(ex, QuicRelayClient(symbol, settings.quic_url, settings.api_key, luld,
                                                  watch, std::move(channels.senders), options)
                                      .run());
        } else {
            const std::string url = settings.api_key
                                        ? relay_url_with_key(settings.remote, *settings.api_key)
                                        : settings.remote;
            WsClientOptions options;
            options.reconnect_delay = b->ws_reconnect_delay;
            options.extra_ca_file = b->extra_ca_file;
            options.health = health;
            (void)Task::spawn(
                ex, WsRelayClient(symbol, url, luld, watch, std::move(channels.senders), options)
                        .run());
        }
    }
    finish_connection(b, symbol, settings.protocol, std::move(receivers), watch, std::move(health));
    no_status_source.reset();
    no_band_source.reset();
    // Only a disconnect running on another thread can come between the check above and the
    // end of the install; it may have missed some of the new handles and told the page
    // "disconnected" before the "connected" just sent. Stop the rest and say it again.
    if (overtaken(state, generation)) {
        co_await stop_connection(b);
        report_disconnected(b);
    }
    co_return std::monostate{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Counts a disconnect as stopping for as long as it runs, emission included.
class Stopping {
  public:
    explicit Stopping(AppState& state) : state_(state) { state_.disconnects_stopping.fetch_add(1); }
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;
    ~Stopping() {
        state_.disconnects_stopping.fetch_sub(1);
        state_.disconnect_done.notify();
    }

  private:
    AppState& state_;
};

}  // namespace

awaitable<Done> start_connection(std::shared_ptr<Backend> b, std::string symbol) {
    AppState& state = *b->state;
    const std::uint64_t generation = state.connection_generation.load();
    auto held = co_await state.connect_lock.lock();
    co_return co_await start_locked(std::move(b), std::move(symbol), generation);
}

awaitable<Done> restart_connection(std::shared_ptr<Backend> b) {
    AppState& state = *b->state;
    const std::uint64_t generation = state.connection_generation.load();
    auto held = co_await state.connect_lock.lock();
    // Decided only under the lock: a start under way when the caller changed the flag or the
    // settings may have read the old ones, and it is only now that `connected` says whether
    // such a connection runs.
    if (!co_await settle(state, generation)) co_return std::monostate{};
    const auto symbol = state.symbol.get();
    if (!symbol || !state.connected.get()) co_return std::monostate{};
    co_return co_await start_locked(std::move(b), *symbol, generation);
}

awaitable<void> disconnect(std::shared_ptr<Backend> b) {
    AppState& state = *b->state;
    // Counted as stopping before the generation moves: a start that sees the new generation
    // then also sees this disconnect and waits for it.
    const Stopping stopping(state);
    state.connection_generation.fetch_add(1);
    co_await stop_connection(b);
    report_disconnected(b);
}

}  // namespace tessel::backend
