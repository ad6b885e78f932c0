#include "tessel/core/order_flow_stats.hpp"

#include <cmath>
#include <limits>

namespace tessel {

namespace {

// Sizes come from the network unchecked: a side total saturates instead of overflowing.
std::int64_t total_size(std::span<const AggregatedLevel> levels) noexcept {
    std::int64_t total = 0;
    for (const AggregatedLevel& level : levels) {
        if (__builtin_add_overflow(total, level.total_size, &total)) {
            total = level.total_size < 0 ? std::numeric_limits<std::int64_t>::min()
                                         : std::numeric_limits<std::int64_t>::max();
        }
    }
    return total;
}

}  // namespace

OrderFlowResult OrderFlowStats::update(std::span<const AggregatedLevel> bids,
                                       std::span<const AggregatedLevel> asks,
                                       std::optional<double> best_bid) noexcept {
    OrderFlowResult result;
    const std::int64_t bid_total = total_size(bids);
    const std::int64_t ask_total = total_size(asks);
    const auto bid = static_cast<double>(bid_total);
    const auto ask = static_cast<double>(ask_total);

    result.pressure = ask_total > 0 ? bid / ask : 1.0;

    pressure_history_.push_back(result.pressure);
    if (pressure_history_.size() > pressure_history_length) pressure_history_.pop_front();

    const std::size_t count = pressure_history_.size();
    if (count >= z_min_samples) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) sum += pressure_history_[i];
        const double mean = sum / static_cast<double>(count);
        double squares = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double d = pressure_history_[i] - mean;
            squares += d * d;
        }
        // Population deviation: the history is the whole sample of interest, not an estimate.
        const double sd = std::sqrt(squares / static_cast<double>(count));
        result.pressure_z = sd > sd_floor ? (result.pressure - mean) / sd : 0.0;
    }

    // Tested on the double sum that is the divisor, so the division can never meet 0.
    if (bid + ask > 0.0) {
        const double imbalance = (bid - ask) / (bid + ask);
        window5_.add(imbalance);
        window20_.add(imbalance);
        window100_.add(imbalance);
    }
    result.cum5 = window5_.sum();
    result.cum20 = window20_.sum();
    result.cum100 = window100_.sum();

    if (best_bid) {
        if (previous_best_bid_) {
            std::int8_t move = 0;
            if (*best_bid > *previous_best_bid_ + tick_threshold) {
                move = 1;
            } else if (*best_bid < *previous_best_bid_ - tick_threshold) {
                move = -1;
            }
            if (move != 0) {
                tick_directions_.push_back(move);
                if (tick_directions_.size() > tick_memory) tick_directions_.pop_front();
            }
        }
        // Also when nothing moved, so that a slow drift below the threshold is never counted.
        previous_best_bid_ = best_bid;
    }
    for (std::size_t i = 0; i < tick_directions_.size(); ++i) {
        if (tick_directions_[i] > 0) {
            ++result.upticks;
        } else {
            ++result.downticks;
        }
    }
    return result;
}

}  // namespace tessel
