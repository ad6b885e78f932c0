// The QUIC relay client fed by the simulator's QUIC endpoint on loopback, the relay running in
// a child process so that the figures (CPU and memory) are the client's alone:
//   - events per second into the channels, over datagrams and over streams, with the ratio
//     to decoding and handing off the same records in process;
//   - memory across 200,000 relay-opened unidirectional streams;
//   - datagrams lost while the consumer is stalled, and memory meanwhile.
// Each benchmark runs once (the work is one long transfer); the figures are its counters.

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "feed.hpp"
#include "quic_server.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/quic_client.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tls_certs.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* key = "bench-key";

// VmRSS is given in kB, so a line with 20480 yields 20.0. The result is 0 if the line is missing,
// a value the callers also use for a sample not taken yet.
double rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// Bytes the allocator has handed out and not got back: finer than the resident size, which
// keeps freed pages.
double heap_mb() {
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

const market_sim::CertFiles& certs() {
    static const market_sim::CertFiles files = market_sim::generate_certs(
        std::filesystem::temp_directory_path() / ("tessel-quic-bench-" + std::to_string(getpid())),
        {"127.0.0.1"});
    return files;
}

// The relay in a child process, forked before the benchmark starts any thread of its own.
class ForkedRelay {
  public:
    explicit ForkedRelay(market_sim::QuicServerConfig cfg) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        // From here two processes run this constructor: the child serves until it is killed, while
        // the parent waits for the port number to arrive through the pipe.
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // Created after the fork, so the child's event loop shares no state with one in the
            // parent.
            asio::io_context io(1);
            cfg.on_listening = [fd = fds[1]](std::uint16_t p) {
                (void)!write(fd, &p, sizeof p);
                close(fd);
            };
            market_sim::start_quic_server(io, cfg);
            io.run();
            // _exit skips the static destructors, exit handlers and buffered output that the child
            // inherited from the parent.
            _exit(0);
        }
        // The parent must drop its copy of the write end. Otherwise a child that died before
        // listening would leave read() blocked for good, instead of returning 0 and leading to the
        // throw below.
        close(fds[1]);
        if (read(fds[0], &port_, sizeof port_) != sizeof port_)
            throw std::runtime_error("no relay");
        close(fds[0]);
    }
    ~ForkedRelay() {
        // The child serves with no stop request of its own, so it is killed; waitpid then reaps
        // it, leaving no zombie and no old relay running beside the next one.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "quic://127.0.0.1:" + std::to_string(port_); }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

market_sim::QuicServerConfig relay_config(market_sim::QuicDelivery delivery,
                                          market_sim::FeedOptions feed) {
    market_sim::QuicServerConfig c;
    // This first use of certs() happens in the parent before the fork, so relay and client work
    // from one set of files. A first call in the child would generate another set under the
    // child's pid.
    c.cert_file = certs().cert.string();
    c.key_file = certs().key.string();
    c.api_key = key;
    c.feed = feed;
    c.delivery = delivery;
    return c;
}

// Counts the gap lines of the client (the records lost on the way).
class GapCounter : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Reads without the sink's mutex, which is why the count is atomic.
    std::uint64_t missed() const { return missed_.load(); }

  protected:
    // Called by base_sink with its mutex held. The payload is the bare message without the
    // logger's pattern, so a line starting "L2 QUIC seq gap: 12" adds 12. The prefix must match
    // the client's wording exactly; if they drift apart, the count silently stays at 0.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        constexpr std::string_view prefix = "L2 QUIC seq gap: ";
        if (text.starts_with(prefix))
            missed_ += std::stoull(std::string(text.substr(prefix.size())));
    }
    void flush_() override {}

  private:
    std::atomic<std::uint64_t> missed_{0};
};

// Shared without a lock by the consumer coroutines and the watch callback, which all run on the
// thread inside ctx.run().
struct Consumer {
    std::uint64_t events = 0;
    bool paused = false;
};

// Counts events until recv() comes back empty. While paused it takes nothing further from its
// channel and rechecks the flag every millisecond. A coroutine already waiting in recv() can still
// count one event after the pause begins. The receiver and consumer are held by reference and must
// outlive the run.
template <class T>
asio::awaitable<void> consume(Receiver<T>& rx, Consumer& c) {
    // GCC 12 miscompiles a co_await used directly as a loop condition; bind it first.
    for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        ++c.events;
        while (c.paused) {
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }
}

void spawn_consumers(asio::io_context& ctx, MarketEventReceivers& rx, Consumer& c) {
    asio::co_spawn(ctx, consume(rx.depth, c), asio::detached);
    asio::co_spawn(ctx, consume(rx.trade, c), asio::detached);
    asio::co_spawn(ctx, consume(rx.volume, c), asio::detached);
    asio::co_spawn(ctx, consume(rx.contract_info, c), asio::detached);
    asio::co_spawn(ctx, consume(rx.depth_status, c), asio::detached);
    asio::co_spawn(ctx, consume(rx.luld, c), asio::detached);
}

