// A viewer's settings traffic without its window, for the settings tests that need two real
// processes on one settings file: starts as the program does (load, merge) in the HOME it is
// given, then for SECONDS seconds opens the settings dialog (get_settings), saves it with its
// own members changed (save_settings) and, as writer "a", moves the depth slider (set_depth).
// After every command it checks that the file still holds its own latest values, which no
// other writer may change. Prints one JSON line: its iterations, the checks that failed, and
// its last values.
//
// Usage: settings_writer a|b SECONDS
//   a owns remote and depth; b owns quic_url, tunnel_ibkr_host and direct_ibkr_host.
//
// Single-threaded: the commands run one after another on one io_context.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "recording_shell.hpp"
#include "run_async.hpp"
#include "tessel/backend/commands.hpp"
#include "tessel/backend/settings.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/args.hpp"

using namespace tessel;
using namespace tessel::backend;
using nlohmann::json;

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "a" && std::string(argv[1]) != "b")) {
        std::fputs("usage: settings_writer a|b SECONDS\n", stderr);
        return 2;
    }
    const bool a = std::string(argv[1]) == "a";
    const auto run_for = std::chrono::seconds(std::atoi(argv[2]));

    boost::asio::io_context ctx;
    auto file = std::make_shared<SettingsFile>(Environment::from_process());
    auto store = std::make_shared<MemoryCredentialStore>();
    const SavedSettings saved = file->load(*store);
    const StartupValues start = merge_startup(Args{}, saved, std::nullopt);
    auto backend = std::make_shared<Backend>(
        Backend{std::make_shared<AppState>(ctx.get_executor(), start),
                std::make_shared<test::RecordingShell>(ctx.get_executor()), file, store});
    auto call = [&](const char* name, json args) {
        auto r = test::run_until(ctx, run_command(backend, name, std::move(args), "main"));
        if (!r) {
            std::fprintf(stderr, "%s failed: %s\n", name, r.error().c_str());
            std::exit(1);
        }
        return *r;
    };

    int iterations = 0;
    int violations = 0;
    json last;
    const auto deadline = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < deadline) {
        ++iterations;
        const json shown = call("get_settings", json::object());
        json dialog = {{"remote", shown["remote"]},
                       {"apiKey", shown["api_key"]},
                       {"protocol", shown["protocol"]},
                       {"quicUrl", shown["quic_url"]},
                       {"tunnelQuicUrl", shown["tunnel_quic_url"]},
                       {"tunnelIbkrHost", shown["tunnel_ibkr_host"]},
                       {"directIbkrHost", shown["direct_ibkr_host"]}};
        if (a) {
            last["remote"] = fmt::format("wss://a-{}", iterations);
            dialog["remote"] = last["remote"];
        } else {
            last["quic_url"] = fmt::format("quic://b-{}:4433", iterations);
            last["tunnel_ibkr_host"] = fmt::format("b-tunnel-{}:4001", iterations);
            last["direct_ibkr_host"] = fmt::format("b-direct-{}:4002", iterations);
            dialog["quicUrl"] = last["quic_url"];
            dialog["tunnelIbkrHost"] = last["tunnel_ibkr_host"];
            dialog["directIbkrHost"] = last["direct_ibkr_host"];
        }
        call("save_settings", dialog);
        if (a) {
            last["depth"] = 10 + iterations % 41;
            call("set_depth", {{"depth", last["depth"]}});
        }

        const auto now = file->stored();
        const bool mine_kept =
            now && (a ? now->remote == last["remote"].get<std::string>() &&
                            now->depth == last["depth"].get<std::uint64_t>()
                      : now->quic_url == last["quic_url"].get<std::string>() &&
                            now->tunnel_ibkr_host == last["tunnel_ibkr_host"].get<std::string>() &&
                            now->direct_ibkr_host == last["direct_ibkr_host"].get<std::string>());
        if (!mine_kept) ++violations;
    }
    json out = {{"iterations", iterations}, {"violations", violations}, {"last", last}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
