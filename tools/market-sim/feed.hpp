#pragma once
// A synthetic relay feed for one symbol: MessagePack relay records (one per payload) as both
// relay transports send them. The market content depends only on the symbol and the seed; the
// only wall-clock parts are each record's send stamp "ts_ns" (CLOCK_REALTIME nanoseconds, a
// key the viewer ignores) and the time text of trades.
//
// Not thread-safe: one Feed belongs to one connection's sending loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace market_sim {

// Shared by every connection of the simulator: a freeze holds every synthetic feed where it is
// and has each write its book to `dump_dir` once, so that what a client shows can be compared
// with the market itself. Thread rules: only the simulator's one thread touches it.
struct FeedControl {
    bool frozen = false;
    std::uint64_t generation = 0;  // counts the freezes
    std::filesystem::path dump_dir;
};

struct FeedOptions {
    // Records per second after the initial ones; 0 or less: as fast as the transport takes them.
    double rate = 200.0;
    std::uint64_t seed = 1;
    // The price the market starts at, in dollars; 0: a price between 20 and 400 picked by the
    // symbol. The tick grows with the price (see tick_cents()), so a book keeps its shape.
    double base_price = 0.0;
    // After every N records one sequence number is left out (a gap the client reports).
    std::uint64_t skip_seq_every = 0;
    // The transport closes the connection once N payloads (initial ones included) are out.
    std::uint64_t close_after = 0;
    // Every Nth payload cannot be decoded; it takes no sequence number.
    std::uint64_t undecodable_every = 0;
    // The transport stops sending records once N payloads are out; the connection stays open.
    std::uint64_t stall_after = 0;
    // Once N payloads are out the transport sends nothing for `pause_seconds`, once per
    // connection, then goes on at the rate.
    std::uint64_t pause_after = 0;
    double pause_seconds = 5.0;
    // QUIC streams: every Nth stream announces a payload of `oversized_length` bytes.
    std::uint64_t oversized_every = 0;
    std::uint32_t oversized_length = 1'000'001;
    // QUIC datagrams: the share (0..100) of datagrams that are never sent.
    double drop_datagram_percent = 0.0;
    // A new LULD band every N records once the band is subscribed (0: only the first band).
    std::uint64_t luld_every = 2000;
    // Position slots per book side.
    int book_rows = 12;
    // The simulator's freeze switch; none: never frozen.
    std::shared_ptr<FeedControl> control;
};

// Spreads records over time at a fixed rate: call due() for how many may go now.
class Pacer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(double rate, std::uint64_t max_batch = 256);

    // Starts counting from now (the records already sent are forgotten).
    void restart(Clock::time_point now);
    // How many records may go now (at most max_batch); counts them as sent.
    std::uint64_t take_due(Clock::time_point now);
    // When the next record is due; `now` itself when unpaced.
    Clock::time_point next_due(Clock::time_point now) const;
    bool unpaced() const { return rate_ <= 0.0; }

  private:
    double rate_;
    std::uint64_t max_batch_;
    Clock::time_point start_{};
    std::uint64_t sent_ = 0;
};

// The one pause of a connection's feed (FeedOptions::pause_after). Not thread-safe: it belongs
// to one connection's sending loop, next to its pacer.
class Pause {
  public:
    using Clock = Pacer::Clock;

    explicit Pause(const FeedOptions& options);

    // Asked before each payload with the payloads produced so far: the end of the pause while
    // one is under way (it begins at the first call that finds `produced` reached), else
    // nullopt. When the pause is over the pacer starts again from `now`, so the records the
    // pause held back are never sent in a burst.
    std::optional<Clock::time_point> hold(std::uint64_t produced, Clock::time_point now,
                                          Pacer& pacer);

  private:
    std::uint64_t after_;
    Clock::duration length_;
    std::optional<Clock::time_point> until_;
    bool over_ = false;
};

// The tick in cents for a market around `price` dollars: a cent up to 9,999.99, then ten times
// more for every further digit before the decimal point, so the book's ten or so ticks stay a
// small share of the price (about what a cent is to a $100 stock).
std::int64_t tick_cents(double price);

class Feed {
  public:
    Feed(std::string symbol, bool luld, FeedOptions options);

    // What a subscription is answered with first: the book snapshot, the contract info, the
    // day's volume so far and, when LULD is subscribed, the current band.
    std::vector<std::string> initial();

    // The next payload: a depth change, a trade followed by the new rt_volume, now and then a
    // depth_status or a new LULD band; in fault mode now and then an undecodable payload.
    std::string next();

    // Switches LULD bands on (a subscribe_luld after the subscribe) and returns the band record.
    std::string subscribe_luld();

    // Payloads produced so far, initial ones and undecodable ones included.
    std::uint64_t produced() const { return produced_; }
    // The last sequence number handed out (0: none yet).
    std::uint64_t last_seq() const { return seq_; }
    // True once close_after payloads are out.
    bool close_due() const;
    // True once stall_after payloads are out.
    bool stalled() const;

    // While the simulator is frozen: when to look again (nothing is sent meanwhile), after this
    // feed's book has been written once for this freeze. When the freeze ends the pacer starts
    // again from `now`, so the records it held back never come in a burst.
    std::optional<Pacer::Clock::time_point> frozen(Pacer::Clock::time_point now, Pacer& pacer);

    // The book as JSON: {"symbol","generation","seq","bids":[[price,size,exchange],...],"asks"},
    // each side best first.
    std::string book_json(std::uint64_t generation) const;

    // QUIC helpers, deterministic from the seed: whether the next datagram is to be dropped,
    // and whether the next stream is to announce an oversized payload.
    bool roll_drop_datagram();
    bool next_stream_oversized();

    const FeedOptions& options() const { return options_; }
    const std::string& symbol() const { return symbol_; }
    bool luld() const { return luld_; }
    // The price step of this market's book, in cents.
    std::int64_t tick() const { return tick_; }

    // Wall-clock nanoseconds as stamped into "ts_ns".
    static std::uint64_t now_ns();

  private:
    struct Row {
        bool used = false;
        std::int64_t ticks = 0;  // price in ticks of tick_ cents
        std::int64_t size = 0;
        std::string exchange;
    };

    std::uint64_t take_seq();
    std::string depth_change();
    std::string trade();
    std::string volume_record();
    std::string contract_info();
    std::string depth_status();
    std::string luld_band();
    std::string snapshot();
    std::string undecodable();

    std::int64_t best_bid() const;  // 0 when the side is empty
    std::int64_t best_ask() const;  // 0 when the side is empty
    std::int64_t quote_ticks(bool bid);
    std::int64_t lot();
    const std::string& pick(const std::vector<std::string>& from);

    std::string symbol_;
    bool luld_;
    FeedOptions options_;
    std::mt19937_64 rng_;
    std::uint64_t symbol_hash_;

    std::vector<Row> bids_;
    std::vector<Row> asks_;
    std::int64_t tick_;         // cents per tick
    std::int64_t mid_ticks_;    // the price the book drifts around
    std::int64_t floor_ticks_;  // the lowest the mid drifts to
    double total_volume_;
    double vwap_;
    bool volume_pending_ = false;

    std::uint64_t seq_ = 0;
    std::uint64_t numbered_ = 0;  // records that took a sequence number
    std::uint64_t produced_ = 0;
    std::uint64_t market_records_ = 0;
    std::uint64_t streams_ = 0;
    std::uint64_t undecodable_kind_ = 0;
    std::uint64_t dumped_generation_ = 0;
    bool was_frozen_ = false;
};

}  // namespace market_sim
