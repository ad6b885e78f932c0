#include "tessel/core/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#ifndef TESSEL_BUILD_REVISION
#define TESSEL_BUILD_REVISION "unknown"
#endif
#ifndef TESSEL_RELAY_HOST
#define TESSEL_RELAY_HOST "relay.orvane.example"
#endif

namespace tessel {

const char* build_revision() {
    return TESSEL_BUILD_REVISION;
}
const char* relay_host() {
    return TESSEL_RELAY_HOST;
}

std::string args_version_text() {
    return fmt::format("0.5.40 ({})", build_revision());
}

std::string Args::default_remote() {
    return fmt::format("wss://{}/api/ws/l2", relay_host());
}
std::string Args::default_quic_url() {
    return fmt::format("quic://{}:4433", relay_host());
}

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
    Args a;
    CLI::App app{"Level II market depth viewer", "tessel"};
    app.set_version_flag("--version", args_version_text());

    app.add_option("symbol", a.symbol,
                   "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
        ->option_text("SYMBOL");
    app.add_option("--host", a.host, "IBKR host (only needed for direct/quic-tunnel modes)")
        ->option_text("HOST");
    app.add_option("--port", a.port, "IBKR port (only needed for direct/quic-tunnel modes)")
        ->option_text("PORT")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--client-id", a.client_id, "IBKR client ID")
        ->option_text("CLIENT_ID")
        ->capture_default_str();
    app.add_option("--ibkr-rows", a.ibkr_rows, "Number of depth rows to request from IBKR")
        ->option_text("IBKR_ROWS")
        ->capture_default_str();
    app.add_option("--depth", a.depth, "Initial display depth (runtime-adjustable with +/- keys)")
        ->option_text("DEPTH")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_flag("--luld-enabled", a.luld_enabled, "Enable LULD price band display on startup");
    app.add_flag("--chart", a.chart, "Enable price chart on startup");
    app.add_option("--remote", a.remote, "Remote WebSocket URL for L2 relay")
        ->option_text("REMOTE")
        ->capture_default_str();
    app.add_option("--api-key", a.api_key,
                   "API key for orvane-api WebSocket endpoints (LULD and remote L2) Can also "
                   "embed in the URL as ?api_key=<key>")
        ->option_text("API_KEY");
    app.add_flag("--direct", a.direct,
                 "Connect directly to IBKR TWS/Gateway instead of via the orvane-api relay. Use "
                 "this when the relay is unavailable");
    app.add_option("--quic-url", a.quic_url, "QUIC URL for L2 relay (quic://host:port)")
        ->option_text("QUIC_URL")
        ->capture_default_str();
    app.add_option("--protocol", a.protocol,
                   "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                   "\"direct\" (IBKR)")
        ->option_text("PROTOCOL")
        ->capture_default_str();
    app.add_option("--tunnel-quic-url", a.tunnel_quic_url,
                   "QUIC URL for tunnel transport (quic://host:port) — used only with "
                   "--protocol quic-tunnel")
        ->option_text("TUNNEL_QUIC_URL")
        ->capture_default_str();
    app.add_option("--tunnel-ibkr-host", a.tunnel_ibkr_host,
                   "IBKR host behind the tunnel (e.g. gateway.example:4001) — required for "
                   "--protocol quic-tunnel")
        ->option_text("TUNNEL_IBKR_HOST");
    app.add_option("--log-level", a.log_level, "Log level (trace, debug, info, warn, error)")
        ->option_text("LOG_LEVEL")
        ->capture_default_str();
    app.add_option("--log-file", a.log_file, "Log file path")
        ->option_text("LOG_FILE")
        ->capture_default_str();

    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last-first
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return ArgsExit{app.help(), 0};
    } catch (const CLI::CallForVersion&) {
        return ArgsExit{args_version_text() + "\n", 0};
    } catch (const CLI::ParseError&) {
        return Args{};
    }
    return a;
}

}  // namespace tessel
