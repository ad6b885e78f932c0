#pragma once
// Start-up: the merge of command line, stored settings and stored key, and the auto-connect
// decision.

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/backend/app_state.hpp"
#include "tessel/backend/settings.hpp"
#include "tessel/core/args.hpp"

namespace tessel::backend {

// "0.9.1 (<revision>)": what get_version returns and the window titles show.
std::string version_text();

// The display depth the page's slider can show, 10 to 50 price levels. Every way in (the
// command line, the settings file, connect, set_depth) is brought into this range, so the page
// and the backend always mean the same depth.
inline constexpr std::uint64_t min_display_depth = 10;
inline constexpr std::uint64_t max_display_depth = 50;
std::uint64_t clamp_display_depth(std::uint64_t depth);

// Stored values win over the command line; the key comes from the settings file when it is
// still there (the store did not take it), else from the credential store, else from the
// command line. The direct gateway's stored "HOST:PORT" wins over --host and --port (which
// default to 127.0.0.1:4001).
StartupValues merge_startup(const Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key);

// Trimmed of ASCII white space and upper-cased by ASCII rules, whatever the process locale;
// nothing when that leaves an empty text.
std::optional<std::string> normalize_symbol(std::string_view raw);

// The symbol to auto-connect to at start, if any.
std::optional<std::string> auto_connect_symbol(const StartupValues& start);

}  // namespace tessel::backend