// Runs the client against `url`; `watch` is called every millisecond with the consumer and
// returns false once the run is over.
template <class Watch>
void run_client(const std::string& url, Consumer& consumer, Watch watch) {
    // The context, channels and signal are locals that the coroutines below refer to; this is
    // sound because run() returns only after the coroutines have ended.
    asio::io_context ctx(1);
    auto channels = make_market_channels(ctx.get_executor());
    ShutdownSignal signal(ctx.get_executor());
    QuicClientOptions opts;
    // The relay's certificate comes from the same certs() set, so the client is given that set's
    // CA.
    opts.extra_ca_file = CaFile::from(certs().ca.string());
    QuicRelayClient client("AAPL", url, std::string(key), false, signal.watch(),
                           std::move(channels.senders), opts);
    asio::co_spawn(ctx, std::move(client).run(), asio::detached);
    spawn_consumers(ctx, channels.receivers, consumer);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ctx);
            do {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
            } while (watch(consumer));
            // Must come before the end of the run: a consumer left in its paused loop would keep
            // renewing its timer, never return to recv(), and ctx.run() would not return.
            consumer.paused = false;
            signal.raise();
        },
        asio::detached);
    ctx.run();
}

// Events per second when the same records are decoded and handed off in process.
double in_process_rate(const market_sim::FeedOptions& feed, std::uint64_t events) {
    // Uses the same options, seed included, as the relay's feed.
    market_sim::Feed mirror("AAPL", false, feed);
    std::vector<std::string> payloads = mirror.initial();
    // Counts events rather than records: a snapshot with 50 bids and 50 asks adds 100, other
    // records add one. The initial payloads are not counted, so the rate below uses what the
    // consumers really received.
    std::uint64_t expected = 0;
    while (expected < events) {
        payloads.push_back(mirror.next());
        if (auto env = decode_relay_record(payloads.back())) {
            if (auto* s = std::get_if<SnapshotRecord>(&env->record)) {
                expected += s->bids.size() + s->asks.size();
            } else {
                ++expected;
            }
        }
    }
    asio::io_context ctx(1);
    auto channels = make_market_channels(ctx.get_executor());
    Consumer consumer;
    spawn_consumers(ctx, channels.receivers, consumer);
    // The payloads are generated beforehand, so the clock covers decoding, hand-off and
    // consumption but not the feed.
    const auto start = Clock::now();
    asio::co_spawn(
        ctx,
        [&payloads, senders = std::move(channels.senders)]() mutable -> asio::awaitable<void> {
            for (const auto& p : payloads) {
                auto env = decode_relay_record(p);
                if (env) co_await hand_off(std::move(env->record), senders);
            }
        },
        asio::detached);
    ctx.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(consumer.events) / seconds;
}

void throughput(benchmark::State& state, market_sim::QuicDelivery delivery) {
    // Connecting and the first events stay outside the measured span.
    constexpr std::uint64_t warmup = 5'000;
    constexpr std::uint64_t measured = 300'000;
    market_sim::FeedOptions feed;
    feed.rate = 0.0;  // as fast as the client takes them
    feed.seed = 3;
    for (auto _ : state) {
        ForkedRelay relay(relay_config(delivery, feed));
        Consumer consumer;
        Clock::time_point start{};
        Clock::time_point end{};
        run_client(relay.url(), consumer, [&](const Consumer& c) {
            // A default time point means not started. The check runs about once a millisecond, so
            // both ends of the span are seen slightly late, which matters little over 300,000
            // events.
            if (start == Clock::time_point{} && c.events >= warmup) start = Clock::now();
            if (c.events >= warmup + measured) {
                end = Clock::now();
                return false;
            }
            return true;
        });
        const double seconds = std::chrono::duration<double>(end - start).count();
        // Reports the measured span only, leaving out the fork, the connection and the warm-up.
        state.SetIterationTime(seconds);
        const double rate = static_cast<double>(measured) / seconds;
        const double local = in_process_rate(feed, warmup + measured);
        state.counters["events_per_s"] = rate;
        state.counters["in_process_events_per_s"] = local;
        // With 600,000 events/s over QUIC and 1,200,000 in process the ratio is 0.5; the nearer to
        // 1, the less the transport costs.
        state.counters["ratio_to_in_process"] = rate / local;
    }
}

void BM_QuicDatagramsIntoChannels(benchmark::State& state) {
    throughput(state, market_sim::QuicDelivery::datagrams);
}
void BM_QuicStreamsIntoChannels(benchmark::State& state) {
    throughput(state, market_sim::QuicDelivery::streams);
}

