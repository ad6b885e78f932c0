/*
 * Tracks the health of a feed link and counts records missing from its sequence. GapCounter turns
 * a jump in sequence numbers into a hole, lets late records shrink it, and counts what is still
 * missing once the hole's grace period ends. FeedHealth keeps its figures in relaxed atomics and
 * the link status under a mutex. Its state-changing methods update both, passing the status
 * through publish(), which wakes waiters only when it differs.
 */
#include "tessel/core/feed_health.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tessel {

std::string_view to_text(LinkState state) noexcept {
    switch (state) {
        case LinkState::connecting:
            return "connecting";
        case LinkState::live:
            return "live";
        case LinkState::retrying:
            return "retrying";
        case LinkState::stopped:
            return "stopped";
    }
    return "stopped";
}

namespace link_error {
std::string certificate_not_trusted(std::string_view detail) {
    return fmt::format("certificate not trusted: {}", detail);
}
std::string host_not_found(std::string_view host) {
    return fmt::format("host not found: {}", host);
}
std::string nothing_listening(std::string_view address) {
    return fmt::format("nothing listening at {}", address);
}
}  // namespace link_error

// ---- GapCounter ----

void GapCounter::reset() noexcept {
    // Zero means nothing seen yet, so the next observe_slow() takes its number as the start; open
    // holes are dropped uncounted.
    highest_ = 0;
    holes_.clear();
    sync_deadline();
}

// Returns how many numbers are given up as lost; a hole of 11 to 13 adds 3. A record arriving
// later finds no hole, so the count is not taken back.
std::uint64_t GapCounter::expire(Clock::time_point now) {
    std::uint64_t confirmed = 0;
    // Holes open in arrival order, so their deadlines ascend with them.
    while (!holes_.empty() && holes_.front().deadline <= now) {
        confirmed += holes_.front().last - holes_.front().first + 1;
        holes_.pop_front();
    }
    sync_deadline();
    return confirmed;
}

// Takes a late seq out of its hole. The search needs holes disjoint and sorted by first, which
// holds because new ones open above highest_.
void GapCounter::fill(std::uint64_t seq) {
    // The hole holding seq: the last one that starts at or before it.
    auto it = std::upper_bound(holes_.begin(), holes_.end(), seq,
                               [](std::uint64_t s, const Hole& h) { return s < h.first; });
    if (it == holes_.begin()) return;
    --it;
    if (seq > it->last) return;  // already seen, or never missing
    if (it->first == it->last) {
        holes_.erase(it);
    } else if (seq == it->first) {
        ++it->first;
    } else if (seq == it->last) {
        --it->last;
    } else {
        // Seq 7 in a hole of 5 to 9 leaves 5 to 6 and 8 to 9. Both keep the old deadline, so
        // deadlines stay in order; upper must be built before it->last is overwritten.
        Hole upper{seq + 1, it->last, it->deadline};
        it->last = seq - 1;
        holes_.insert(it + 1, upper);
    }
}

std::uint64_t GapCounter::observe_slow(std::uint64_t seq, Clock::time_point now) {
    std::uint64_t confirmed = 0;
    if (highest_ == 0) {
        highest_ = seq;  // the first record of a subscription opens no hole
    } else if (seq > highest_) {
        if (seq - highest_ > 1) {
            if (holes_.size() == max_holes) {
                // The oldest hole is evicted before its grace ends, so its numbers count as lost
                // now.
                confirmed += holes_.front().last - holes_.front().first + 1;
                holes_.pop_front();
            }
            // With highest_ 10 and seq 14 the hole is 11 to 13.
            holes_.push_back(Hole{highest_ + 1, seq - 1, now + grace_});
        }
        highest_ = seq;
    } else if (!holes_.empty()) {
        fill(seq);
    }
    // expire() also brings next_deadline_ up to date after the changes above.
    confirmed += expire(now);
    return confirmed;
}

std::uint64_t GapCounter::pending() const noexcept {
    std::uint64_t n = 0;
    for (const auto& h : holes_) n += h.last - h.first + 1;
    return n;
}

// ---- FeedHealth ----

