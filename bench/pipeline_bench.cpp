// Decode -> depth channel -> book apply on one thread, the path every depth record takes
// through the backend, against the same work without the channel.

#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "msgpack_builder.hpp"
#include "tessel/core/book.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessel;

constexpr int batch = 10000;

// Built on the first call and then shared. Both benchmarks call it before their timed loop, so
// encoding is not measured.
const std::vector<std::string>& payloads() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 1024; ++i) {
            const bool bid = i % 2 == 0;
            // Even i are bids and odd i are asks: i = 3 gives an ask at position 3, price 100.04
            // and size 103. Multiples of 7 get size 0.
            out.push_back(
                bench::depth_payload(static_cast<std::uint64_t>(i + 1), i % 50,
                                     bid ? 100.0 - 0.01 * (i % 50) : 100.01 + 0.01 * (i % 50),
                                     (i % 7 == 0) ? 0 : 100 + i, bid ? "bid" : "ask"));
        }
        return out;
    }();
    return p;
}

void BM_DecodeApplyDirect(benchmark::State& state) {
    const auto& p = payloads();
    OrderBook book;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            auto env = decode_relay_record(p[static_cast<std::size_t>(i) % p.size()]);
            // std::get relies on the payloads being depth records only; another type would throw.
            book.apply(to_event(std::get<DepthRecord>(env->record)));
        }
    }
    benchmark::DoNotOptimize(book.update_count());
    // Items are records, not iterations, which makes the items/s of the two benchmarks comparable.
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_DecodeChannelApply(benchmark::State& state) {
    const auto& p = payloads();
    OrderBook book;
    for (auto _ : state) {
        asio::io_context ctx;
        auto ch = make_market_channels(ctx.get_executor());
        // The coroutine's lambda owns the senders, so they are released when the batch ends or
        // co_return leaves early. The consumer below stops once recv() comes back empty.
        asio::co_spawn(
            ctx,
            [&p, senders = std::move(ch.senders)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < batch; ++i) {
                    auto env = decode_relay_record(p[static_cast<std::size_t>(i) % p.size()]);
                    if (!env) continue;
                    if (co_await hand_off(std::move(env->record), senders) != HandOff::delivered) {
                        co_return;
                    }
                }
            },
            asio::detached);
        // Only the depth receiver is drained, since no other record type is produced.
        asio::co_spawn(
            ctx,
            [&book, rx = std::move(ch.receivers.depth)]() mutable -> asio::awaitable<void> {
                while (auto e = co_await rx.recv()) book.apply(*e);
            },
            asio::detached);
        // Producer and consumer take turns on this thread; run() returns once both have finished.
        ctx.run();
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_DecodeApplyDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeChannelApply)->Unit(benchmark::kMillisecond);

}  // namespace
