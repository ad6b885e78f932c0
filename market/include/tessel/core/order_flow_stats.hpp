#pragma once
// The order-flow figures shown beside the book: book pressure and its z-score, running sums of
// the book imbalance, and the recent up and down moves of the best bid. They count emissions, not
// seconds: nothing changes between two updates.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tessel/core/book.hpp"

namespace tessel {

namespace detail {

// A first-in-first-out list kept to `Limit` values, stored inline with room for one more so that
// a value can be appended before the oldest one is dropped. Never allocates.
template <typename T, std::size_t Limit>
class BoundedFifo {
  public:
    static constexpr std::size_t capacity = Limit + 1;

    std::size_t size() const noexcept { return size_; }

    // Precondition: size() < capacity.
    void push_back(T value) noexcept {
        assert(size_ < capacity);
        slots_[wrap(head_ + size_)] = value;
        ++size_;
    }

    // Precondition: size() > 0.
    T pop_front() noexcept {
        assert(size_ > 0);
        const T oldest = slots_[head_];
        head_ = wrap(head_ + 1);
        --size_;
        return oldest;
    }

    // 0 is the oldest value.
    const T& operator[](std::size_t i) const noexcept { return slots_[wrap(head_ + i)]; }

  private:
    static std::size_t wrap(std::size_t i) noexcept { return i >= capacity ? i - capacity : i; }

    std::array<T, capacity> slots_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The last N imbalances and their sum, kept incrementally: add the newcomer, subtract the value
// that leaves.
template <std::size_t N>
class ImbalanceWindow {
  public:
    void add(double imbalance) noexcept {
        values_.push_back(imbalance);
        sum_ += imbalance;
        if (values_.size() > N) sum_ -= values_.pop_front();
    }

    double sum() const noexcept { return sum_; }

  private:
    BoundedFifo<double, N> values_;
    double sum_ = 0.0;
};

}  // namespace detail

struct OrderFlowResult {
    double pressure = 1.0;             // bid total / ask total, 1.0 when the ask total is not > 0
    std::optional<double> pressure_z;  // absent until the history holds enough pressures
    double cum100 = 0.0;               // sum of the last 100 imbalances
    double cum20 = 0.0;                // sum of the last 20 imbalances
    double cum5 = 0.0;                 // sum of the last 5 imbalances
    std::uint32_t upticks = 0;         // up moves of the best bid among the last 20 moves
    std::uint32_t downticks = 0;       // down moves among the same
    friend bool operator==(const OrderFlowResult&, const OrderFlowResult&) = default;
};

// One per connection; not thread-safe (the owner holds a lock around update). A fresh object has
// no history and no previous best bid.
class OrderFlowStats {
  public:
    static constexpr std::size_t pressure_history_length = 20;
    static constexpr std::size_t z_min_samples = 5;
    static constexpr double sd_floor = 1e-9;
    static constexpr double tick_threshold = 0.00001;  // in price units
    static constexpr std::size_t tick_memory = 20;

    // Called once per emission with the levels that the emission sends (after the display-depth
    // cut, so the depth changes the figures) and the best bid over all bid rows, absent when the
    // bid side is empty. Allocates nothing.
    OrderFlowResult update(std::span<const AggregatedLevel> bids,
                           std::span<const AggregatedLevel> asks,
                           std::optional<double> best_bid) noexcept;

  private:
    std::optional<double> previous_best_bid_;
    detail::BoundedFifo<double, pressure_history_length> pressure_history_;
    detail::ImbalanceWindow<5> window5_;
    detail::ImbalanceWindow<20> window20_;
    detail::ImbalanceWindow<100> window100_;
    detail::BoundedFifo<std::int8_t, tick_memory> tick_directions_;
};

}  // namespace tessel
