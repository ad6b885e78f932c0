#pragma once
// Sequence-gap tracking of relay records on one subscribed connection.

#include <cstdint>
#include <optional>

namespace tessel {

struct SeqGap {
    std::uint64_t missed = 0;
    std::uint64_t last = 0;
    std::uint64_t got = 0;
    friend bool operator==(const SeqGap&, const SeqGap&) = default;
};

class SeqTracker {
  public:
    // After every (re)subscription: the next record never reports a gap.
    void reset() noexcept { last_ = 0; }

    // Records a decoded sequence number; a gap is only reported, never requested again, and
    // the new number becomes the last one whatever it is.
    std::optional<SeqGap> observe(std::uint64_t got) noexcept;

    std::uint64_t last() const noexcept { return last_; }

  private:
    std::uint64_t last_ = 0;
};

}  // namespace tessel
