#pragma once
// The level-2 rows of the watched symbol, kept as the source numbers them, and the price levels
// the window shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/core/events.hpp"

namespace tessel {

struct BookRow {
    std::string exchange;  // may be empty
    double price = 0.0;
    std::int64_t size = 0;
    friend bool operator==(const BookRow&, const BookRow&) = default;
};

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;  // saturates at the int64 limits instead of overflowing
    // One (exchange, size) pair per row of the level, largest size first.
    std::vector<std::pair<std::string, std::int64_t>> exchanges;
    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// The level a price belongs to: price * 10000 rounded to the nearest integer, halves away from
// zero, so rows that agree to four decimals share a key. Out-of-range values saturate to the
// int64 limits; NaN gives 0.
std::int64_t price_key(double price) noexcept;

// Not thread-safe: the owner serialises access (one lock around apply and around one emission).
class OrderBook {
  public:
    // Keyed by the source's row position; rows of one side may share a price.
    using Rows = std::unordered_map<std::int32_t, BookRow>;

    // Insert and Update store the row at its position (replacing what was there) unless the size
    // is 0; Delete, or a size of 0, removes it. Every event counts, even one that changes nothing.
    void apply(const DepthEvent& event);

    // Taken over every row of the side, whatever the display depth. Rows whose price is NaN are
    // ignored, so a side holding only such rows has no best price.
    std::optional<double> best_bid() const;
    std::optional<double> best_ask() const;

    // At most `depth` levels, best first: highest price first for bids, lowest first for asks.
    // A level's price is that of the first of its rows met while walking the side (an order that
    // is unspecified), so rows that differ beyond the fourth decimal may show either price.
    // Pairs of equal size keep that walking order.
    // Rows whose price is NaN cannot be ordered or shown: they belong to no level, and in
    // particular do not join the level of key 0 that price_key gives them.
    std::vector<AggregatedLevel> aggregate(Side side, std::size_t depth) const;

    std::uint64_t update_count() const noexcept { return update_count_; }

    const Rows& bids() const noexcept { return bids_; }
    const Rows& asks() const noexcept { return asks_; }

  private:
    Rows bids_;
    Rows asks_;
    std::uint64_t update_count_ = 0;
};

}  // namespace tessel
