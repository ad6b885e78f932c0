#pragma once
// Replay of a recording (tools/record) in place of the synthetic feed: every subscriber gets the
// recorded payloads, spaced as they arrived when recorded, scaled by the speed factor. A
// subscriber of everything that was recorded gets them byte for byte. One that leaves out the
// LULD band gets the others numbered as the live simulator numbers them for it: a band record
// it never got leaves no hole in its sequence numbers, while a hole in the recording stays one.
//
// Thread rules: a Replay is read-only once loaded and may be shared by any threads; a
// ReplayCursor belongs to one connection's sending loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A replay that has sent its last record waits this long (and, over QUIC, for every packet to
// be acknowledged first) before it closes the connection with the feed-ended code: a client
// that is still handing on the last records, or a window that draws on a timer, gets them
// shown before the connection ends.
inline constexpr std::chrono::milliseconds kReplayEndLinger{500};

// A recording loaded once and shared, read-only, by every connection that replays it.
class Replay {
  public:
    struct Entry {
        std::uint64_t offset_ns = 0;  // since the first record, never decreasing
        tessel::recording::Delivery delivery = tessel::recording::Delivery::ws_binary;
        bool luld = false;     // a "luld" record: only for subscribers of the band
        bool initial = false;  // before the first depth or trade record: the subscription's start
        std::string payload;
        // The record's sequence number and where its encoding sits in `payload`; none for a
        // payload that does not decode (it is sent as it is).
        std::optional<std::uint64_t> seq;
        std::size_t seq_at = 0;
        std::size_t seq_size = 0;
    };

    // Reads the whole file. A damaged file still loads: what comes before the damage is
    // replayed and damage() says where the rest was lost. A file that is no recording fails.
    static tessel::Result<std::shared_ptr<const Replay>> load(const std::filesystem::path& path,
                                                              ReplayOptions options);

    const tessel::recording::Header& header() const { return header_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // The sequence numbers of the LULD band records, ascending.
    const std::vector<std::uint64_t>& band_seqs() const { return band_seqs_; }
    const std::optional<tessel::recording::Damage>& damage() const { return damage_; }
    const ReplayOptions& options() const { return options_; }

  private:
    tessel::recording::Header header_;
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> band_seqs_;
    std::optional<tessel::recording::Damage> damage_;
    ReplayOptions options_;
};

// One subscriber's position in a replay. Not thread-safe: it belongs to one connection.
class ReplayCursor {
  public:
    using Clock = std::chrono::steady_clock;

    ReplayCursor(std::shared_ptr<const Replay> replay, bool luld);

    // The subscription: the first record is due now, and the numbering starts over.
    void start(Clock::time_point now);

    // A band subscription that came after the subscription.
    struct Band {
        const Replay::Entry* entry;
        std::string payload;  // numbered as the next record of this subscriber
    };
    // The LULD band's records are served from now on. Returns the band in force (the last one
    // due by `now` that this subscriber did not get) for sending at once, as the live
    // simulator sends its current band; none when no band has been due yet.
    std::optional<Band> subscribe_luld(Clock::time_point now = Clock::now());

    // The next record if it is due at `now`, else nullptr (not yet, or nothing left).
    const Replay::Entry* take_due(Clock::time_point now);
    // The bytes to send for the record take_due() returned last, numbered for this subscriber;
    // valid until the next call of take_due().
    std::string_view payload() const { return wire_; }
    // When the next record is due; std::nullopt once the replay is over.
    std::optional<Clock::time_point> next_due();

    std::uint64_t served() const { return served_; }

  private:
    // Skips what this subscriber does not get; false at the end of the replay.
    bool settle();
    Clock::time_point due_of(const Replay::Entry& e) const;
    // A round starts: the numbering is the recording's again, less the bands left out.
    void restart_numbering();
    // The number a recorded sequence number goes out with.
    std::uint64_t number(std::uint64_t recorded) const;
    std::string renumbered(const Replay::Entry& e, std::uint64_t seq) const;

    std::shared_ptr<const Replay> replay_;
    bool luld_;
    std::size_t index_ = 0;
    // Just after the last record served this round; from there to index_ lie only bands
    // skipped while looking for the next record.
    std::size_t served_end_ = 0;
    Clock::time_point start_{};
    std::uint64_t served_ = 0;

    // Numbering this round: the sequence numbers of the bands left out (ascending), the
    // highest recorded number served, and where a band sent on subscribe_luld was put in
    // (every record numbered above it goes out one higher).
    std::vector<std::uint64_t> left_out_;
    std::uint64_t highest_served_ = 0;
    std::optional<std::uint64_t> inserted_after_;
    std::string_view wire_;  // into the entry's payload, or into renumbered_
    std::string renumbered_;
};

}  // namespace market_sim
