// Decode + convert of relay records against a bare token walk over the same bytes.

#include <benchmark/benchmark.h>
#include "relay/mpack_c.hpp"

#include "msgpack_builder.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

namespace {

using namespace tessel;

// Tokenize and discard: the floor any MessagePack decoder has to pay.
std::size_t token_walk(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    mpack_tokbuf_t tb;
    // The token buffer holds parse state between reads, so one instance serves the whole walk.
    // Each mpack_read moves p forward and shrinks left, which ends the loop once the bytes run out
    // or a read returns anything but MPACK_OK.
    mpack_tokbuf_init(&tb);
    mpack_token_t tok;
    std::size_t n = 0;
    while (left > 0 && mpack_read(&tb, &p, &left, &tok) == MPACK_OK) ++n;
    return n;
}

// Returns the number of events produced. A failed decode gives 0, which BM_DecodeConvert uses as
// its check before timing.
std::size_t decode_convert(std::string_view bytes) {
    auto env = decode_relay_record(bytes);
    if (!env) return 0;
    std::size_t n = 0;
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // The branch is chosen at compile time for each record type, as a snapshot expands
            // into a list of events while the others convert to one.
            if constexpr (std::is_same_v<R, SnapshotRecord>) {
                auto events = snapshot_events(r);
                n = events.size();
                benchmark::DoNotOptimize(events.data());
            } else {
                auto e = to_event(r);
                benchmark::DoNotOptimize(e);
                n = 1;
            }
        },
        env->record);
    return n;
}

// The strings are built on the first call and live until exit, so the returned reference stays
// valid. Any index other than 0 or 1 selects the snapshot.
const std::string& payload(int which) {
    static const std::string depth = bench::depth_payload(42, 3, 187.25, 400);
    static const std::string trade = bench::trade_payload();
    static const std::string snapshot = bench::snapshot_payload(10);  // 20 entries
    return which == 0 ? depth : which == 1 ? trade : snapshot;
}

// Must keep the same index order as payload().
const char* label(int which) {
    return which == 0 ? "depth" : which == 1 ? "trade" : "snapshot20";
}

void BM_TokenWalk(benchmark::State& state) {
    const auto& bytes = payload(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(token_walk(bytes));
    state.SetLabel(label(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeConvert(benchmark::State& state) {
    const auto& bytes = payload(static_cast<int>(state.range(0)));
    // Runs once before the timed loop, so a rejected payload reports an error instead of timing
    // the early return.
    if (decode_convert(bytes) == 0) state.SkipWithError("payload did not decode");
    for (auto _ : state) benchmark::DoNotOptimize(decode_convert(bytes));
    state.SetLabel(label(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Stops before conversion, so the gap to BM_DecodeConvert on the same payload is roughly the cost
// of building events.
void BM_DecodeOnly(benchmark::State& state) {
    const auto& bytes = payload(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto env = decode_relay_record(bytes);
        benchmark::DoNotOptimize(env);
    }
    state.SetLabel(label(static_cast<int>(state.range(0))));
}

// DenseRange includes both ends, so 0, 1 and 2 each select one payload.
BENCHMARK(BM_TokenWalk)->DenseRange(0, 2);
BENCHMARK(BM_DecodeOnly)->DenseRange(0, 2);
BENCHMARK(BM_DecodeConvert)->DenseRange(0, 2);

}  // namespace
