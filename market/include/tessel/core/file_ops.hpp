#pragma once
// The few POSIX file steps that the settings file and the recorder both need to change a file
// without losing the one that was there.
//
// Thread rules: a UniqueFd is used by one thread at a time, like the descriptor it owns; the
// functions keep no state.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace tessel {

// An open file descriptor, closed when this goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes the descriptor (the result of close(2), 0 when there was none) and takes `fd`, so
    // that a failing close can be reported.
    int reset(int fd = -1) noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};

// Makes a rename in `folder` survive a power loss; a file system that cannot sync a folder
// still has the rename, so a failure here fails nothing.
inline void sync_folder(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
}

// Renames `from` to `to` unless `to` exists: 0, or the reason (EEXIST when `to` exists).
// renameat2 does it in one step; a file system without RENAME_NOREPLACE gets a hard link, which
// never replaces either, and an unlink.
inline int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    (void)::unlink(from.c_str());
    return 0;
}

}  // namespace tessel
