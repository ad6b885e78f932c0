// The relay clients' per-record receive path (decode, then hand-off to the connection's
// channels, drained by a consumer on the same thread) with and without the feed-health counts
// the clients keep on it: one clock read, FeedHealth::record and GapCounter::observe per
// record. The argument says how: 0 without the counts, 1 with them and Clock::now() per
// record, 2 with them and FeedHealth::coarse_now() per record. Compare the items/s figures of
// one run, or BM_RecordPathPaired's ratio, which alternates with and without within each
// iteration, e.g.
//   record_path_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// Each iteration is one connection's life in small: a fresh GapCounter (as after a
// subscription) and a batch of records numbered from 1, a mix like the simulator's (depth
// changes with one trade in about twelve), every 500th number left out and every 1000th record
// overtaking the one before it, so that the gap bookkeeping opens and fills holes.

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "msgpack_builder.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessel;

constexpr int batch = 10000;

std::string trade_payload(std::uint64_t seq) {
    bench::MsgpackBuilder b;
    b.map(7).s("seq").u(seq).s("type").s("trade").s("symbol").s("AAPL");
    b.s("time").s("14:05:09").s("price").f(187.23).s("size").u(300).s("exchange").s("ARCA");
    return b.take();
}

const std::vector<std::string>& payloads() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> out;
        std::uint64_t seq = 0;
        for (int i = 0; i < batch; ++i) {
            seq += (i != 0 && i % 500 == 0) ? 2 : 1;
            if (i % 12 == 5) {
                out.push_back(trade_payload(seq));
                continue;
            }
            const bool bid = i % 2 == 0;
            out.push_back(bench::depth_payload(
                seq, i % 50, bid ? 100.0 - 0.01 * (i % 50) : 100.01 + 0.01 * (i % 50),
                (i % 7 == 0) ? 0 : 100 + i, bid ? "bid" : "ask"));
        }
        // Now and then a record overtakes the one before it, as a datagram passes a stream.
        for (std::size_t i = 999; i < out.size(); i += 1000) std::swap(out[i], out[i - 1]);
        return out;
    }();
    return p;
}

// The consumer a backend forwarding task would be, doing nothing with the events.
template <class T>
void drain(asio::io_context& ctx, Receiver<T>& rx, std::uint64_t& n) {
    asio::co_spawn(
        ctx,
        [&n, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (co_await rx.recv()) ++n;
        },
        asio::detached);
}

// One connection's batch through the receive path; returns how many events reached the
// consumers.
enum class Counting { none = 0, clock_now = 1, coarse_now = 2 };

const char* label(Counting how) {
    switch (how) {
        case Counting::none:
            return "without counts";
        case Counting::clock_now:
            return "with counts, Clock::now()";
        case Counting::coarse_now:
            return "with counts, coarse_now()";
    }
    return "";
}

std::uint64_t run_batch(Counting how, FeedHealth& health) {
    const bool counted = how != Counting::none;
    const auto& p = payloads();
    std::uint64_t received = 0;
    asio::io_context ctx;
    auto ch = make_market_channels(ctx.get_executor());
    GapCounter gaps;
    asio::co_spawn(
        ctx,
        [&, senders = std::move(ch.senders)]() mutable -> asio::awaitable<void> {
            for (const auto& payload : p) {
                auto env = decode_relay_record(payload);
                if (!env) {
                    if (counted) health.decode_failure();
                    continue;
                }
                if (counted) {
                    const auto now = how == Counting::coarse_now ? FeedHealth::coarse_now()
                                                                 : FeedHealth::Clock::now();
                    health.add_gaps(gaps.observe(env->seq, now));
                    health.record(now);
                }
                if (co_await hand_off(std::move(env->record), senders) != HandOff::delivered) {
                    co_return;
                }
            }
        },
        asio::detached);
    drain(ctx, ch.receivers.depth, received);
    drain(ctx, ch.receivers.trade, received);
    ctx.run();
    return received;
}

void BM_RecordPath(benchmark::State& state) {
    const auto how = static_cast<Counting>(state.range(0));
    asio::io_context health_ctx;
    FeedHealth health(health_ctx.get_executor());
    std::uint64_t received = 0;
    for (auto _ : state) received += run_batch(how, health);
    if (received != static_cast<std::uint64_t>(state.iterations()) * batch) {
        state.SkipWithError("records were lost on the way");
    }
    if (how != Counting::none && health.counts().records != received) {
        state.SkipWithError("the health count differs from the records handed on");
    }
    state.SetLabel(label(how));
    state.SetItemsProcessed(state.iterations() * batch);
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Both variants in turn within every iteration, timed on this thread's CPU clock: on a shared,
// busy machine the load drifts between two separately timed cases by more than the counts
// cost, while batches a few milliseconds apart see the same machine, and time spent preempted
// is not counted. Reports each variant's records/s and their ratio (with / without).
void BM_RecordPathPaired(benchmark::State& state) {
    const auto how = static_cast<Counting>(state.range(0));
    asio::io_context health_ctx;
    FeedHealth health(health_ctx.get_executor());
    std::chrono::nanoseconds without{0};
    std::chrono::nanoseconds with{0};
    bool lost = false;
    for (auto _ : state) {
        // Which one goes first alternates, so neither always runs on the other's warm caches.
        const bool first_counted = state.iterations() % 2 != 0;
        for (const bool counted : {first_counted, !first_counted}) {
            const auto t0 = thread_cpu_time();
            lost |= run_batch(counted ? how : Counting::none, health) != batch;
            (counted ? with : without) += thread_cpu_time() - t0;
        }
    }
    if (lost) state.SkipWithError("records were lost on the way");
    const auto n = static_cast<double>(state.iterations()) * batch;
    const double without_rate = n / std::chrono::duration<double>(without).count();
    const double with_rate = n / std::chrono::duration<double>(with).count();
    state.counters["without_per_s"] = without_rate;
    state.counters["with_per_s"] = with_rate;
    state.counters["ratio"] = with_rate / without_rate;
    state.SetLabel(label(how));
    state.SetItemsProcessed(state.iterations() * 2 * batch);
}

BENCHMARK(BM_RecordPath)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordPathPaired)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