// Every record on a stream of its own: the client's memory must not grow with the streams.
void BM_QuicMemoryAcross200kStreams(benchmark::State& state) {
    market_sim::FeedOptions feed;
    feed.rate = 0.0;
    feed.seed = 4;
    for (auto _ : state) {
        ForkedRelay relay(relay_config(market_sim::QuicDelivery::streams, feed));
        Consumer consumer;
        double rss_early = 0;
        double rss_mid = 0;
        double rss_end = 0;
        double heap_early = 0;
        double heap_end = 0;
        const auto start = Clock::now();
        run_client(relay.url(), consumer, [&](const Consumer& c) {
            // The first sample waits for 20,000 events so that start-up allocations are not
            // mistaken for growth. Zero marks a sample not yet taken.
            if (rss_early == 0 && c.events >= 20'000) {
                rss_early = rss_mb();
                heap_early = heap_mb();
            }
            // The midpoint tells steady growth from memory that rises early and then levels off.
            if (rss_mid == 0 && c.events >= 110'000) rss_mid = rss_mb();
            if (c.events >= 220'000) {
                rss_end = rss_mb();
                heap_end = heap_mb();
                return false;
            }
            return true;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["rss_at_20k_MB"] = rss_early;
        state.counters["rss_at_110k_MB"] = rss_mid;
        state.counters["rss_at_220k_MB"] = rss_end;
        state.counters["heap_at_20k_MB"] = heap_early;
        state.counters["heap_at_220k_MB"] = heap_end;
        // Between the two samples lie 200,000 events, taken as one stream each: a heap 2 MB larger
        // gives about 10.5 bytes per stream.
        state.counters["heap_growth_bytes_per_stream"] =
            (heap_end - heap_early) * 1024 * 1024 / 200'000;
    }
}

// The consumer stops for three seconds while the relay keeps sending datagrams: the client's
// queue keeps the newest 1,250,000 bytes and drops the rest; memory stays put.
void BM_QuicDatagramLossStalledConsumer(benchmark::State& state) {
    market_sim::FeedOptions feed;
    // Paced, unlike the other runs, so the stall covers a predictable amount: about 300,000
    // records in three seconds.
    feed.rate = 100'000.0;
    feed.seed = 6;
    auto gaps = std::make_shared<GapCounter>();
    // The counter hangs on the shared log sink for all iterations, so its total is cumulative and
    // each stall subtracts its own starting value.
    log::sink_for_tests()->add_sink(gaps);
    for (auto _ : state) {
        ForkedRelay relay(relay_config(market_sim::QuicDelivery::datagrams, feed));
        Consumer consumer;
        Clock::time_point stalled_at{};
        double rss_stall_1s = 0;
        double rss_stall_3s = 0;
        double heap_stall_1s = 0;
        double heap_stall_3s = 0;
        std::uint64_t missed_before = 0;
        std::uint64_t events_at_resume = 0;
        const auto start = Clock::now();
        run_client(relay.url(), consumer, [&](Consumer& c) {
            const auto now = Clock::now();
            // The stall begins once, after 50,000 events have shown that the connection is
            // flowing.
            if (stalled_at == Clock::time_point{} && c.events >= 50'000) {
                stalled_at = now;
                missed_before = gaps->missed();
                c.paused = true;
            }
            if (stalled_at == Clock::time_point{}) return true;
            if (rss_stall_1s == 0 && now - stalled_at >= 1s) {
                rss_stall_1s = rss_mb();
                heap_stall_1s = heap_mb();
            }
            // Testing paused makes this branch run once. Memory is sampled before the consumer
            // resumes, while the backlog is still held.
            if (c.paused && now - stalled_at >= 3s) {
                rss_stall_3s = rss_mb();
                heap_stall_3s = heap_mb();
                c.paused = false;
                events_at_resume = c.events;
            }
            // Runs on until 4 s after the stall began, which leaves one second for the consumer to
            // drain the backlog and for gaps to be logged.
            return c.paused || now - stalled_at < 4s;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["rss_stalled_1s_MB"] = rss_stall_1s;
        state.counters["rss_stalled_3s_MB"] = rss_stall_3s;
        state.counters["heap_stalled_1s_MB"] = heap_stall_1s;
        state.counters["heap_stalled_3s_MB"] = heap_stall_3s;
        state.counters["records_missed_during_stall"] =
            static_cast<double>(gaps->missed() - missed_before);
        state.counters["events_after_resume"] =
            static_cast<double>(consumer.events - events_at_resume);
    }
    // Without this the shared sink would keep the counter alive and go on feeding it after the
    // benchmark.
    log::sink_for_tests()->remove_sink(gaps);
}

}  // namespace

// UseManualTime makes the library report the value from SetIterationTime; its own timing would
// include starting the relay.
BENCHMARK(BM_QuicDatagramsIntoChannels)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicStreamsIntoChannels)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicMemoryAcross200kStreams)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicDatagramLossStalledConsumer)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
