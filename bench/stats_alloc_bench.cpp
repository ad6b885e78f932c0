// Heap allocations made by one statistics update; the aim is none. The global allocation
// functions are replaced in this program only, so that every heap allocation is counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "tessel/core/order_flow_stats.hpp"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

std::uint64_t allocations() {
    return allocation_count.load(std::memory_order_relaxed);
}

}  // namespace

// The other forms (array, nothrow) forward to these in libstdc++. Kept out of line: inlined, the
// compiler would see malloc paired with operator delete and reject the pairing.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}

std::vector<tessel::AggregatedLevel> make_levels(std::int64_t first_size) {
    std::vector<tessel::AggregatedLevel> levels;
    for (int i = 0; i < 50; ++i) {
        levels.push_back({100.0 + i * 0.01, first_size + i, {{"NSDQ", first_size + i}}});
    }
    return levels;
}

void BM_OrderFlowUpdate(benchmark::State& state) {
    const auto bids = make_levels(1000);
    const auto asks = make_levels(900);
    tessel::OrderFlowStats stats;
    // Warm up past every window so each measured update also evicts.
    for (int i = 0; i < 200; ++i) stats.update(bids, asks, 100.0 + (i % 3) * 0.01);
    int step = 0;
    const std::uint64_t before = allocations();
    for (auto _ : state) {
        // A best bid that moves up and down, so the tick memory keeps turning over.
        const std::optional<double> best_bid = 100.0 + (step++ % 3) * 0.01;
        auto result = stats.update(bids, asks, best_bid);
        benchmark::DoNotOptimize(result);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_OrderFlowUpdate);

// Shows that the counter sees allocations: one list of 20 values per iteration.
void BM_BaselineVectorOf20(benchmark::State& state) {
    const std::uint64_t before = allocations();
    for (auto _ : state) {
        std::vector<double> values(20);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_BaselineVectorOf20);

}  // namespace
