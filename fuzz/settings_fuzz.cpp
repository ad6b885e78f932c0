// Feeds arbitrary bytes to the settings reader as the text of settings.json, and on through
// loading that file from disk with the move of a key into the credential store.
//
// Checked beyond "no crash, no sanitizer report":
// - the reader agrees, on which texts are readable and on what they hold, with a second reading
//   built from the rules on a different parse (the JSON library's document, with its parser
//   callback watching for repeated members): an object or an array of seven or eight values
//   (files from before the direct gateway's address hold seven); absent and null alike; each
//   of the eight members given at most once; members with other names ignored, repeated or
//   not, whatever they hold; a member that is neither text nor, for depth, a non-negative
//   integer that fits a machine word is dropped alone, and named among the dropped ones in
//   file order, while every other member is kept;
// - whatever the reader accepts, the writer writes as a text that reads back the same;
// - loading applies a file wholly or not at all: a rejected file gives every field absent,
//   stores no key, and is moved aside byte for byte to one settings.json.unreadable-<time>
//   beside it; an accepted one gives exactly its fields; its non-empty key goes to a store
//   that keeps it (the file then holds the same fields without the key) and stays in the file,
//   and comes back to the caller, when the store refuses it; an accepted file without a key to
//   move is left byte for byte.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guarded_buffer.hpp"
#include "tessel/backend/settings.hpp"
#include "tessel/core/logging.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessel::backend::SavedSettings;

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::array<std::string_view, 8> kNames = {
    "remote", "api_key",         "protocol",         "quic_url",
    "depth",  "tunnel_quic_url", "tunnel_ibkr_host", "direct_ibkr_host"};
constexpr int kDepth = 4;

std::optional<int> member_index(std::string_view name) {
    for (int i = 0; i < static_cast<int>(kNames.size()); ++i) {
        if (kNames[static_cast<std::size_t>(i)] == name) return i;
    }
    return std::nullopt;
}

std::optional<std::string>& text_member(SavedSettings& s, int index) {
    switch (index) {
        case 0:
            return s.remote;
        case 1:
            return s.api_key;
        case 2:
            return s.protocol;
        case 3:
            return s.quic_url;
        case 5:
            return s.tunnel_quic_url;
        case 6:
            return s.tunnel_ibkr_host;
        default:
            return s.direct_ibkr_host;
    }
}

// Sets the member from `value`; false when the value has the wrong type for it.
bool assign(SavedSettings& out, int index, const json& value) {
    if (value.is_null()) return true;
    if (index == kDepth) {
        if (!value.is_number_unsigned()) return false;
        out.depth = value.get<std::uint64_t>();
        return true;
    }
    if (!value.is_string()) return false;
    text_member(out, index) = value.get<std::string>();
    return true;
}

std::optional<tessel::backend::ReadSettings> reference_read(std::string_view text) {
    // JSON text never holds a raw NUL byte, but the library takes one for the end of the input.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::array<int, kNames.size()> seen{};
    bool repeated = false;
    // The names of our members in the order the file gives them; the document's object is
    // sorted by name and forgets that order.
    std::vector<int> order;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1: the members of the outermost object.
        if (event == json::parse_event_t::key && depth == 1) {
            const auto index = member_index(parsed.get_ref<const std::string&>());
            if (index) {
                if (seen[static_cast<std::size_t>(*index)]++ > 0) repeated = true;
                order.push_back(*index);
            }
        }
        return true;
    };
    const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (doc.is_discarded() || repeated) return std::nullopt;

    tessel::backend::ReadSettings out;
    auto take = [&](int index, const json& value) {
        if (!assign(out.settings, index, value)) {
            out.dropped.emplace_back(kNames[static_cast<std::size_t>(index)]);
        }
    };
    if (doc.is_object()) {
        for (const int i : order) take(i, doc.at(std::string(kNames[static_cast<std::size_t>(i)])));
        return out;
    }
    if (doc.is_array() && (doc.size() == kNames.size() || doc.size() == kNames.size() - 1)) {
        for (int i = 0; i < static_cast<int>(doc.size()); ++i) {
            take(i, doc[static_cast<std::size_t>(i)]);
        }
        return out;
    }
    return std::nullopt;
}

