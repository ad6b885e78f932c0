#include "tessel/backend/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tessel/core/file_ops.hpp"
#include "tessel/core/logging.hpp"

namespace tessel::backend {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Field order of the file, which is also the order of the array form. The direct gateway came
// last, so an array of the first seven values (an older file) still reads.
enum Field : int {
    remote,
    api_key,
    protocol,
    quic_url,
    depth,
    tunnel_quic_url,
    tunnel_ibkr_host,
    direct_ibkr_host
};
constexpr int field_count = 8;
constexpr std::size_t legacy_array_size = 7;
constexpr std::array<std::string_view, field_count> field_names = {
    "remote", "api_key",         "protocol",         "quic_url",
    "depth",  "tunnel_quic_url", "tunnel_ibkr_host", "direct_ibkr_host"};

std::optional<std::string>* text_field(SavedSettings& s, int field) {
    switch (field) {
        case remote:
            return &s.remote;
        case api_key:
            return &s.api_key;
        case protocol:
            return &s.protocol;
        case quic_url:
            return &s.quic_url;
        case tunnel_quic_url:
            return &s.tunnel_quic_url;
        case tunnel_ibkr_host:
            return &s.tunnel_ibkr_host;
        case direct_ibkr_host:
            return &s.direct_ibkr_host;
        default:
            return nullptr;
    }
}

// Builds SavedSettings straight from the parser's events, so that a member given twice can be
// seen (a DOM keeps only one of them). A value of the wrong type for one of our members drops
// that member alone; anything that makes the document as a whole unreadable stops the parse
// with a reason that names no part of the text (it may hold a key).
class SettingsReader {
  public:
    using string_t = json::string_t;

    ReadSettings result() && { return {std::move(out_), std::move(dropped_)}; }
    std::string reason() && {
        return reason_.empty() ? std::string("it is not valid JSON in UTF-8") : std::move(reason_);
    }

    bool null() {
        return scalar([](int) { return true; });
    }
    bool boolean(bool) {
        return scalar([this](int field) { return drop(field); });
    }
    bool number_integer(json::number_integer_t) {
        // Only negative numbers arrive here, "-0" included.
        return scalar([this](int field) { return drop(field); });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar([&](int field) {
            if (field != depth) return drop(field);
            out_.depth = v;
            return true;
        });
    }
    bool number_float(json::number_float_t, const string_t&) {
        // Fractions, exponents and integers too large for a machine word.
        return scalar([this](int field) { return drop(field); });
    }
    bool string(string_t& v) {
        return scalar([&](int field) {
            auto* target = text_field(out_, field);
            if (target == nullptr) return drop(field);
            *target = std::move(v);
            return true;
        });
    }
    bool binary(json::binary_t&) { return fail("it holds binary data"); }

