#pragma once
// Where tessel-record puts its file. The recording is written into a hidden temporary file
// beside the target (".NAME.XXXXXX" in the same folder, so that a rename moves it without a
// copy) and moved over the target once the first frame with a record is on disk. So:
//   - an existing file is replaced only when the user allows it, and only by a recording that
//     holds at least one record;
//   - a run that records nothing leaves the folder as it found it (the temporary file is
//     removed, also when the program ends by an exception);
//   - a run killed after its first record (kill -9, a crash) leaves the target holding every
//     frame written whole; only one killed before it leaves its temporary file behind, holding
//     a header and no record.
//
// Thread rules: owned and used by one thread; not thread-safe.

#include <filesystem>
#include <string>

#include "tessel/core/file_ops.hpp"
#include "tessel/core/result.hpp"

namespace tessel::recording {

class OutputFile {
  public:
    enum class Existing { keep, replace };

    // Creates the temporary file beside `target`; fails when the folder takes no new file.
    // Whether `target` may be replaced is `existing`: the caller tells the user at once when it
    // exists and may not be, place() makes sure of it at the end.
    static Result<OutputFile> create(std::filesystem::path target, Existing existing);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless it has been placed.
    ~OutputFile();

    // The open temporary file, for the writer; called once.
    UniqueFd take_fd() { return std::move(fd_); }
    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    bool placed() const { return placed_; }

    // Moves the temporary file over the target and makes the move durable. The file's data
    // must be synced first (the writer does that), or a power loss could leave the target empty.
    // With Existing::keep a target that appeared since create() is never replaced.
    Result<bool> place();
    // Removes the temporary file (when not placed); nothing is left of the run.
    void discard() noexcept;

  private:
    OutputFile(std::filesystem::path target, std::filesystem::path temporary, UniqueFd fd,
               Existing existing)
        : target_(std::move(target)),
          temporary_(std::move(temporary)),
          fd_(std::move(fd)),
          existing_(existing) {}

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    UniqueFd fd_;
    Existing existing_ = Existing::keep;
    bool placed_ = false;
    // The temporary file is no longer this object's to remove: removed, or left to the user.
    bool released_ = false;
};

}  // namespace tessel::recording
