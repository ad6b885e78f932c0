#include "tessel/backend/startup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tessel/broker/ibkr_client.hpp"

namespace tessel::backend {

std::string version_text() {
    return args_version_text();
}

std::uint64_t clamp_display_depth(std::uint64_t depth) {
    return std::clamp(depth, min_display_depth, max_display_depth);
}

StartupValues merge_startup(const Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key) {
    StartupValues v;
    v.settings.remote = saved.remote.value_or(args.remote);
    v.settings.protocol = saved.protocol.value_or(args.protocol);
    v.settings.quic_url = saved.quic_url.value_or(args.quic_url);
    v.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
    v.settings.tunnel_ibkr_host =
        saved.tunnel_ibkr_host.value_or(args.tunnel_ibkr_host.value_or(std::string{}));
    v.settings.direct_ibkr_host = saved.direct_ibkr_host.value_or(tws_address(args));
    // A key still in the file is one the store could not take: it is newer than anything the
    // store holds, as a key moved from the file would have replaced the stored one.
    if (saved.api_key) {
        v.settings.api_key = saved.api_key;
    } else {
        v.settings.api_key = stored_key ? stored_key : args.api_key;
    }
    v.depth = clamp_display_depth(saved.depth.value_or(args.depth));
    v.ibkr_rows = args.ibkr_rows;
    v.client_id = args.client_id;
    v.luld_enabled = args.luld_enabled;
    v.symbol = args.symbol;
    return v;
}

// ASCII rules rather than <cctype>: GTK sets the process locale from the environment, and under
// a Turkish locale toupper leaves 'i' alone (its capital is the dotted I, which is not a byte).
std::optional<std::string> normalize_symbol(std::string_view raw) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
    if (raw.empty()) return std::nullopt;
    std::string out(raw);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return out;
}

std::optional<std::string> auto_connect_symbol(const StartupValues& start) {
    if (!start.symbol) return std::nullopt;
    return normalize_symbol(*start.symbol);
}

}  // namespace tessel::backend