FeedHealth::FeedHealth(boost::asio::any_io_executor ex) : changed_(std::move(ex)) {}

// Compares under the lock, so repeating a status neither bumps the version nor wakes anyone.
// Notifying happens after the lock is released, so a woken reader need not wait for it in link().
void FeedHealth::publish(LinkStatus status) {
    {
        std::lock_guard lock(mutex_);
        if (link_ == status) return;
        link_ = std::move(status);
        link_version_.fetch_add(1, std::memory_order_acq_rel);
    }
    changed_.notify();
}

void FeedHealth::mark_live() noexcept {
    live_since_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    live_.store(true, std::memory_order_relaxed);
    // Starting from the current status keeps its attempt number.
    LinkStatus status;
    {
        std::lock_guard lock(mutex_);
        status = link_;
    }
    status.state = LinkState::live;
    status.error.clear();
    status.refused = false;
    try {
        publish(std::move(status));
    } catch (...) {
        // Only an allocation can fail here; the next connect reports again.
    }
}

void FeedHealth::connecting(std::uint32_t attempt) {
    live_.store(false, std::memory_order_relaxed);
    live_since_ns_.store(std::numeric_limits<std::int64_t>::min(), std::memory_order_relaxed);
    last_record_ns_.store(std::numeric_limits<std::int64_t>::min(), std::memory_order_relaxed);
    rtt_ns_.store(-1, std::memory_order_relaxed);
    // Attempt 3 means 2 reconnects; attempt 1 leaves the earlier count alone.
    if (attempt > 1) reconnects_.store(attempt - 1, std::memory_order_relaxed);
    LinkStatus status;
    {
        std::lock_guard lock(mutex_);
        status = link_;
    }
    // The last error stays with the attempt that follows it until that one is live.
    status.state = LinkState::connecting;
    status.attempt = attempt;
    publish(std::move(status));
}

// Replaces the whole status; round trip and last record time stay readable until connecting()
// clears them.
void FeedHealth::retrying(std::uint32_t next_attempt, std::string error, bool refused) {
    live_.store(false, std::memory_order_relaxed);
    live_since_ns_.store(std::numeric_limits<std::int64_t>::min(), std::memory_order_relaxed);
    publish(LinkStatus{LinkState::retrying, next_attempt, std::move(error), refused});
}

void FeedHealth::stopped(std::string why, bool refused) {
    live_.store(false, std::memory_order_relaxed);
    live_since_ns_.store(std::numeric_limits<std::int64_t>::min(), std::memory_order_relaxed);
    LinkStatus status;
    {
        std::lock_guard lock(mutex_);
        status = link_;
    }
    status.state = LinkState::stopped;
    status.error = std::move(why);
    status.refused = refused;
    publish(std::move(status));
}

// Loads each figure separately, so the result may mix moments. The sentinels, -1 for the round
// trip and the minimum for times, leave their fields as constructed.
FeedHealth::Counts FeedHealth::counts() const noexcept {
    Counts c;
    c.records = records_.load(std::memory_order_relaxed);
    c.decode_failures = decode_failures_.load(std::memory_order_relaxed);
    c.gaps = gaps_.load(std::memory_order_relaxed);
    c.reconnects = reconnects_.load(std::memory_order_relaxed);
    if (const auto rtt = rtt_ns_.load(std::memory_order_relaxed); rtt >= 0) {
        c.rtt = std::chrono::nanoseconds(rtt);
    }
    constexpr auto none = std::numeric_limits<std::int64_t>::min();
    if (const auto t = last_record_ns_.load(std::memory_order_relaxed); t != none) {
        c.last_record = Clock::time_point(Clock::duration(t));
    }
    if (const auto t = live_since_ns_.load(std::memory_order_relaxed); t != none) {
        c.live_since = Clock::time_point(Clock::duration(t));
    }
    return c;
}

LinkStatus FeedHealth::link() const {
    std::lock_guard lock(mutex_);
    return link_;
}

boost::asio::awaitable<void> FeedHealth::link_changed() {
    co_await detail::wait_wakeup(changed_);
}

}  // namespace tessel
