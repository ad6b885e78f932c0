#pragma once
// The settings file: connection settings and display depth in a small JSON file in the user's
// config folder. The relay API key belongs in the credential store; a key found in a file is
// moved there by load_settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessel/backend/credential_store.hpp"
#include "tessel/core/result.hpp"

namespace tessel::backend {

// The process environment as far as settings care. Passed in rather than read from the process
// so that tests can point the code at a temporary home.
struct Environment {
    std::optional<std::string> home{};             // HOME
    std::optional<std::string> xdg_config_home{};  // XDG_CONFIG_HOME

    static Environment from_process();
};

// Every field is optional; an absent field falls back to the command-line value at start-up.
struct SavedSettings {
    std::optional<std::string> remote{};
    std::optional<std::string> api_key{};
    std::optional<std::string> protocol{};
    std::optional<std::string> quic_url{};
    std::optional<std::uint64_t> depth{};
    std::optional<std::string> tunnel_quic_url{};
    std::optional<std::string> tunnel_ibkr_host{};

    bool operator==(const SavedSettings&) const = default;
};

// The file text: one member per line in field order, two-space indent, absent fields as null,
// no newline after the closing brace.
std::string serialize_settings(const SavedSettings& settings);

// Reads a file's text; nothing when the file is unreadable as a whole (malformed JSON, text that
// is not UTF-8, a member given twice, a value of the wrong type, a negative or fractional
// depth). Accepts an object (absent and null members alike, unknown members ignored) or an
// array of exactly seven values in field order.
std::optional<SavedSettings> parse_settings(std::string_view text);

// <config home>/orvane/tessel-gui/config/settings.json, where the config home is
// XDG_CONFIG_HOME or else HOME/.config, whichever is first an absolute path; nothing when
// neither is.
std::optional<std::filesystem::path> settings_path(const Environment& env);

// HOME/.config/orvane/tessel-gui.json, where older versions kept the settings. Only read.
std::optional<std::filesystem::path> legacy_settings_path(const Environment& env);

// The stored settings, never with an api_key; every field absent when no file can be read.
// A non-empty key found in the file is written to `store` and the file is rewritten without it
// at settings_path (also when it came from the legacy file); errors of both writes are ignored.
SavedSettings load_settings(const Environment& env, CredentialStore& store);

// Writes the whole file at settings_path, creating missing folders. The new text goes to a
// temporary file beside it first and then replaces the old file in one rename, so a crash
// leaves either the old or the new file, never a torn one.
Result<std::monostate> save_settings_file(const Environment& env, const SavedSettings& settings);

}  // namespace tessel::backend
