#include "tessel/backend/commands.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "tessel/backend/connection.hpp"
#include "tessel/backend/forwarding.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/logging.hpp"

namespace tessel::backend {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;

const char* json_type(const json& v) {
    if (v.is_number_unsigned()) return "unsigned integer";
    if (v.is_number_integer()) return "integer";
    if (v.is_number_float()) return "floating point";
    return v.type_name();
}

// One decoded argument, or the rejection text of the call.
template <class T>
Result<T> arg(const json& args, std::string_view cmd, const char* key) {
    auto fail = [&](std::string why) {
        return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why)};
    };
    if (!args.is_object() || !args.contains(key))
        return fail(fmt::format("missing required key {}", key));
    const json& v = args.at(key);
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string())
            return fail(fmt::format("invalid type: {}, expected a string", json_type(v)));
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean())
            return fail(fmt::format("invalid type: {}, expected a boolean", json_type(v)));
        return v.get<bool>();
    } else {
        static_assert(std::is_same_v<T, std::uint64_t>);
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(v.get<std::int64_t>());
        }
        if (v.is_number_integer())
            return fail(
                fmt::format("invalid value: integer `{}`, expected usize", v.get<std::int64_t>()));
        return fail(fmt::format("invalid type: {}, expected usize", json_type(v)));
    }
}

