/*
 * Turns the command line into either filled-in settings or an exit record with the text, exit code
 * and stream to finish with; nothing here prints or ends the process. CLI11 runs the validators
 * while it parses, so a bad value arrives as a parse exception and leaves as a usage error.
 * Whether --direct and --protocol agree is settled after parsing, because that needs both answers.
 * The version text and the default relay URLs are built from macros that the build may define.
 */
#include "tessel/core/args.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0.0.0"
#endif
#ifndef TESSEL_RELAY_HOST
#define TESSEL_RELAY_HOST "relay.orvane.example"
#endif

namespace tessel {

const char* relay_host() {
    return TESSEL_RELAY_HOST;
}
const char* program_version() {
    return TESSEL_VERSION;
}

std::string args_version_text() {
    return fmt::format("{} ({})", program_version(), build_revision());
}

// Shares relay_host() with the QUIC default, so a build that defines TESSEL_RELAY_HOST moves both
// URLs together.
std::string Args::default_remote() {
    return fmt::format("wss://{}/api/ws/l2", relay_host());
}
std::string Args::default_quic_url() {
    return fmt::format("quic://{}:4433", relay_host());
}

namespace {

// Decimal digits only, within [min, max]. CLI11's own conversion reads "-5" into an unsigned
// value as a huge number and "010" as octal, so the text is checked here and handed on in its
// plain decimal form (hence a transform, not a check, which would only see a copy).
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
    // The upper bound is named only when it is a real limit: --depth, which allows the whole
    // 64-bit range, says "of 0 or more", while --port says "from 1 to 65535".
    const std::string wanted = max == std::numeric_limits<std::uint64_t>::max()
                                   ? fmt::format("must be a whole number of {} or more", min)
                                   : fmt::format("must be a whole number from {} to {}", min, max);
    // The bounds and the message are captured by value because the option keeps the validator
    // after this function has returned.
    return CLI::Validator(
        [min, max, wanted](std::string& input) -> std::string {
            // from_chars stops quietly at the first character it cannot use, so "12x" would pass
            // as 12 without this check of the whole text.
            const bool digits =
                !input.empty() && std::all_of(input.begin(), input.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
            std::uint64_t value = 0;
            const char* end = input.data() + input.size();
            // A number too large for 64 bits makes from_chars report an error, so twenty-five
            // nines are refused here rather than wrapped into the range.
            if (!digits || std::from_chars(input.data(), end, value).ec != std::errc{} ||
                value < min || value > max) {
                return fmt::format("{}, not {}", wanted, input);
            }
            // For example, "0080" given to --port goes on to CLI11's conversion as "80".
            input = std::to_string(value);
            // CLI11 reads an empty result as success and any other text as the reason for refusal.
            return {};
        },
        "");
}

// The match is exact and case-sensitive, so "WS" is refused where "ws" is allowed. The input is
// never changed, which is why a plain check is enough here.
CLI::Validator one_of(std::vector<std::string> allowed) {
    return CLI::Validator(
        [allowed](std::string& input) -> std::string {
            if (std::find(allowed.begin(), allowed.end(), input) != allowed.end()) return {};
            return fmt::format("must be one of {}, not {}", fmt::join(allowed, ", "), input);
        },
        "");
}

// Keeps only the last path component, so "/opt/bin/viewer" gives "viewer". The fixed name covers
// an empty argv and a first entry without a file name, such as "bin/".
std::string program_name(const std::vector<std::string>& argv) {
    if (!argv.empty()) {
        auto name = std::filesystem::path(argv.front()).filename().string();
        if (!name.empty()) return name;
    }
    return "tessel-gui";
}

ArgsExit usage_error(const std::vector<std::string>& argv, const std::string& what) {
    return ArgsExit{
        .text = fmt::format("{}: {}\nRun with --help for more information.\n", program_name(argv),
                            what),
        .exit_code = 2,
        .stream = ArgsExit::Stream::standard_error,
    };
}

}  // namespace

// Each option writes straight into its variable, so one that is not given keeps the initial value
// from Args.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
    Args a;
    // Kept apart from a.protocol so that an option left out can be told from one that names the
    // default; the conflict test below depends on it.
    std::optional<std::string> protocol;
    CLI::App app{"Level II market depth viewer", "tessel"};
    app.set_version_flag("--version", args_version_text());