    bool start_object(std::size_t) { return open(Top::object); }
    bool start_array(std::size_t) { return open(Top::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (level_ != 1) return true;  // inside an ignored member
        member_ = unknown;
        for (int f = 0; f < field_count; ++f) {
            if (field_names[f] == k) member_ = f;
        }
        // Only our own members must be unique: a file that another program (or a newer
        // version) extended with a repeated member of its own stays readable.
        if (member_ == unknown) return true;
        if (!std::exchange(seen_[static_cast<std::size_t>(member_)], true)) return true;
        return fail(fmt::format("member \"{}\" is given twice", field_names[member_]));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        // The library's message quotes the text around the fault, so it is not passed on.
        return false;
    }

  private:
    enum class Top { none, object, array };
    static constexpr int unknown = -1;
    static constexpr int invalid = -2;

    bool fail(std::string why) {
        if (reason_.empty()) reason_ = std::move(why);
        return false;
    }

    bool drop(int field) {
        dropped_.emplace_back(field_names[field]);
        return true;
    }

    // The field the next value at the top level belongs to: unknown for a member with another
    // name, invalid past the last array element.
    int next_field() {
        if (top_ == Top::object) return member_;
        const int index = static_cast<int>(elements_++);
        return index < field_count ? index : invalid;
    }

    template <class Assign>
    bool scalar(Assign assign) {
        if (level_ == 0) return fail("it holds neither a JSON object nor an array");
        if (level_ > 1) return true;
        const int field = next_field();
        if (field == invalid) return too_many();
        if (field == unknown) return true;
        return assign(field);
    }

    bool open(Top kind) {
        if (level_ == 0) {
            top_ = kind;
        } else if (level_ == 1) {
            // A container is never a valid field value: it drops its member. Either way what
            // it holds is skipped, as everything below the top level is.
            const int field = next_field();
            if (field == invalid) return too_many();
            if (field != unknown) drop(field);
        }
        ++level_;
        return true;
    }

    bool close() {
        --level_;
        if (level_ != 0 || top_ != Top::array || elements_ == field_count ||
            elements_ == legacy_array_size) {
            return true;
        }
        return fail(fmt::format("its array holds {} values, not 7 or 8", elements_));
    }

    bool too_many() { return fail("its array holds more than 8 values"); }

    SavedSettings out_;
    std::vector<std::string> dropped_;
    std::string reason_;
    Top top_ = Top::none;
    int level_ = 0;
    int member_ = unknown;
    std::size_t elements_ = 0;
    std::array<bool, field_count> seen_{};
};

std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_text(int err) {
    return std::system_category().message(err);
}

// The whole text of a file, or the system's reason why not (a folder, a file its reader may
// not read, a failing disk).
Result<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error{error_text(errno)};
    std::string text;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{error_text(errno)};
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates a new file beside `path` under a name nobody else uses, so that concurrent writers
// never share a temporary file. Its mode is exactly 0600 whatever the umask: the settings may
// name private hosts, and an older version may have left a key in them.
std::pair<int, fs::path> create_temporary(const fs::path& path) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        const auto tag = (std::uint64_t{random()} << 32) | random();
        fs::path candidate =
            path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), tag);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::fchmod(fd, 0600);
        if (fd >= 0 || errno != EEXIST || attempt == 16) return {fd, std::move(candidate)};
    }
}

Result<std::monostate> replace_file(const fs::path& path, std::string_view text) {
    auto [raw_fd, temporary] = create_temporary(path);
    if (raw_fd < 0) {
        return Error{fmt::format("could not write {}: {}", path.string(), error_text(errno))};
    }
    UniqueFd fd(raw_fd);
    int err = 0;
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) err = errno;
    if (fd.reset() != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temporary.c_str());
        return Error{fmt::format("could not write {}: {}", path.string(), error_text(err))};
    }
    // Makes the rename itself durable; the file is already complete either way.
    sync_folder(path.parent_path());
    return std::monostate{};
}

// Creates every missing folder of `dir` with mode 0700; folders that exist keep their mode.
Result<std::monostate> create_private_folders(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            ::chmod(partial.c_str(), 0700);  // whatever the umask took away
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Error{fmt::format("could not create {}: {}", partial.string(),
                                 error_text(err == EEXIST ? ENOTDIR : err))};
    }
    return std::monostate{};
}

// An exclusive flock on the lock file, held until destroyed. The lock file is never removed:
// a process that opened it just before a removal would lock a file nobody else sees.
Result<UniqueFd> lock_beside(const fs::path& settings) {
    const fs::path lock_path = settings.parent_path() / (settings.filename().string() + ".lock");
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return Error{fmt::format("could not open {}: {}", lock_path.string(), error_text(errno))};
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return Error{
                fmt::format("could not lock {}: {}", lock_path.string(), error_text(errno))};
        }
    }
    return fd;
}

// "20261218T071502Z": sorts by time, and is a valid file name everywhere.
std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::array<char, 32> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text.data(), n);
}

// Copies `from` to the new file `to` byte for byte with the same mode; fails with EEXIST when
// `to` exists.
int copy_file_exactly(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EISDIR;
    const mode_t mode = st.st_mode & 07777;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0) return errno;
    int err = 0;
    if (::fchmod(out.get(), mode) != 0) err = errno;
    std::array<char, 4096> buffer;
    while (err == 0) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        if (!write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)})) err = errno;
    }
    if (err == 0 && ::fsync(out.get()) != 0) err = errno;
    if (out.reset() != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(to.c_str());
    return err;
}

