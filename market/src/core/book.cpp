#include "tessel/core/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace tessel {

namespace {

// Sizes come from the network unchecked: a level total saturates instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return a < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    }
    return sum;
}

template <typename Better>
std::optional<double> best_price(const OrderBook::Rows& rows, Better better) {
    std::optional<double> best;
    for (const auto& [position, row] : rows) {
        if (std::isnan(row.price)) continue;
        if (!best || better(row.price, *best)) best = row.price;
    }
    return best;
}

// Rank of a level that does not make the depth cut.
constexpr std::uint32_t kNotShown = std::numeric_limits<std::uint32_t>::max();

// One price level while it is being gathered. `price` is that of the first row met.
struct Group {
    std::int64_t key;
    double price;
    std::int64_t total_size = 0;
    std::uint32_t row_count = 0;
    std::uint32_t rank = kNotShown;  // place in the result
};

// A row with a price, and the level it belongs to.
struct Member {
    const BookRow* row;
    std::uint32_t group;
};

// Maps price keys to group numbers for one aggregation: open addressing with linear probing in a
// single array sized once, so grouping costs no allocation per row or per level.
class KeyIndex {
  public:
    explicit KeyIndex(std::size_t keys)
        : slots_(std::bit_ceil(std::max<std::size_t>(8, keys * 2))),
          mask_(slots_.size() - 1),
          shift_(64 - std::countr_zero(slots_.size())) {}

    // Returns the group number of `key`, or records `next` as its number and returns that.
    std::uint32_t find_or_add(std::int64_t key, std::uint32_t next,
                              const std::vector<Group>& groups) {
        // Fibonacci hashing (the top bits of a golden-ratio product) spreads the evenly spaced
        // keys of neighbouring price levels across the table.
        std::size_t i = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift_);
        while (true) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                slots_[i] = next + 1;
                return next;
            }
            if (groups[slot - 1].key == key) return slot - 1;
            i = (i + 1) & mask_;
        }
    }

  private:
    std::vector<std::uint32_t> slots_;  // group number + 1; 0 is empty
    std::size_t mask_;
    int shift_;
};

}  // namespace

std::int64_t price_key(double price) noexcept {
    if (std::isnan(price)) return 0;
    const double scaled = std::round(price * 10000.0);
    // 2^63 is exact as a double and is the first value out of range; -2^63 is still in range.
    // Converting an out-of-range double is undefined, so the bounds are checked first.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (scaled >= two_to_63) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -two_to_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

void OrderBook::apply(const DepthEvent& event) {
    if (event.operation == DepthOperation::Clear) {
        bids_.clear();
        asks_.clear();
        ++update_count_;
        return;
    }
    Rows& rows = event.side == Side::Bid ? bids_ : asks_;
    if (event.operation != DepthOperation::Delete && event.size != 0) {
        BookRow& row = rows[event.position];
        // Assigning rather than replacing the row reuses its text buffer when a position is
        // rewritten, which is what most updates do.
        row.exchange = event.exchange;
        row.price = event.price;
        row.size = event.size;
    } else {
        rows.erase(event.position);
    }
    ++update_count_;
}

std::optional<double> OrderBook::best_bid() const {
    return best_price(bids_, std::greater<>{});
}

std::optional<double> OrderBook::best_ask() const {
    return best_price(asks_, std::less<>{});
}

std::vector<AggregatedLevel> OrderBook::aggregate(Side side, std::size_t depth) const {
    const Rows& rows = side == Side::Bid ? bids_ : asks_;
    std::vector<AggregatedLevel> levels;
    if (depth == 0 || rows.empty()) return levels;

    // One pass groups the rows by key, in walking order. A side holds at most 2^32 positions, so
    // row and group numbers fit 32 bits.
    std::vector<Member> members;  // in walking order
    members.reserve(rows.size());
    std::vector<Group> groups;
    KeyIndex index(rows.size());
    for (const auto& [position, row] : rows) {
        if (std::isnan(row.price)) continue;
        const std::int64_t key = price_key(row.price);
        const auto next = static_cast<std::uint32_t>(groups.size());
        const std::uint32_t g = index.find_or_add(key, next, groups);
        if (g == next) groups.push_back({.key = key, .price = row.price});
        Group& group = groups[g];
        group.total_size = saturating_add(group.total_size, row.size);
        ++group.row_count;
        members.push_back({&row, g});
    }

    // Only the levels that make the cut are ordered and built. Distinct keys always mean
    // strictly ordered prices, because rounding is monotonic, so ordering by key is ordering by
    // price.
    std::vector<std::uint32_t> order(groups.size());
    std::iota(order.begin(), order.end(), 0u);
    const std::size_t shown = std::min(depth, order.size());
    const bool highest_first = side == Side::Bid;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                      order.end(), [&](std::uint32_t a, std::uint32_t b) {
                          return highest_first ? groups[a].key > groups[b].key
                                               : groups[a].key < groups[b].key;
                      });

    // Gather the member numbers of each shown level into one array, a slice per level, keeping
    // walking order inside each slice.
    std::vector<std::size_t> slice_start(shown + 1, 0);
    for (std::size_t r = 0; r < shown; ++r) {
        groups[order[r]].rank = static_cast<std::uint32_t>(r);
        slice_start[r + 1] = slice_start[r] + groups[order[r]].row_count;
    }
    std::vector<std::uint32_t> slices(slice_start[shown]);
    {
        std::vector<std::size_t> cursor(slice_start.begin(), slice_start.end() - 1);
        for (std::uint32_t i = 0; i < members.size(); ++i) {
            const std::uint32_t r = groups[members[i].group].rank;
            if (r != kNotShown) slices[cursor[r]++] = i;
        }
    }

    levels.reserve(shown);
    for (std::size_t r = 0; r < shown; ++r) {
        const Group& group = groups[order[r]];
        const auto first = slices.begin() + static_cast<std::ptrdiff_t>(slice_start[r]);
        const auto last = slices.begin() + static_cast<std::ptrdiff_t>(slice_start[r + 1]);
        // Largest size first; equal sizes keep walking order, which the member number is.
        std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
            const std::int64_t size_a = members[a].row->size;
            const std::int64_t size_b = members[b].row->size;
            return size_a != size_b ? size_a > size_b : a < b;
        });
        AggregatedLevel& level = levels.emplace_back();
        level.price = group.price;
        level.total_size = group.total_size;
        level.exchanges.reserve(group.row_count);
        for (auto it = first; it != last; ++it) {
            level.exchanges.emplace_back(members[*it].row->exchange, members[*it].row->size);
        }
    }
    return levels;
}

}  // namespace tessel
