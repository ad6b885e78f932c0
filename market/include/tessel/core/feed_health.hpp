#pragma once
// What a source tells the window about its link: the state it is in (with the last error in
// the user's words), and the counts behind the footer's feed-health line.
//
// Thread rules: one source owns one FeedHealth for one connection (Connect to Disconnect). Its
// receive loop is the only caller of the counting functions, which are relaxed atomics and
// take no lock, so the record path pays a few instructions per record. The link reports
// (connecting, retrying, stopped) may come from any thread and take a short lock. Any thread
// may read; the backend's health task is the one reader that turns it all into page events.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tessel/core/wakeup.hpp"

namespace tessel {

enum class LinkState : std::uint8_t {
    connecting,  // an attempt is under way and nothing has been received on it yet
    live,        // the current connection has delivered its first market record
    retrying,    // the last attempt failed or the connection was lost; another comes after a pause
    stopped,     // the source has ended and will not try again; `error` says why
};

// "connecting", "live", "retrying", "stopped": the texts of the link-status event.
std::string_view to_text(LinkState state) noexcept;

struct LinkStatus {
    LinkState state = LinkState::connecting;
    // 1 for the first attempt after Connect, counting up with every attempt after it.
    std::uint32_t attempt = 1;
    // The last error in the user's words ("API key refused by the relay", "host not found: …");
    // empty when there is none.
    std::string error;
    // The far end said no (the key, the certificate): trying again alone will not mend it.
    bool refused = false;
    friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// The words a user reads for the failures every transport shares.
namespace link_error {
inline constexpr std::string_view key_refused = "API key refused by the relay";
inline constexpr std::string_view no_port = "URL has no port";
std::string certificate_not_trusted(std::string_view detail);
std::string host_not_found(std::string_view host);
std::string nothing_listening(std::string_view address);
}  // namespace link_error

// Sequence numbers still missing a while after a later one arrived. Records of one connection
// may overtake each other (a datagram passes a record still on its stream), so a hole counts
// only once it has stayed open for `grace`. Owned by one receive loop; not thread-safe.
class GapCounter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit GapCounter(Clock::duration grace = std::chrono::seconds(1)) : grace_(grace) {}

    // After every (re)subscription the numbering starts again: nothing pending, nothing known.
    void reset() noexcept;
    // Records one sequence number; returns how many numbers became confirmed gaps, counting
    // the holes whose grace ran out by `now`.
    std::uint64_t observe(std::uint64_t seq, Clock::time_point now) {
        // Nearly every record is the next number with no hole due: that takes two compares
        // here, inline, on the record path.
        if (seq == highest_ + 1 && now < next_deadline_) {
            highest_ = seq;
            return 0;
        }
        return observe_slow(seq, now);
    }
    // Holes whose grace has run out by `now`, counted once; for a loop that wakes without a
    // record.
    std::uint64_t expire(Clock::time_point now);
    // Numbers missing but still within their grace.
    std::uint64_t pending() const noexcept;

  private:
    struct Hole {
        std::uint64_t first;
        std::uint64_t last;
        Clock::time_point deadline;
    };
    std::uint64_t observe_slow(std::uint64_t seq, Clock::time_point now);
    void fill(std::uint64_t seq);
    // Keeps next_deadline_ the front hole's deadline after every change of holes_.
    void sync_deadline() noexcept {
        next_deadline_ = holes_.empty() ? Clock::time_point::max() : holes_.front().deadline;
    }
    // Bounds the bookkeeping of a feed that skips at every record: beyond it the oldest hole
    // is counted at once.
    static constexpr std::size_t max_holes = 4096;
    Clock::duration grace_;
    std::uint64_t highest_ = 0;
    std::deque<Hole> holes_;  // ascending, disjoint
    // The earliest deadline of a hole (deadlines ascend with the holes); max when none.
    Clock::time_point next_deadline_ = Clock::time_point::max();
};

class FeedHealth {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FeedHealth(boost::asio::any_io_executor ex);
    FeedHealth(const FeedHealth&) = delete;
    FeedHealth& operator=(const FeedHealth&) = delete;

    // ---- The receive loop ----
    // The time to pass to record() and GapCounter::observe(): the steady clock as of the
    // kernel's last tick (a few milliseconds at most behind Clock::now()), which costs a load
    // where Clock::now() reads the hardware clock, a good part of the record path's counting.
    // Both need no finer time: the gap grace is a second, a record's age is shown in seconds.
    static Clock::time_point coarse_now() noexcept {
        // CLOCK_MONOTONIC, which steady_clock reads, as of the last tick: the same epoch.
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
    // One market record taken off the link (decoded). The first of a connection makes the
    // link live.
    void record(Clock::time_point now = Clock::now()) noexcept {
        records_.fetch_add(1, std::memory_order_relaxed);
        last_record_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        if (!live_.load(std::memory_order_relaxed)) mark_live();
    }
    // A record that could not be decoded and was dropped.
    void decode_failure() noexcept { decode_failures_.fetch_add(1, std::memory_order_relaxed); }
    // Sequence numbers confirmed missing (GapCounter's results).
    void add_gaps(std::uint64_t n) noexcept {
        if (n != 0) gaps_.fetch_add(n, std::memory_order_relaxed);
    }
    // The link's latest round-trip time.
    void round_trip(std::chrono::nanoseconds rtt) noexcept {
        rtt_ns_.store(rtt.count(), std::memory_order_relaxed);
    }

    // ---- Link reports ----
    // A new attempt begins (the first has attempt 1). The connection is not live until its
    // first record, and its round trip is not known yet.
    void connecting(std::uint32_t attempt);
    // The attempt failed or the connection was lost; `attempt` is the one that comes next.
    void retrying(std::uint32_t next_attempt, std::string error, bool refused = false);
    // The source has ended and will not try again.
    void stopped(std::string why, bool refused = false);

    // ---- Readers ----
    struct Counts {
        std::uint64_t records = 0;
        std::uint64_t decode_failures = 0;
        std::uint64_t gaps = 0;
        // Attempts after the first since Connect.
        std::uint64_t reconnects = 0;
        std::optional<std::chrono::nanoseconds> rtt;
        // When the last record arrived; none yet on this connection.
        std::optional<Clock::time_point> last_record;
        // When the link became live; none while it is not.
        std::optional<Clock::time_point> live_since;
    };
    Counts counts() const noexcept;
    LinkStatus link() const;
    // Counts up with every change of link(); lets a reader tell whether it has seen the last.
    std::uint64_t link_version() const noexcept {
        return link_version_.load(std::memory_order_acquire);
    }
    // Completes after a change of link() that no earlier wait took. One waiter at a time.
    boost::asio::awaitable<void> link_changed();

  private:
    void mark_live() noexcept;
    void publish(LinkStatus status);

    std::atomic<std::uint64_t> records_{0};
    std::atomic<std::uint64_t> decode_failures_{0};
    std::atomic<std::uint64_t> gaps_{0};
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::int64_t> rtt_ns_{-1};
    std::atomic<std::int64_t> last_record_ns_{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::int64_t> live_since_ns_{std::numeric_limits<std::int64_t>::min()};
    std::atomic<bool> live_{false};
    std::atomic<std::uint64_t> link_version_{0};
    mutable std::mutex mutex_;
    LinkStatus link_;  // guarded by mutex_
    detail::Wakeup changed_;
};

}  // namespace tessel