std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    fs::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The file that holds the settings: the regular one, else the legacy one; nothing when neither
// exists.
std::optional<fs::path> file_to_read(const Environment& env) {
    if (auto regular = settings_path(env); regular && file_exists(*regular)) return regular;
    if (auto legacy = legacy_settings_path(env); legacy && file_exists(*legacy)) return legacy;
    return std::nullopt;
}

// The file in place and what reading it gave, or why it is unreadable.
struct Current {
    fs::path path;
    Result<ReadSettings> read;
};

std::optional<Current> read_current(const Environment& env) {
    auto path = file_to_read(env);
    if (!path) return std::nullopt;
    auto text = read_file(*path);
    if (!text) return Current{*path, Error{text.error()}};
    return Current{*path, read_settings_text(*text)};
}

void warn_dropped(const Current& current) {
    if (!current.read) return;
    for (const auto& name : current.read->dropped) {
        log::get(log::gui)->warn(
            "Settings file {}: member \"{}\" has a value of the wrong type and is ignored",
            current.path.string(), name);
    }
}

}  // namespace

Environment Environment::from_process() {
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return Environment{.home = get("HOME"), .xdg_config_home = get("XDG_CONFIG_HOME")};
}

std::string serialize_settings(const SavedSettings& s) {
    std::string out = "{\n";
    auto member = [&](int field, const std::string& value) {
        out += "  \"";
        out += field_names[field];
        out += "\": ";
        out += value;
        out += field + 1 < field_count ? ",\n" : "\n";
    };
    auto text = [](const std::optional<std::string>& v) {
        return v ? quoted(*v) : std::string("null");
    };
    member(remote, text(s.remote));
    member(api_key, text(s.api_key));
    member(protocol, text(s.protocol));
    member(quic_url, text(s.quic_url));
    member(depth, s.depth ? std::to_string(*s.depth) : std::string("null"));
    member(tunnel_quic_url, text(s.tunnel_quic_url));
    member(tunnel_ibkr_host, text(s.tunnel_ibkr_host));
    member(direct_ibkr_host, text(s.direct_ibkr_host));
    out += "}";
    return out;
}

Result<ReadSettings> read_settings_text(std::string_view text) {
    // The parser takes a NUL byte for the end of the input; in JSON text it is never valid.
    if (text.find('\0') != std::string_view::npos) return Error{"it holds a NUL byte"};
    SettingsReader reader;
    try {
        if (!json::sax_parse(text.data(), text.data() + text.size(), &reader)) {
            return Error{std::move(reader).reason()};
        }
    } catch (const std::exception&) {
        return Error{"it is not valid JSON in UTF-8"};
    }
    return std::move(reader).result();
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
    auto read = read_settings_text(text);
    if (!read) return std::nullopt;
    return std::move(read->settings);
}

std::optional<fs::path> settings_path(const Environment& env) {
    auto base = absolute_dir(env.xdg_config_home);
    if (!base) {
        base = absolute_dir(env.home);
        if (!base) return std::nullopt;
        *base /= ".config";
    }
    return *base / "orvane" / "tessel-gui" / "config" / "settings.json";
}

std::optional<fs::path> legacy_settings_path(const Environment& env) {
    auto home = absolute_dir(env.home);
    if (!home) return std::nullopt;
    return *home / ".config" / "orvane" / "tessel-gui.json";
}

Result<std::monostate> SettingsFile::keep_aside(const fs::path& path, const std::string& why) {
    struct stat st {};
    std::optional<std::array<std::int64_t, 5>> identity;
    if (::stat(path.c_str(), &st) == 0) {
        identity = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec),
                    static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
        if (identity == copied_) return std::monostate{};  // its copy is already kept
    }
    const std::string base = path.filename().string() + ".unreadable-" + utc_stamp();
    int err = 0;
    for (int n = 1; n <= 100; ++n) {
        const fs::path aside = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
        err = rename_no_replace(path, aside);
        // A file that cannot be moved (an immutable file, a mount point) is copied instead,
        // and the copy is what a later write must not lose.
        if (err != 0 && err != EEXIST) {
            err = copy_file_exactly(path, aside);
            if (err == 0) copied_ = identity;
        }
        if (err == EEXIST) continue;
        if (err != 0) break;
        sync_folder(path.parent_path());
        log::get(log::gui)->warn("Settings file {} could not be read ({}); kept as {}",
                                 path.string(), why, aside.string());
        std::lock_guard lock(notice_mutex_);
        notice_ = fmt::format("Settings file could not be read; kept as {}", aside.string());
        return std::monostate{};
    }
    log::get(log::gui)->warn(
        "Settings file {} could not be read ({}) and could not be kept aside ({}); it is left "
        "as it is and not written",
        path.string(), why, error_text(err));
    {
        std::lock_guard lock(notice_mutex_);
        notice_ = fmt::format("Settings file could not be read; left as {}", path.string());
    }
    return Error{
        fmt::format("the settings file {} could not be read and could not be kept aside: {}",
                    path.string(), error_text(err))};
}

