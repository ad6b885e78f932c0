// Records per second from the market simulator (unpaced, a separate process) through the
// WebSocket relay client into the six channels on loopback, against decoding and handing off
// the same records in-process. The ws/wss rows report their ratio to the in-process row.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "feed.hpp"
#include "relay_test_support.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/seq_tracker.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/ws_client.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using namespace tessel;

namespace {

// Serves both rows: the least number of payloads built for the in-process row, and the event count
// at which a WebSocket run is told to stop.
constexpr std::uint64_t records_per_run = 200'000;
constexpr std::uint64_t seed = 5;
const std::string api_key = "bench-key";

// Stays 0 when the in-process row has not run, for example when filtered out; the WebSocket rows
// then report a ratio of 0.
double in_process_rate = 0.0;  // events/s of the in-process row, for the ratio

using Clock = std::chrono::steady_clock;

// The floating-point representation keeps fractions, so 1,500 ms gives 1.5 rather than a truncated
// 1.
double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Counts every event of one channel; raises the signal once `target` events arrived in all.
template <class T>
awaitable<void> drain(Receiver<T>& rx, std::uint64_t& count, std::uint64_t target,
                      ShutdownSignal* stop) {
    for (;;) {
        const auto event = co_await rx.recv();
        if (!event) co_return;
        // The six drains share this counter without a lock because a single thread runs the
        // io_context. Testing for equality raises the signal once; events already under way are
        // still counted after it, so a run can end above the target.
        if (++count == target && stop != nullptr) stop->raise();
    }
}

// The coroutines keep references to the receivers and the counter, so both must outlive io.run().
void spawn_drains(asio::io_context& io, MarketEventReceivers& rx, std::uint64_t& count,
                  ShutdownSignal* stop) {
    const auto target = records_per_run;
    asio::co_spawn(io, drain(rx.depth, count, target, stop), asio::detached);
    asio::co_spawn(io, drain(rx.trade, count, target, stop), asio::detached);
    asio::co_spawn(io, drain(rx.volume, count, target, stop), asio::detached);
    asio::co_spawn(io, drain(rx.contract_info, count, target, stop), asio::detached);
    asio::co_spawn(io, drain(rx.depth_status, count, target, stop), asio::detached);
    asio::co_spawn(io, drain(rx.luld, count, target, stop), asio::detached);
}

std::vector<std::string> feed_payloads() {
    market_sim::FeedOptions opts;
    opts.seed = seed;
    opts.rate = 0;
    market_sim::Feed feed("BENCH", false, opts);
    auto out = feed.initial();
    while (out.size() < records_per_run) out.push_back(feed.next());
    return out;
}

void BM_InProcessDecodeAndHandOff(benchmark::State& state) {
    // Built before the clock starts, so generating the feed is not part of the measured cost.
    const auto payloads = feed_payloads();
    std::uint64_t events = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        asio::io_context io(1);
        auto channels = make_market_channels(io.get_executor());
        spawn_drains(io, channels.receivers, events, nullptr);
        // io.run() returns only when every drain has seen its channel end. The senders therefore
        // move into this coroutine's frame and go with it once the last record is handed off.
        asio::co_spawn(
            io,
            // Parameters, not captures: a coroutine lambda's captures die with the lambda.
            [](const std::vector<std::string>& records,
               MarketEventSenders senders) -> awaitable<void> {
                SeqTracker seq;
                for (const auto& p : records) {
                    auto env = decode_relay_record(p);
                    if (!env) continue;
                    // Keeps the compiler from dropping the sequence check, whose result is
                    // otherwise unused.
                    benchmark::DoNotOptimize(seq.observe(env->seq));
                    co_await hand_off(std::move(env->record), senders);
                }
            }(payloads, std::move(channels.senders)),
            asio::detached);
        io.run();
        elapsed += Clock::now() - start;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    // Both figures are totals over all iterations: 1,000,000 events in 2 s would give 500,000 per
    // second.
    in_process_rate = static_cast<double>(events) / seconds(elapsed);
}

void BM_WsClientFromSimulator(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    // The process id keeps concurrent bench runs from sharing a certificate directory.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("ws-bench-{}", ::getpid());
    // Port 0 lets the system choose free ports, which are then read from the ready line. One
    // simulator serves all iterations of a row.
    tessel::test::ChildProcess sim(
        {MARKET_SIM_PATH, "--ws-port", "0", "--wss-port", "0", "--api-key", api_key, "--cert-dir",
         dir.string(), "--rate", "0", "--ping-interval", "0", "--seed", std::to_string(seed)},
        true);
    const auto ready = sim.read_line();
    int ws = 0;
    int wss = 0;
    // Both ports must parse, whichever one this row uses; otherwise the row is skipped.
    if (!ready || std::sscanf(ready->c_str(), "market-sim ready ws=%d wss=%d", &ws, &wss) != 2) {
        state.SkipWithError("market-sim did not start");
        return;
    }
    const auto remote = tls ? fmt::format("wss://localhost:{}/api/ws/l2", wss)
                            : fmt::format("ws://127.0.0.1:{}/api/ws/l2", ws);
    WsClientOptions options;
    if (tls) options.extra_ca_file = CaFile::from((dir / "ca.pem").string());

    std::uint64_t events = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        // The clock starts before the client exists, so each iteration's time includes connecting
        // and, for wss, the TLS handshake.
        const auto start = Clock::now();
        asio::io_context io(1);
        ShutdownSignal stop(io.get_executor());
        auto channels = make_market_channels(io.get_executor());
        // Must start at zero in every iteration: drain() compares for equality, so a total carried
        // over from the first run would already be past the target, and the signal would never be
        // raised again.
        std::uint64_t run_events = 0;
        spawn_drains(io, channels.receivers, run_events, &stop);
        WsRelayClient client("BENCH", relay_url_with_key(remote, api_key), false, stop.watch(),
                             std::move(channels.senders), options);
        asio::co_spawn(io, std::move(client).run(), asio::detached);
        io.run();  // ends once the client stopped and the channels are drained
        events += run_events;
        elapsed += Clock::now() - start;
    }
    // Events rather than records: they differ by one snapshot (a dozen rows) per run.
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    const double rate = static_cast<double>(events) / seconds(elapsed);
    // With 250,000 events per second here against 500,000 in process, the ratio is 0.5.
    state.counters["ratio_to_in_process"] = in_process_rate > 0 ? rate / in_process_rate : 0.0;
    std::filesystem::remove_all(dir);
}

}  // namespace

// Registered first because the rows below divide by the rate it stores.
BENCHMARK(BM_InProcessDecodeAndHandOff)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
// Argument 0 measures ws and 1 measures wss. Real time is used because the simulator's work and
// the waiting on sockets do not show in this thread's CPU time.
BENCHMARK(BM_WsClientFromSimulator)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
