#pragma once
// Replay of a recording (tools/record) in place of the synthetic feed: every subscriber gets the
// recorded payloads byte for byte, sequence numbers and all, spaced as they arrived when
// recorded, scaled by the speed factor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording.hpp"
#include "tessel/core/result.hpp"

namespace market_sim {

struct ReplayOptions {
    // 1: as recorded, 10: ten times faster, 0: as fast as the client reads.
    double speed = 1.0;
    // Start over after the last record (sequence numbers then start over as well).
    bool loop = false;
};

// A recording loaded once and shared, read-only, by every connection that replays it.
class Replay {
  public:
    struct Entry {
        std::uint64_t offset_ns = 0;  // since the first record, never decreasing
        tessel::recording::Delivery delivery = tessel::recording::Delivery::ws_binary;
        bool luld = false;     // a "luld" record: only for subscribers of the band
        bool initial = false;  // before the first depth or trade record: the subscription's start
        std::string payload;
    };

    // Reads the whole file. A damaged file still loads: what comes before the damage is
    // replayed and damage() says where the rest was lost. A file that is no recording fails.
    static tessel::Result<std::shared_ptr<const Replay>> load(const std::filesystem::path& path,
                                                              ReplayOptions options);

    const tessel::recording::Header& header() const { return header_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::optional<tessel::recording::Damage>& damage() const { return damage_; }
    const ReplayOptions& options() const { return options_; }

  private:
    tessel::recording::Header header_;
    std::vector<Entry> entries_;
    std::optional<tessel::recording::Damage> damage_;
    ReplayOptions options_;
};

// One subscriber's position in a replay. Not thread-safe: it belongs to one connection.
class ReplayCursor {
  public:
    using Clock = std::chrono::steady_clock;

    ReplayCursor(std::shared_ptr<const Replay> replay, bool luld);

    // The subscription: the first record is due now.
    void start(Clock::time_point now);
    // The LULD band's records are served from now on.
    void subscribe_luld() { luld_ = true; }

    // The next record if it is due at `now`, else nullptr (not yet, or nothing left).
    const Replay::Entry* take_due(Clock::time_point now);
    // When the next record is due; std::nullopt once the replay is over.
    std::optional<Clock::time_point> next_due();

    std::uint64_t served() const { return served_; }

  private:
    // Skips what this subscriber does not get; false at the end of the replay.
    bool settle();
    Clock::time_point due_of(const Replay::Entry& e) const;

    std::shared_ptr<const Replay> replay_;
    bool luld_;
    std::size_t index_ = 0;
    Clock::time_point start_{};
    std::uint64_t served_ = 0;
};

}  // namespace market_sim