SavedSettings SettingsFile::load(CredentialStore& store) {
    // Held across the store write as well: the file must not change between the read and the
    // rewrite. Only start-up loads, before any command can write.
    std::lock_guard lock(mutex_);
    auto current = read_current(env_);
    if (!current) return {};
    const auto holds_key = [](const Current& c) {
        return c.read && c.read->settings.api_key && !c.read->settings.api_key->empty();
    };
    if (current->read && !holds_key(*current)) {
        warn_dropped(*current);
        current->read->settings.api_key.reset();
        return std::move(current->read->settings);
    }

    // Something to write or move: from here on under the lock of every writer, on the file as
    // it stands once that lock is held (another viewer may have replaced it meanwhile).
    const auto regular = settings_path(env_);
    std::optional<UniqueFd> file_lock;
    if (regular && create_private_folders(regular->parent_path())) {
        if (auto locked = lock_beside(*regular)) file_lock.emplace(std::move(*locked));
    }
    if (file_lock) {
        current = read_current(env_);
        if (!current) return {};
    }
    warn_dropped(*current);
    if (!current->read) {
        (void)keep_aside(current->path, current->read.error());
        return {};
    }
    SavedSettings settings = std::move(current->read->settings);
    auto key = std::exchange(settings.api_key, std::nullopt);
    if (!key || key->empty()) return settings;

    if (auto stored = store.store_api_key(*key); !stored) {
        // The file is then the key's only home: rewriting it would lose the key for good.
        log::get(log::gui)->warn(
            "The API key stays in the settings file: the credential store did not keep it ({})",
            stored.error());
        settings.api_key = std::move(key);
        return settings;
    }
    // A failed rewrite leaves the key in the file as well; the next start moves it again.
    if (file_lock) (void)save_settings_file(env_, settings);
    return settings;
}

Result<SavedSettings> SettingsFile::update(const std::function<void(SavedSettings&)>& change) {
    std::lock_guard lock(mutex_);
    const auto path = settings_path(env_);
    if (!path) return Error{"could not determine config directory"};
    if (auto made = create_private_folders(path->parent_path()); !made) return Error{made.error()};
    auto file_lock = lock_beside(*path);
    if (!file_lock) return Error{file_lock.error()};

    SavedSettings settings;
    if (auto current = read_current(env_)) {
        warn_dropped(*current);
        if (current->read) {
            settings = std::move(current->read->settings);
        } else if (auto kept = keep_aside(current->path, current->read.error()); !kept) {
            return Error{kept.error()};
        }
    }
    change(settings);
    if (auto written = save_settings_file(env_, settings); !written) return Error{written.error()};
    return settings;
}

std::optional<SavedSettings> SettingsFile::stored() const {
    auto current = read_current(env_);
    if (!current || !current->read) return std::nullopt;
    return std::move(current->read->settings);
}

std::optional<std::string> SettingsFile::notice() const {
    std::lock_guard lock(notice_mutex_);
    return notice_;
}

Result<std::monostate> save_settings_file(const Environment& env, const SavedSettings& settings) {
    const auto path = settings_path(env);
    if (!path) return Error{"could not determine config directory"};
    if (auto made = create_private_folders(path->parent_path()); !made) return Error{made.error()};
    return replace_file(*path, serialize_settings(settings));
}

}  // namespace tessel::backend
