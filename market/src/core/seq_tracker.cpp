#include "tessel/core/seq_tracker.hpp"

namespace tessel {

std::optional<SeqGap> SeqTracker::observe(std::uint64_t got) noexcept {
    std::optional<SeqGap> gap;
    // last + 1 cannot overflow here: got > last + 1 needs last < 2^64 - 2.
    if (last_ != 0 && got > last_ && got - last_ > 1) {
        gap = SeqGap{got - last_ - 1, last_, got};
    }
    last_ = got;
    return gap;
}

}  // namespace tessel
