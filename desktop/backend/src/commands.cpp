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
    const auto health = s.health.get();
    j["link"] = health ? link_status_payload(health->link()) : ordered_json(nullptr);
    const auto protocol = s.protocol.get();
    j["protocol"] = protocol ? ordered_json(*protocol) : ordered_json(nullptr);
    const auto depth_status = s.depth_status.get();
    j["depth_status"] = depth_status ? ordered_json(*depth_status) : ordered_json(nullptr);
    const auto notice = b->settings_file->notice();
    j["settings_notice"] = notice ? ordered_json(*notice) : ordered_json(nullptr);
    co_return j;
}

// The connection settings with what the settings file holds now laid over them: another
// viewer may have saved since this one started.
ConnectionSettings with_stored(ConnectionSettings s, const std::optional<SavedSettings>& stored) {
    if (!stored) return s;
    s.remote = stored->remote.value_or(s.remote);
    s.protocol = stored->protocol.value_or(s.protocol);
    s.quic_url = stored->quic_url.value_or(s.quic_url);
    s.tunnel_quic_url = stored->tunnel_quic_url.value_or(s.tunnel_quic_url);
    s.tunnel_ibkr_host = stored->tunnel_ibkr_host.value_or(s.tunnel_ibkr_host);
    s.direct_ibkr_host = stored->direct_ibkr_host.value_or(s.direct_ibkr_host);
    return s;
}

// Tells the page of a settings file that a write has just kept aside.
void report_new_notice(Backend& b, const std::optional<std::string>& before) {
    auto now = b.settings_file->notice();
    if (!now || now == before) return;
    ordered_json j;
    j["text"] = *now;
    b.shell->emit("settings-notice", j);
}

awaitable<CommandResult> get_settings(std::shared_ptr<Backend> b, const json&, const std::string&) {
    // The key is not part of the file's settings: it stays this window's.
    const ConnectionSettings s = with_stored(b->state->settings.get(), b->settings_file->stored());
    // What the dialog shows from now on; a save changes only what differs from it.
    b->state->settings_shown.set(s);
    ordered_json j;
    j["remote"] = s.remote;
    j["api_key"] = s.api_key.value_or("");
    j["protocol"] = s.protocol;
    j["quic_url"] = s.quic_url;
    j["tunnel_quic_url"] = s.tunnel_quic_url;
    j["tunnel_ibkr_host"] = s.tunnel_ibkr_host;
    j["direct_ibkr_host"] = s.direct_ibkr_host;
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
    const auto notice = b->settings_file->notice();
    (void)b->settings_file->update([depth](SavedSettings& saved) { saved.depth = depth; });
    report_new_notice(*b, notice);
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

// The dialog's values `next` become the connection settings; in the file only the members that
// differ from what the dialog showed (`shown`), or that the file has no value for, change, so
// that a save never puts back a value that another viewer wrote while this dialog was open. The
// members left alone take the file's value, where it holds one, in the connection settings too.
Result<std::monostate> save_dialog(Backend& b, const ConnectionSettings& shown,
                                   const ConnectionSettings& next, bool direct_given) {
    b.state->settings.set(next);
    const bool key_changed = next.api_key != shown.api_key;
    Result<std::monostate> kept = std::monostate{};
    if (key_changed) {
        kept = next.api_key ? b.store->store_api_key(*next.api_key) : b.store->delete_api_key();
        if (!kept) {
            log::get(log::gui)->warn("The credential store did not {} the API key ({})",
                                     next.api_key ? "keep" : "delete", kept.error());
        }
    }
    const auto notice = b.settings_file->notice();
    auto written = b.settings_file->update([&](SavedSettings& saved) {
        auto edit = [](std::optional<std::string>& member, const std::string& was,
                       const std::string& now) {
            // A member the file has no value for takes the dialog's: no other writer's
            // value can be lost there.
            if (now != was || !member) member = now;
        };
        edit(saved.remote, shown.remote, next.remote);
        edit(saved.protocol, shown.protocol, next.protocol);
        edit(saved.quic_url, shown.quic_url, next.quic_url);
        edit(saved.tunnel_quic_url, shown.tunnel_quic_url, next.tunnel_quic_url);
        edit(saved.tunnel_ibkr_host, shown.tunnel_ibkr_host, next.tunnel_ibkr_host);
        if (direct_given)
            edit(saved.direct_ibkr_host, shown.direct_ibkr_host, next.direct_ibkr_host);
        // A key that the store did not keep lives on where it already was: in the file, when
        // the file holds this very key. Any other key in the file is stale or was deleted.
        if (key_changed && (kept || saved.api_key != next.api_key)) saved.api_key.reset();
    });
    report_new_notice(b, notice);
    if (!written) return Error{written.error()};
    b.state->settings.with([&](ConnectionSettings& s) {
        if (s != next) return;  // a later save has replaced it
        ConnectionSettings merged = with_stored(next, *written);
        merged.api_key = next.api_key;
        s = std::move(merged);
    });
    // Until the dialog is shown again, the settings in use are what it would show.
    b.state->settings_shown.set(std::nullopt);
    return std::monostate{};
}

// The dialog's values, checked and laid over what it showed, and then saved; the error text of
// the call otherwise. Outside the coroutine, whose frame then stays small.
Result<std::monostate> save_from_args(Backend& b, const json& args) {
    const auto text = [&](const char* key) { return arg<std::string>(args, "save_settings", key); };
    auto remote = text("remote");
    if (!remote) return Error{remote.error()};
    auto api_key = text("apiKey");
    if (!api_key) return Error{api_key.error()};
    auto protocol = text("protocol");
    if (!protocol) return Error{protocol.error()};
    auto quic_url = text("quicUrl");
    if (!quic_url) return Error{quic_url.error()};
    auto tunnel_quic_url = text("tunnelQuicUrl");
    if (!tunnel_quic_url) return Error{tunnel_quic_url.error()};
    auto tunnel_ibkr_host = text("tunnelIbkrHost");
    if (!tunnel_ibkr_host) return Error{tunnel_ibkr_host.error()};
    const ConnectionSettings shown =
        b.state->settings_shown.get().value_or(b.state->settings.get());
    // A caller that does not know the direct gateway's field leaves it as it is.
    std::optional<std::string> direct_host;
    if (args.is_object() && args.contains("directIbkrHost")) {
        auto given = text("directIbkrHost");
        if (!given) return Error{given.error()};
        direct_host = std::move(*given);
    }
    std::optional<std::string> key;
    if (!api_key->empty()) key = std::move(*api_key);
    const ConnectionSettings next{.remote = std::move(*remote),
                                  .protocol = std::move(*protocol),
                                  .quic_url = std::move(*quic_url),
                                  .tunnel_quic_url = std::move(*tunnel_quic_url),
                                  .tunnel_ibkr_host = std::move(*tunnel_ibkr_host),
                                  .api_key = std::move(key),
                                  .direct_ibkr_host = direct_host.value_or(shown.direct_ibkr_host)};
    return save_dialog(b, shown, next, direct_host.has_value());
}

awaitable<CommandResult> save_settings(std::shared_ptr<Backend> b, const json& args,
                                       const std::string&) {
    if (auto saved = save_from_args(*b, args); !saved) co_return Error{saved.error()};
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