    app.add_option("symbol", a.symbol,
                   "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
        ->option_text("SYMBOL");
    app.add_option("--host", a.host,
                   "TWS / IB Gateway host for --protocol direct (default 127.0.0.1)")
        ->option_text("HOST");
    app.add_option("--port", a.port, "TWS / IB Gateway port for --protocol direct (default 4001)")
        ->option_text("PORT")
        ->transform(whole_number(1, 65535));
    app.add_option("--client-id", a.client_id, "IBKR client ID (0 to 2147483647)")
        ->option_text("CLIENT_ID")
        ->transform(whole_number(0, std::numeric_limits<std::int32_t>::max()))
        ->capture_default_str();
    app.add_option("--ibkr-rows", a.ibkr_rows,
                   "Number of depth rows to request from IBKR (1 to 50)")
        ->option_text("IBKR_ROWS")
        ->transform(whole_number(1, 50))
        ->capture_default_str();
    app.add_option("--depth", a.depth, "Initial display depth (runtime-adjustable with +/- keys)")
        ->option_text("DEPTH")
        ->transform(whole_number(0, std::numeric_limits<std::uint64_t>::max()))
        ->capture_default_str();
    app.add_flag("--luld-enabled", a.luld_enabled, "Enable LULD price band display on startup");
    app.add_flag("--chart", a.chart, "Price chart (not available yet: accepted and ignored)");
    app.add_option("--remote", a.remote, "Remote WebSocket URL for L2 relay")
        ->option_text("REMOTE")
        ->capture_default_str();
    app.add_option("--api-key", a.api_key,
                   "API key for orvane-api WebSocket endpoints (LULD and remote L2). Can also "
                   "embed in the URL as ?api_key=<key>")
        ->option_text("API_KEY");
    app.add_flag("--direct", a.direct,
                 "Connect directly to IBKR TWS/Gateway instead of via the orvane-api relay (the "
                 "same as --protocol direct). Use this when the relay is unavailable");
    app.add_option("--quic-url", a.quic_url, "QUIC URL for L2 relay (quic://host:port)")
        ->option_text("QUIC_URL")
        ->capture_default_str();
    // default_str only sets the text shown in the help; without the option, protocol stays empty.
    app.add_option("--protocol", protocol,
                   "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                   "\"direct\" (IBKR)")
        ->option_text("PROTOCOL")
        ->default_str(a.protocol)
        ->check(one_of({"ws", "quic", "quic-tunnel", "direct"}));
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
        ->capture_default_str()
        ->check(one_of({"trace", "debug", "info", "warn", "error"}));
    app.add_option("--log-file", a.log_file,
                   "Also append the log lines to this file (a new file is readable by you only)")
        ->option_text("LOG_FILE")
        ->check(CLI::Validator(
            [](std::string& input) -> std::string {
                return input.empty() ? "must be a file path, not empty" : "";
            },
            ""));

    // Skips the program name; with an empty argv the offset is 0, as stepping past the end would
    // be undefined.
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last-first
    try {
        // Help, version and unexpected arguments are all thrown as kinds of ParseError, so their
        // handlers must come before the general one; otherwise --help would end as a usage error
        // with code 2.
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return ArgsExit{app.help(), 0};
    } catch (const CLI::CallForVersion&) {
        return ArgsExit{args_version_text() + "\n", 0};
    } catch (const CLI::ExtrasError&) {
        // Only the first unexpected argument is named, and an option without its "=value":
        // what follows is often its value, and the value of a mistyped --api-key is a secret.
        const auto extras = app.remaining();
        std::string first = extras.empty() ? std::string("?") : extras.front();
        // "--foo=bar" is reported as "--foo"; without an equals sign, find returns npos and substr
        // keeps the whole text.
        if (first.starts_with('-')) first = first.substr(0, first.find('='));
        return usage_error(argv, fmt::format("The following argument was not expected: {}", first));
    } catch (const CLI::ParseError& e) {
        return usage_error(argv, e.what());
    }
    // Giving --direct together with --protocol direct is redundant but accepted; only a different
    // transport is a conflict.
    if (protocol && a.direct && *protocol != "direct") {
        return usage_error(argv, fmt::format("--direct conflicts with --protocol {}", *protocol));
    }
    // Both spellings end with the two fields set alike, so either one can be tested later.
    // Comparing an empty optional with "direct" is simply false.
    if (a.direct || protocol == "direct") {
        a.direct = true;
        a.protocol = "direct";
    } else if (protocol) {
        a.protocol = *protocol;
    }
    return a;
}

}  // namespace tessel
