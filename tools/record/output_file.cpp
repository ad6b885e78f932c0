/*
 * Creates a randomly named temporary file next to the target, then either renames it onto the
 * target or unlinks it. Two flags carry the outcome: placed_ after a successful rename, released_
 * once the temporary file is no longer this object's to delete. The destructor and move assignment
 * both go through discard(), which acts only while both flags are false, so a repeated call does
 * nothing.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tessel::recording {

namespace {

// A bare name such as "run.rec" has an empty parent path, which cannot be opened as a folder, so
// "." takes its place.
std::filesystem::path folder_of(const std::filesystem::path& target) {
    auto folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Result<OutputFile> OutputFile::create(std::filesystem::path target, Existing existing) {
    const auto folder = folder_of(target);
    const auto name = target.filename().string();
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy;
    // Both bounds are inclusive, hence size() - 1: the 62 letters have indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    // O_EXCL with the mode a plain create gives (0666 less the umask), which mkstemp's 0600
    // would not: the placed recording reads like any other file of the user's.
    for (int tries = 0; tries < 100; ++tries) {
        std::string suffix(6, ' ');
        for (auto& c : suffix) c = letters[pick(entropy)];
        auto temporary = folder / fmt::format(".{}.{}", name, suffix);
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) return OutputFile(std::move(target), std::move(temporary), std::move(fd), existing);
        // Only a name collision is worth another draw; an error such as a missing folder would
        // recur with every name.
        if (errno != EEXIST) {
            return Error{fmt::format("cannot create a file in {}: {}", folder.string(),
                                     std::strerror(errno))};
        }
    }
    return Error{fmt::format("cannot create a file in {}: every name taken", folder.string())};
}

// The source is marked released, so its destructor does not unlink the file this object now owns.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      existing_(other.existing_),
      placed_(other.placed_),
      released_(std::exchange(other.released_, true)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // Unlinks the file held so far if it is still this object's; once the members are
        // overwritten, its path would be lost.
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        fd_ = std::move(other.fd_);
        existing_ = other.existing_;
        placed_ = other.placed_;
        released_ = std::exchange(other.released_, true);
    }
    return *this;
}

OutputFile::~OutputFile() {
    discard();
}

Result<bool> OutputFile::place() {
    if (placed_) return true;
    if (released_) return Error{"the recording was removed"};
    int err = 0;
    if (existing_ == Existing::replace) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) err = errno;
    } else {
        err = rename_no_replace(temporary_, target_);
    }
    if (err != 0) {
        // The recording is the user's now: it stays where it is, and the text says where.
        released_ = true;
        if (err == EEXIST) {
            return Error{
                fmt::format("{} was created by someone else meanwhile; the recording is "
                            "in {}",
                            target_.string(), temporary_.string())};
        }
        return Error{fmt::format("cannot move the recording to {}: {}; it is in {}",
                                 target_.string(), std::strerror(err), temporary_.string())};
    }
    placed_ = true;
    // The new name is an entry in the folder, so the folder is synced as well as the file.
    sync_folder(folder_of(target_));
    return true;
}

void OutputFile::discard() noexcept {
    if (placed_ || released_) return;
    // Also makes a later place() fail instead of renaming a file that is gone.
    released_ = true;
    (void)::unlink(temporary_.c_str());
}

}  // namespace tessel::recording
