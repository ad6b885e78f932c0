#pragma once
// The commands the page calls. Each takes a JSON object of arguments (lower camel case keys)
// and returns JSON or an error text. Unknown names and undecodable arguments are rejected
// before any handler runs.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tessel/backend/app_state.hpp"
#include "tessel/backend/credential_store.hpp"
#include "tessel/backend/settings.hpp"
#include "tessel/backend/shell.hpp"
#include "tessel/core/extra_ca.hpp"
#include "tessel/core/result.hpp"

namespace tessel::backend {

// Everything a command may touch. Shared by counted reference with every task.
struct Backend {
    std::shared_ptr<AppState> state;
    std::shared_ptr<Shell> shell;
    // The one settings file of the process, whose lock every writer shares.
    std::shared_ptr<SettingsFile> settings_file;
    std::shared_ptr<CredentialStore> store;
    // Further trusted certificate authorities for the relay clients (a local relay with its own
    // CA). Verification itself is never switched off.
    ExtraCa extra_ca_file{};
    // Pauses and bounds of the relay clients; tests shorten them, the product never does.
    std::chrono::milliseconds ws_reconnect_delay = std::chrono::seconds(5);
    std::chrono::milliseconds quic_reconnect_delay = std::chrono::seconds(3);
    std::chrono::milliseconds tws_reconnect_delay = std::chrono::seconds(3);
    std::chrono::milliseconds depth_tick = std::chrono::milliseconds(100);
    std::chrono::milliseconds health_period = std::chrono::seconds(1);
    // Awaited by a start once it has stopped the old connection and read the settings and the
    // LULD flag, just before it starts the new one, so that a test can put another command at
    // that moment. Unset in the product, where a start does not suspend there.
    std::function<boost::asio::awaitable<void>()> before_install{};
};

using CommandResult = Result<nlohmann::ordered_json>;

bool is_command(std::string_view name);

// get_version answers without the runtime; the shell may call this on its own thread.
std::string get_version();

// Runs the named command for the window `window`.
boost::asio::awaitable<CommandResult> run_command(std::shared_ptr<Backend> backend,
                                                  std::string name, nlohmann::json args,
                                                  std::string window);

}  // namespace tessel::backend
