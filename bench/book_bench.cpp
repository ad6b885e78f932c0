// Cost of building both sides' levels for one emission, against a plain copy of the same rows.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tessel/core/book.hpp"

namespace {

constexpr int kRowsPerSide = 5000;
constexpr int kPricesPerSide = 200;
constexpr std::size_t kDepth = 50;
// The emission period of the depth forwarding task.
constexpr double kTickSeconds = 0.1;

const std::array<const char*, 10> kExchanges{"NSDQ", "ARCA", "BATS", "EDGX", "IEX",
                                             "NYSE", "MEMX", "BYX",  "EDGA", "AMEX"};

// A heavy but plausible book: 5,000 rows a side spread over 200 cent-spaced prices, each row
// from one of ten venues, some prices carrying sub-cent noise that still rounds into the level.
tessel::OrderBook make_book() {
    std::mt19937_64 rng(20240601);
    std::uniform_int_distribution<int> level(0, kPricesPerSide - 1);
    std::uniform_int_distribution<std::size_t> venue(0, kExchanges.size() - 1);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    std::uniform_int_distribution<int> noise(-4, 4);
    tessel::OrderBook book;
    for (std::int32_t position = 0; position < kRowsPerSide; ++position) {
        const int bid_level = level(rng);
        const int ask_level = level(rng);
        book.apply({kExchanges[venue(rng)], 100.0 - bid_level * 0.01 + noise(rng) * 1e-6,
                    size(rng) * 100, position, tessel::Side::Bid, tessel::DepthOperation::Insert});
        book.apply({kExchanges[venue(rng)], 100.01 + ask_level * 0.01 + noise(rng) * 1e-6,
                    size(rng) * 100, position, tessel::Side::Ask, tessel::DepthOperation::Insert});
    }
    return book;
}

void add_tick_share(benchmark::State& state) {
    // Rate of (kTickSeconds per iteration) inverted: seconds per iteration / kTickSeconds.
    state.counters["tick_share"] = benchmark::Counter(
        kTickSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AggregateBothSides(benchmark::State& state) {
    const tessel::OrderBook book = make_book();
    for (auto _ : state) {
        auto bids = book.aggregate(tessel::Side::Bid, kDepth);
        auto asks = book.aggregate(tessel::Side::Ask, kDepth);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
        benchmark::ClobberMemory();
    }
    add_tick_share(state);
}
BENCHMARK(BM_AggregateBothSides);

// The same rows copied once into a plain list: the least any pass that hands out the rows'
// texts can cost.
void BM_BaselineCopyRows(benchmark::State& state) {
    const tessel::OrderBook book = make_book();
    for (auto _ : state) {
        std::vector<tessel::BookRow> rows;
        rows.reserve(book.bids().size() + book.asks().size());
        for (const auto& [position, row] : book.bids()) rows.push_back(row);
        for (const auto& [position, row] : book.asks()) rows.push_back(row);
        benchmark::DoNotOptimize(rows.data());
        benchmark::ClobberMemory();
    }
    add_tick_share(state);
}
BENCHMARK(BM_BaselineCopyRows);

// What an emission costs with the rows a live feed usually has (tens a side).
void BM_AggregateBothSidesSmallBook(benchmark::State& state) {
    tessel::OrderBook book;
    for (std::int32_t position = 0; position < 40; ++position) {
        book.apply({kExchanges[static_cast<std::size_t>(position) % kExchanges.size()],
                    100.0 - (position / 2) * 0.01, 100 + position, position, tessel::Side::Bid,
                    tessel::DepthOperation::Insert});
        book.apply({kExchanges[static_cast<std::size_t>(position) % kExchanges.size()],
                    100.01 + (position / 2) * 0.01, 100 + position, position, tessel::Side::Ask,
                    tessel::DepthOperation::Insert});
    }
    for (auto _ : state) {
        auto bids = book.aggregate(tessel::Side::Bid, kDepth);
        auto asks = book.aggregate(tessel::Side::Ask, kDepth);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
        benchmark::ClobberMemory();
    }
    add_tick_share(state);
}
BENCHMARK(BM_AggregateBothSidesSmallBook);

}  // namespace
