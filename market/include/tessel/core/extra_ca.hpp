#pragma once
// A PEM file of further trusted certificate authorities (a local relay with its own CA),
// trusted besides the operating system's store; verification itself is never switched off.
// "No extra CA" is an empty optional, never an empty path: a path, once it exists, names a file.

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

class CaFile {
  public:
    // Empty text is "no file".
    static std::optional<CaFile> from(std::string_view path) {
        if (path.empty()) return std::nullopt;
        return CaFile(std::string(path));
    }
    // The value of an environment variable; unset and empty both mean "no file".
    static std::optional<CaFile> from_env(const char* value) {
        return value ? from(value) : std::nullopt;
    }

    const std::string& path() const { return path_; }
    bool operator==(const CaFile&) const = default;

  private:
    explicit CaFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

using ExtraCa = std::optional<CaFile>;

}  // namespace tessel
