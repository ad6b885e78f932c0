#pragma once
// The settings file: connection settings and display depth in a small JSON file in the user's
// config folder. The relay API key belongs in the credential store; a key found in a file is
// moved there when the settings are loaded, as far as the store lets it. A user's settings are
// never lost to a file this version cannot read, nor to another window writing at the same time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
    std::optional<std::string> direct_ibkr_host{};  // "HOST:PORT" of a TWS / IB Gateway

    bool operator==(const SavedSettings&) const = default;
};

// The file text: one member per line in field order, two-space indent, absent fields as null,
// no newline after the closing brace.
std::string serialize_settings(const SavedSettings& settings);

// A file's text as read: the settings, and the names of the members that held a value of the
// wrong type (a text where a depth belongs, a negative or fractional depth, a number, boolean,
// array or object where a text belongs), in file order. Each such member reads as absent on its
// own; every other member is kept.
struct ReadSettings {
    SavedSettings settings;
    std::vector<std::string> dropped;
};

// Reads a file's text. Fails, with a plain reason that never quotes the text, when the file is
// unreadable as a whole: malformed JSON, text that is not UTF-8, one of our members given twice,
// a document that is neither an object nor an array of seven or eight values. Accepts an object
// (absent and null members alike, members with other names ignored, repeated or not) or an
// array of exactly eight values in field order, or of the first seven as older versions wrote
// it.
Result<ReadSettings> read_settings_text(std::string_view text);

// read_settings_text's settings; nothing when the text is unreadable as a whole.
std::optional<SavedSettings> parse_settings(std::string_view text);

// <config home>/orvane/tessel-gui/config/settings.json, where the config home is
// XDG_CONFIG_HOME or else HOME/.config, whichever is first an absolute path; nothing when
// neither is.
std::optional<std::filesystem::path> settings_path(const Environment& env);

// HOME/.config/orvane/tessel-gui.json, where older versions kept the settings. Only read.
std::optional<std::filesystem::path> legacy_settings_path(const Environment& env);

// Writes the whole file at settings_path, creating missing folders (mode 0700). The new text
// goes to a temporary file of mode 0600 beside it first and then replaces the old file in one
// rename, so a crash leaves either the old or the new file, never a torn one, and the file is
// always private to its owner. Takes no lock: writers go through SettingsFile.
Result<std::monostate> save_settings_file(const Environment& env, const SavedSettings& settings);

// The settings file of one environment and the locks its writers share. Every change reads,
// changes and writes the file while holding both a mutex (the threads of this process) and an
// advisory flock on settings.json.lock beside the file (other processes), so that concurrent
// writers (set_depth, save_settings, the key move, another running viewer) never put back what
// another has just written.
//
// A file that cannot be read as a whole is never written over: the first load or write that
// meets it renames it to settings.json.unreadable-<UTC time> in the same folder (or, where no
// rename is possible, copies it there byte for byte), logs a warning on the gui target, and
// goes on from defaults; notice() then names the kept file for the window. When it can be
// neither renamed nor copied it is left alone and no write replaces it.
//
// Thread rules: every member may be called from any thread. load and update block their thread
// on the locks and on file I/O for as long as another writer holds them (a few milliseconds);
// stored and notice never wait for a writer.
class SettingsFile {
  public:
    explicit SettingsFile(Environment env) : env_(std::move(env)) {}
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // The stored settings; every field absent when there is no file or it cannot be read (it is
    // then kept aside as above). A member of the wrong type is logged at Warn by name and reads
    // as absent. A non-empty key found in the file is written to `store`, and only once the
    // store has kept it is the file rewritten without it at settings_path (also when it came
    // from the legacy file). A key the store did not keep stays in the file and comes back in
    // api_key, so that this session can use it; otherwise api_key is always absent.
    SavedSettings load(CredentialStore& store);

    // Reads the file as it stands (an api_key in it is kept, never moved; members of the wrong
    // type read as absent), lets `change` edit the record and writes it at settings_path;
    // returns the record written. A missing file counts as every field absent; an unreadable one
    // is kept aside first, and the write fails when it cannot be.
    Result<SavedSettings> update(const std::function<void(SavedSettings&)>& change);

    // The file's settings as they stand, api_key included, for showing them: no lock, no move,
    // no log. Nothing when there is no file or it cannot be read.
    std::optional<SavedSettings> stored() const;

    // "Settings file could not be read; kept as <path>" once an unreadable file was met, for the
    // window's notice line; nothing before.
    std::optional<std::string> notice() const;

  private:
    const Environment env_;
    std::mutex mutex_;
    mutable std::mutex notice_mutex_;
    std::optional<std::string> notice_;
    // The file last kept aside by a copy (it could not be renamed): device, inode, size and
    // change time, so that later writes do not copy it again.
    std::optional<std::array<std::int64_t, 5>> copied_;

    // Keeps the unreadable file at `path` aside and sets the notice; an error when the file
    // stays where it is. Called with both locks held.
    Result<std::monostate> keep_aside(const std::filesystem::path& path, const std::string& why);
};

}  // namespace tessel::backend
