#include "tessel/backend/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tessel/core/logging.hpp"

namespace tessel::backend {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Field order of the file, which is also the order of the seven-value array form.
enum Field : int { remote, api_key, protocol, quic_url, depth, tunnel_quic_url, tunnel_ibkr_host };
constexpr int field_count = 7;
constexpr std::array<std::string_view, field_count> field_names = {
    "remote", "api_key", "protocol", "quic_url", "depth", "tunnel_quic_url", "tunnel_ibkr_host"};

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
        default:
            return nullptr;
    }
}

// Builds SavedSettings straight from the parser's events, so that a member given twice can be
// seen (a DOM keeps only one of them) and so that a wrong type fails at the first token.
class SettingsReader {
  public:
    using string_t = json::string_t;

    SavedSettings result() && { return std::move(out_); }

    bool null() {
        return scalar([](int) { return true; });
    }
    bool boolean(bool) {
        return scalar([](int) { return false; });
    }
    bool number_integer(json::number_integer_t) {
        // Only negative numbers arrive here, "-0" included.
        return scalar([](int) { return false; });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar([&](int field) {
            if (field != depth) return false;
            out_.depth = v;
            return true;
        });
    }
    bool number_float(json::number_float_t, const string_t&) {
        // Fractions, exponents and integers too large for a machine word.
        return scalar([](int) { return false; });
    }
    bool string(string_t& v) {
        return scalar([&](int field) {
            auto* target = text_field(out_, field);
            if (target == nullptr) return false;
            *target = std::move(v);
            return true;
        });
    }
    bool binary(json::binary_t&) { return false; }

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
        // Only the seven members must be unique: a file that another program (or a newer
        // version) extended with a repeated member of its own stays readable.
        if (member_ == unknown) return true;
        return !std::exchange(seen_[static_cast<std::size_t>(member_)], true);
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Top { none, object, array };
    static constexpr int unknown = -1;
    static constexpr int invalid = -2;

    // The field the next value at the top level belongs to: unknown for a member with another
    // name, invalid past the seventh array element.
    int next_field() {
        if (top_ == Top::object) return member_;
        const int index = static_cast<int>(elements_++);
        return index < field_count ? index : invalid;
    }

    template <class Assign>
    bool scalar(Assign assign) {
        if (level_ == 0) return false;  // the file must hold an object or an array
        if (level_ > 1) return true;
        const int field = next_field();
        if (field == invalid) return false;
        if (field == unknown) return true;
        return assign(field);
    }

    bool open(Top kind) {
        if (level_ == 0) {
            top_ = kind;
        } else if (level_ == 1) {
            // A container is never a valid field value; under an unknown name it is skipped.
            if (next_field() != unknown) return false;
        }
        ++level_;
        return true;
    }

    bool close() {
        --level_;
        return level_ != 0 || top_ != Top::array || elements_ == field_count;
    }

    SavedSettings out_;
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

// Closes the descriptor on every path out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close can be reported.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

std::optional<std::string> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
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
// never share a temporary file.
std::pair<int, fs::path> create_temporary(const fs::path& path) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        const auto tag = (std::uint64_t{random()} << 32) | random();
        fs::path candidate =
            path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), tag);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt == 16) return {fd, std::move(candidate)};
    }
}

Result<std::monostate> replace_file(const fs::path& path, std::string_view text) {
    auto [raw_fd, temporary] = create_temporary(path);
    if (raw_fd < 0) {
        return Error{fmt::format("could not write {}: {}", path.string(), error_text(errno))};
    }
    Fd fd(raw_fd);
    int err = 0;
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) err = errno;
    if (fd.close() != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temporary.c_str());
        return Error{fmt::format("could not write {}: {}", path.string(), error_text(err))};
    }
    // Makes the rename itself durable; the file is already complete either way.
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return std::monostate{};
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

// The record in the file, api_key included; nothing when there is no file or it is unreadable.
std::optional<SavedSettings> read_settings(const Environment& env) {
    const auto path = file_to_read(env);
    if (!path) return std::nullopt;
    const auto text = read_file(*path);
    if (!text) return std::nullopt;
    return parse_settings(*text);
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
    out += "}";
    return out;
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
    // The parser takes a NUL byte for the end of the input; in JSON text it is never valid.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    SettingsReader reader;
    try {
        if (!json::sax_parse(text.data(), text.data() + text.size(), &reader)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader).result();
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

SavedSettings SettingsFile::load(CredentialStore& store) {
    // Held across the store write as well: the file must not change between the read and the
    // rewrite. Only start-up loads, before any command can write.
    std::lock_guard lock(mutex_);
    auto parsed = read_settings(env_);
    if (!parsed) return {};
    SavedSettings settings = std::move(*parsed);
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
    (void)save_settings_file(env_, settings);
    return settings;
}

Result<std::monostate> SettingsFile::update(const std::function<void(SavedSettings&)>& change) {
    std::lock_guard lock(mutex_);
    SavedSettings settings = read_settings(env_).value_or(SavedSettings{});
    change(settings);
    return save_settings_file(env_, settings);
}

Result<std::monostate> save_settings_file(const Environment& env, const SavedSettings& settings) {
    const auto path = settings_path(env);
    if (!path) return Error{"could not determine config directory"};
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) {
        return Error{
            fmt::format("could not create {}: {}", path->parent_path().string(), ec.message())};
    }
    return replace_file(*path, serialize_settings(settings));
}

}  // namespace tessel::backend
