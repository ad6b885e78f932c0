#pragma once
// The command line of the viewer programs. Plain functions on values: safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessel {

// The git revision the program was built from ("unknown" outside a checkout). Taken at every
// build, so a rebuild after a new commit shows the new revision.
const char* build_revision();
// The relay service host used in the default URLs (a build-time setting).
const char* relay_host();
// The program's version (CMake's PROJECT_VERSION), e.g. "0.9.1".
const char* program_version();

// "<version> (<revision>)", e.g. "0.9.1 (3f2a1c9e0b7d)": the text --version prints.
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
    // One of "ws", "quic", "quic-tunnel", "direct".
    std::string protocol = "quic";
    std::string tunnel_quic_url = default_quic_url();
    std::optional<std::string> tunnel_ibkr_host;
    // One of "trace", "debug", "info", "warn", "error".
    std::string log_level = "info";
    // Log lines are also appended here when set.
    std::optional<std::string> log_file;

    static std::string default_remote();
    static std::string default_quic_url();

    bool operator==(const Args&) const = default;
};

// The program should print `text` on `stream` and exit with `exit_code`, without opening a
// window: 0 on standard output for --help and --version, 2 on standard error for a command line
// it cannot use.
struct ArgsExit {
    enum class Stream { standard_output, standard_error };

    std::string text;
    int exit_code = 0;
    Stream stream = Stream::standard_output;

    bool operator==(const ArgsExit&) const = default;
};

// Parses a command line (argv[0] included). Help, version and every parse error come back as
// ArgsExit; the error's text is "<program>: <what is wrong>\nRun with --help for more
// information.\n", where <program> is argv[0]'s file name.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

}  // namespace tessel