#define ARG(type, name, key)                              \
    auto name##_arg = arg<type>(args, cmd, key);          \
    if (!name##_arg) co_return Error{name##_arg.error()}; \
    type name = std::move(*name##_arg)

using Handler = std::function<awaitable<CommandResult>(std::shared_ptr<Backend>, const json&,
                                                       const std::string&)>;

ordered_json company_json(const std::optional<CompanyInfoPayload>& c) {
    if (!c) return nullptr;
    ordered_json j;
    j["long_name"] = c->long_name;
    j["industry"] = c->industry;
    j["category"] = c->category;
    return j;
}

awaitable<CommandResult> get_state(std::shared_ptr<Backend> b, const json&, const std::string&) {
    AppState& s = *b->state;
    // The page asks once it listens; a book, LULD status or band sent before that (a connect
    // at start-up) would stay unseen until the market next moves, so they go out again.
    s.force_emit.store(true);
    resend_luld(*b);
    ordered_json j;
    const auto symbol = s.symbol.get();
    j["symbol"] = symbol ? ordered_json(*symbol) : ordered_json(nullptr);
    j["connected"] = s.connected.get();
    j["depth"] = s.depth.get();
    j["ibkr_rows"] = s.ibkr_rows;
    j["company_info"] = company_json(s.company_info.get());
    j["stats_visible"] = s.stats_visible.get();
    j["always_on_top"] = s.always_on_top.get();
    j["luld_enabled"] = s.luld_enabled.get();
    co_return j;
}

awaitable<CommandResult> get_settings(std::shared_ptr<Backend> b, const json&, const std::string&) {
    const ConnectionSettings s = b->state->settings.get();
    ordered_json j;
    j["remote"] = s.remote;
    j["api_key"] = s.api_key.value_or("");
    j["protocol"] = s.protocol;
    j["quic_url"] = s.quic_url;
    j["tunnel_quic_url"] = s.tunnel_quic_url;
    j["tunnel_ibkr_host"] = s.tunnel_ibkr_host;
    co_return j;
}

awaitable<CommandResult> set_depth(std::shared_ptr<Backend> b, const json& args,
                                   const std::string&) {
    constexpr std::string_view cmd = "set_depth";
    ARG(std::uint64_t, depth, "depth");
    depth = clamp_display_depth(depth);
    b->state->depth.set(depth);
    b->state->force_emit.store(true);
    // Persisting is best effort: the depth is in use either way.
    (void)b->settings_file->update([depth](SavedSettings& saved) { saved.depth = depth; });
    co_return nullptr;
}

awaitable<CommandResult> set_stats_visible(std::shared_ptr<Backend> b, const json& args,
                                           const std::string&) {
    constexpr std::string_view cmd = "set_stats_visible";
    ARG(bool, visible, "visible");
    b->state->stats_visible.set(visible);
    co_return nullptr;
}

awaitable<CommandResult> set_always_on_top(std::shared_ptr<Backend> b, const json& args,
                                           const std::string& window) {
    constexpr std::string_view cmd = "set_always_on_top";
    ARG(bool, enabled, "enabled");
    b->state->always_on_top.set(enabled);
    auto done = b->shell->set_always_on_top(window, enabled);
    if (!done) co_return Error{done.error()};
    co_return nullptr;
}

awaitable<CommandResult> close_window(std::shared_ptr<Backend> b, const json&,
                                      const std::string& window) {
    auto done = b->shell->close(window);
    if (!done) co_return Error{done.error()};
    co_return nullptr;
}

awaitable<CommandResult> get_version_cmd(std::shared_ptr<Backend>, const json&,
                                         const std::string&) {
    co_return ordered_json(version_text());
}

awaitable<CommandResult> save_settings(std::shared_ptr<Backend> b, const json& args,
                                       const std::string&) {
    constexpr std::string_view cmd = "save_settings";
    ARG(std::string, remote, "remote");
    ARG(std::string, api_key, "apiKey");
    ARG(std::string, protocol, "protocol");
    ARG(std::string, quic_url, "quicUrl");
    ARG(std::string, tunnel_quic_url, "tunnelQuicUrl");
    ARG(std::string, tunnel_ibkr_host, "tunnelIbkrHost");

    std::optional<std::string> key;
    if (!api_key.empty()) key = api_key;
    b->state->settings.set(
        ConnectionSettings{remote, protocol, quic_url, tunnel_quic_url, tunnel_ibkr_host, key});
    const auto kept = key ? b->store->store_api_key(*key) : b->store->delete_api_key();
    if (!kept) {
        log::get(log::gui)->warn("The credential store did not {} the API key ({})",
                                 key ? "keep" : "delete", kept.error());
    }
    auto written = b->settings_file->update([&](SavedSettings& saved) {
        saved.remote = remote;
        saved.protocol = protocol;
        saved.quic_url = quic_url;
        saved.tunnel_quic_url = tunnel_quic_url;
        saved.tunnel_ibkr_host = tunnel_ibkr_host;
        // A key that the store did not keep lives on where it already was: in the file, when
        // the file holds this very key. Any other key in the file is stale or was deleted.
        if (kept || saved.api_key != key) saved.api_key.reset();
    });
    if (!written) co_return Error{written.error()};

    if (auto restarted = co_await restart_connection(b); !restarted)
        co_return Error{restarted.error()};
    co_return nullptr;
}

awaitable<CommandResult> connect(std::shared_ptr<Backend> b, const json& args, const std::string&) {
    constexpr std::string_view cmd = "connect";
    ARG(std::string, raw_symbol, "symbol");
    ARG(std::uint64_t, depth, "depth");
    auto symbol = normalize_symbol(raw_symbol);
    if (!symbol) co_return Error{"Symbol cannot be empty"};
    b->state->depth.set(clamp_display_depth(depth));
    auto started = co_await start_connection(b, *symbol);
    if (!started) co_return Error{started.error()};
    co_return nullptr;
}

awaitable<CommandResult> disconnect_cmd(std::shared_ptr<Backend> b, const json&,
                                        const std::string&) {
    co_await disconnect(std::move(b));
    co_return nullptr;
}

awaitable<CommandResult> set_luld_enabled(std::shared_ptr<Backend> b, const json& args,
                                          const std::string&) {
    constexpr std::string_view cmd = "set_luld_enabled";
    ARG(bool, enabled, "enabled");
    b->state->luld_enabled.set(enabled);
    if (auto restarted = co_await restart_connection(b); !restarted)
        co_return Error{restarted.error()};
    if (!enabled) {
        ordered_json j;
        j["connected"] = false;
        b->shell->emit("luld-connection-status", j);
    }
    co_return nullptr;
}

const std::map<std::string, Handler, std::less<>>& table() {
    static const std::map<std::string, Handler, std::less<>> t = {
        {"connect", connect},
        {"disconnect", disconnect_cmd},
        {"set_luld_enabled", set_luld_enabled},
        {"set_depth", set_depth},
        {"set_stats_visible", set_stats_visible},
        {"set_always_on_top", set_always_on_top},
        {"get_state", get_state},
        {"get_settings", get_settings},
        {"save_settings", save_settings},
        {"close_window", close_window},
        {"get_version", get_version_cmd},
    };
    return t;
}

}  // namespace

bool is_command(std::string_view name) {
    return table().contains(name);
}

std::string get_version() {
    return version_text();
}

awaitable<CommandResult> run_command(std::shared_ptr<Backend> backend, std::string name, json args,
                                     std::string window) {
    const auto& t = table();
    auto it = t.find(name);
    if (it == t.end()) co_return Error{fmt::format("unknown command `{}`", name)};
    if (!args.is_object() && !args.is_null()) {
        co_return Error{fmt::format("invalid args for command `{}`: expected an object", name)};
    }
    co_return co_await it->second(std::move(backend), args, window);
}

}  // namespace tessel::backend