// A credential store that never keeps anything.
class RefusingStore final : public tessel::backend::CredentialStore {
  public:
    std::optional<std::string> read_api_key() override { return std::nullopt; }
    tessel::Result<std::monostate> store_api_key(const std::string&) override {
        ++writes;
        return tessel::Error{"refused"};
    }
    tessel::Result<std::monostate> delete_api_key() override { return tessel::Error{"refused"}; }
    int writes = 0;
};

std::string read_all(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        check(n > 0);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void write_all(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A throw-away home for the whole run, removed at exit.
struct Home {
    Home() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tessel-settings-fuzz-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr);
        dir = pattern;
        env.home = dir.string();
        file = *tessel::backend::settings_path(env);
        fs::create_directories(file.parent_path());
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
    tessel::backend::Environment env;
    fs::path file;
};

// The files kept aside in the settings folder; each is removed once looked at.
std::vector<std::string> take_kept_aside(const Home& home) {
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(home.file.parent_path())) {
        const std::string name = entry.path().filename();
        if (name.starts_with("settings.json.unreadable-")) {
            texts.push_back(read_all(entry.path()));
            fs::remove(entry.path());
        }
    }
    return texts;
}

// Loads `text` from disk with a store that keeps keys, then with one that refuses them.
void check_load(const Home& home, std::string_view text,
                const std::optional<SavedSettings>& accepted) {
    SavedSettings fields = accepted.value_or(SavedSettings{});
    const std::optional<std::string> key = std::exchange(fields.api_key, std::nullopt);
    const bool moves = key && !key->empty();
    const auto left_as_it_was = [&] {
        if (accepted) {
            check(take_kept_aside(home).empty());
            check(read_all(home.file) == text);
        } else {
            check(!fs::exists(home.file));
            check(take_kept_aside(home) == std::vector<std::string>{std::string(text)});
        }
    };

    {
        write_all(home.file, text);
        tessel::backend::MemoryCredentialStore keeping;
        tessel::backend::SettingsFile file(home.env);
        check(file.load(keeping) == fields);
        check(keeping.writes() == (moves ? 1 : 0));
        check(file.notice().has_value() == !accepted);
        if (moves) {
            check(keeping.read_api_key() == key);
            check(read_all(home.file) == tessel::backend::serialize_settings(fields));
        } else {
            left_as_it_was();
        }
    }
    {
        write_all(home.file, text);
        RefusingStore refusing;
        tessel::backend::SettingsFile file(home.env);
        SavedSettings expected = fields;
        if (moves) expected.api_key = key;
        check(file.load(refusing) == expected);
        check(refusing.writes == (moves ? 1 : 0));
        left_as_it_was();
    }
    std::error_code ignored;
    fs::remove(home.file, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The refusing store makes every load with a key log a warning.
    tessel::log::get(tessel::log::gui)->set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::fuzz::GuardedBuffer guarded(1 << 20);
    static const Home home;
    if (size > guarded.capacity()) return 0;
    const std::string_view text = guarded.place_text({reinterpret_cast<const char*>(data), size});

    const auto read = tessel::backend::read_settings_text(text);
    const auto reference = reference_read(text);
    check(read.has_value() == reference.has_value());
    std::optional<SavedSettings> accepted;
    if (read) {
        check(read->settings == reference->settings);
        check(read->dropped == reference->dropped);
        accepted = read->settings;
        check(tessel::backend::parse_settings(tessel::backend::serialize_settings(*accepted)) ==
              accepted);
    } else {
        // The reason never quotes the text: it may hold a key.
        check(!read.error().empty());
    }
    check(tessel::backend::parse_settings(text) == accepted);
    check_load(home, text, accepted);
    return 0;
}
