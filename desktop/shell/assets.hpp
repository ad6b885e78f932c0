#pragma once
// The page files compiled into the program.

#include <optional>
#include <string_view>

namespace tessel::shell {

struct Asset {
    std::string_view bytes;
    const char* mime;
};

// "/index.html", "/main.js", "/styles.css" ("/" is index.html); nothing for any other path.
std::optional<Asset> find_asset(std::string_view path);

// The script that installs the page bridge before the page's own scripts run.
std::string_view bridge_script();

// The page's policy plus the hash of its one inline script, computed at build time.
std::string_view content_security_policy();

}  // namespace tessel::shell
