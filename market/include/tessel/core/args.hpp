#pragma once
// The command line of the viewer programs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessel {

// The build revision (from git at configure time, "unknown" outside a checkout).
const char* build_revision();
// The relay service host used in the default URLs (a build-time setting).
const char* relay_host();

// "0.5.40 (<revision>)": the parser's own version text.
std::string args_version_text();

struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = default_remote();
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = default_quic_url();
    std::string protocol = "quic";
    std::string tunnel_quic_url = default_quic_url();
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/tessel-tui.log";

    static std::string default_remote();
    static std::string default_quic_url();

    bool operator==(const Args&) const = default;
};

// Help or version was asked for: print `text` (to standard output) and exit with `exit_code`.
struct ArgsExit {
    std::string text;
    int exit_code = 0;
};

// Parses a command line (argv[0] included). Help and version requests come back as ArgsExit;
// any other parse error silently yields the complete default Args.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

}  // namespace tessel
