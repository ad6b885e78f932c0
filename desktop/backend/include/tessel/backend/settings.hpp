#pragma once
// The settings file: connection settings and display depth in a small JSON file in the user's
// config folder. The relay API key belongs in the credential store; a key found in a file is
// moved there when the settings are loaded, as far as the store lets it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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
// is not UTF-8, one of the seven members given twice, a value of the wrong type, a negative or
// fractional depth). Accepts an object (absent and null members alike, members with other
// names ignored, repeated or not) or an array of exactly seven values in field order.
std::optional<SavedSettings> parse_settings(std::string_view text);

// <config home>/orvane/tessel-gui/config/settings.json, where the config home is
// XDG_CONFIG_HOME or else HOME/.config, whichever is first an absolute path; nothing when
// neither is.
std::optional<std::filesystem::path> settings_path(const Environment& env);

// HOME/.config/orvane/tessel-gui.json, where older versions kept the settings. Only read.
std::optional<std::filesystem::path> legacy_settings_path(const Environment& env);

// Writes the whole file at settings_path, creating missing folders. The new text goes to a
// temporary file beside it first and then replaces the old file in one rename, so a crash
// leaves either the old or the new file, never a torn one. Takes no lock: writers go through
// SettingsFile.
Result<std::monostate> save_settings_file(const Environment& env, const SavedSettings& settings);

// The settings file of one environment and the lock its writers share. Every change reads,
// changes and writes the file under that lock, so that concurrent writers (set_depth,
// save_settings, the key move) never put back what another has just written. One object per
// process, shared by everything that writes the file.
class SettingsFile {
  public:
    explicit SettingsFile(Environment env) : env_(std::move(env)) {}
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // The stored settings; every field absent when no file can be read. A non-empty key found
    // in the file is written to `store`, and only once the store has kept it is the file
    // rewritten without it at settings_path (also when it came from the legacy file). A key the
    // store did not keep stays in the file and comes back in api_key, so that this session can
    // use it; otherwise api_key is always absent.
    SavedSettings load(CredentialStore& store);

    // Reads the file as it stands (an api_key in it is kept, never moved), lets `change` edit
    // the record and writes it at settings_path. A missing or unreadable file counts as every
    // field absent.
    Result<std::monostate> update(const std::function<void(SavedSettings&)>& change);

  private:
    const Environment env_;
    std::mutex mutex_;
};

}  // namespace tessel::backend
