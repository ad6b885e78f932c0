// e2e_load: the viewer's backend under a sustained feed from the market simulator (a child
// process) on loopback, over QUIC and over WebSocket (wss). Prints figures and exits 0; it is a
// load tool to run by hand, not a test.
//
// Per transport and rate it reports:
//  - "depth-update" emissions per second (the page should see at most 10);
//  - depth events applied per second (the book's update_count from the emitted payloads)
//    against what the simulator offered;
//  - the CPU this process used over the window, in cores, without the tap's thread;
//  - VmRSS every 10 s, to show that memory stays flat;
//  - latency, in two parts, because the product drops the simulator's "ts_ns" stamp when it
//    decodes a record, so nothing of it reaches the emitted payload:
//      transport: a tap, a second client of the same transport and the same simulator in this
//        process, decodes every record and takes CLOCK_REALTIME at arrival minus the record's
//        ts_ns (the simulator's send stamp). It shows what the wire, TLS/QUIC and the decode
//        cost under this load; the backend's own connection takes the same path.
//      tick lateness: how far each "depth-update" fell behind the depth task's 100 ms grid.
//    The newest change in an emitted book is then about transport + tick lateness old, the
//    oldest unshown change at most 100 ms more, plus any queueing in the depth channel, which
//    only builds up when applied/s trails what the connection delivers.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "quic/connection.hpp"
#include "relay/mpack_reader.hpp"
#include "relay_test_support.hpp"
#include "tessel/backend/commands.hpp"
#include "tessel/backend/connection.hpp"
#include "tessel/backend/credential_store.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/logging.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace tessel::backend;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string symbol = "AAPL";
const std::string api_key = "sim-key";

std::uint64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

double cpu_seconds(const rusage& r) {
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(r.ru_utime) + s(r.ru_stime);
}

double process_cpu() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

double thread_cpu(pthread_t thread) {
    clockid_t id{};
    if (::pthread_getcpuclockid(thread, &id) != 0) return 0.0;
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

long vm_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// CPU seconds of the simulator: the child of this process's main thread.
double children_cpu() {
    std::ifstream children(fmt::format("/proc/self/task/{}/children", ::getpid()));
    double total = 0.0;
    for (long pid = 0; children >> pid;) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0;
        double stime = 0;
        // After the name: state is field 3, utime 14 and stime 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        total += (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    return fmt::format("{:.2f} {:.2f} {:.2f}", a, b, c);
}

// Latencies in logarithmic buckets of about 4.4 % width: fixed memory however long the run.
class Histogram {
  public:
    void add(std::int64_t ns) {
        const double v = static_cast<double>(std::max<std::int64_t>(ns, 1));
        const auto i = static_cast<std::size_t>(std::log2(v) * per_octave);
        ++buckets_[std::min(i, buckets_.size() - 1)];
        ++count_;
    }
    std::uint64_t count() const { return count_; }
    // The bucket's middle, in milliseconds.
    double percentile(double p) const {
        if (count_ == 0) return NAN;
        const auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= std::max<std::uint64_t>(rank, 1)) {
                return std::exp2((static_cast<double>(i) + 0.5) / per_octave) / 1e6;
            }
        }
        return NAN;
    }

  private:
    static constexpr double per_octave = 16.0;
    std::array<std::uint64_t, 48 * 16> buckets_{};
    std::uint64_t count_ = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// A Shell that keeps only what the figures need: when each "depth-update" went out and the
// book's update count it carried.
class CountingShell final : public Shell {
  public:
    explicit CountingShell(asio::any_io_executor ex) : ex_(std::move(ex)) {
        emissions_.reserve(1 << 16);
    }

    struct Emission {
        SteadyClock::time_point at;
        std::uint64_t update_count;
    };

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event != "depth-update") return;
        const auto at = SteadyClock::now();
        const auto count = payload["update_count"].get<std::uint64_t>();
        std::lock_guard lock(mutex_);
        emissions_.push_back({at, count});
    }
    bool has_window(std::string_view) override { return false; }
    Done set_title(std::string_view, const std::string&) override { return std::monostate{}; }
    Done set_always_on_top(std::string_view, bool) override { return std::monostate{}; }
    Done close(std::string_view) override { return std::monostate{}; }
    asio::any_io_executor runtime() override { return ex_; }

    std::vector<Emission> emissions() const {
        std::lock_guard lock(mutex_);
        return emissions_;
    }

  private:
    asio::any_io_executor ex_;
    mutable std::mutex mutex_;
    std::vector<Emission> emissions_;
};

// What the tap saw. Written on the tap's thread only, read once that thread has stopped,
// except for the counters, which the main thread samples while it runs.
struct TapFigures {
    std::atomic<bool> measuring{false};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> depth_records{0};
    std::atomic<bool> subscribed{false};
    Histogram transport;  // only records that arrived while measuring
    std::string failure;
};

// Reads "type" and "ts_ns" from the head of one relay record.
void observe_record(std::string_view payload, TapFigures& tap) {
    const auto arrived = realtime_ns();
    tessel::detail::MpackReader r(payload.data(), payload.size());
    tessel::detail::Token t{};
    if (r.next(t) != tessel::detail::ReadStatus::ok || t.type != MPACK_TOKEN_MAP) return;
    std::optional<std::uint64_t> ts;
    bool depth = false;
    for (std::uint32_t i = 0, n = t.length; i < n && !ts; ++i) {
        tessel::detail::Token key{};
        tessel::detail::Token value{};
        if (r.next(key) != tessel::detail::ReadStatus::ok ||
            r.next(value) != tessel::detail::ReadStatus::ok) {
            return;
        }
        if (key.type == MPACK_TOKEN_STR && key.bytes() == "type" && value.type == MPACK_TOKEN_STR) {
            depth = value.bytes() == "depth";
        } else if (key.type == MPACK_TOKEN_STR && key.bytes() == "ts_ns" &&
                   value.type == MPACK_TOKEN_UINT) {
            ts = value.raw_bits();
        } else if (r.skip_rest(value) != tessel::detail::ReadStatus::ok) {
            return;
        }
    }
    tap.records.fetch_add(1, std::memory_order_relaxed);
    if (depth) tap.depth_records.fetch_add(1, std::memory_order_relaxed);
    if (ts && tap.measuring.load(std::memory_order_relaxed)) {
        tap.transport.add(static_cast<std::int64_t>(arrived) - static_cast<std::int64_t>(*ts));
    }
}

awaitable<void> ws_tap(int wss_port, std::string ca_file, TapFigures& tap) {
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
    asio::ip::tcp::resolver resolver(ex);
    const auto endpoints =
        co_await resolver.async_resolve("localhost", std::to_string(wss_port), asio::use_awaitable);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ::SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws.async_handshake("localhost:" + std::to_string(wss_port),
                                "/api/ws/l2?api_key=" + api_key, asio::use_awaitable);
    ws.text(true);
    const std::string subscribe = R"({"action":"subscribe","symbol":")" + symbol + R"("})";
    co_await ws.async_write(asio::buffer(subscribe), asio::use_awaitable);
    tap.subscribed = true;
    beast::flat_buffer buffer;
    for (;;) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        if (ws.got_binary()) {
            const auto data = buffer.cdata();
            observe_record({static_cast<const char*>(data.data()), data.size()}, tap);
        }
        buffer.consume(buffer.size());
    }
}

awaitable<std::string> quic_read_line(tessel::quic::Connection& conn, std::int64_t stream) {
    std::string line;
    for (;;) {
        auto byte = co_await conn.read_exact(stream, 1);
        if (!byte) throw std::runtime_error(byte.error());
        if ((*byte)[0] == '\n') co_return line;
        line += (*byte)[0];
    }
}

awaitable<void> quic_tap(int quic_port, std::string ca_file, TapFigures& tap) {
    auto ex = co_await asio::this_coro::executor;
    auto started = tessel::quic::Connection::start(
        ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), quic_port),
        tessel::quic::ConnectionConfig{"orvane-l2", "localhost", tessel::CaFile::from(ca_file),
                                       30s});
    if (!started) throw std::runtime_error(started.error());
    auto conn = std::move(*started);
    if (auto done = co_await conn.handshake(); !done) throw std::runtime_error(done.error());
    auto control = conn.open_bidi_stream();
    if (!control) throw std::runtime_error(control.error());
    auto send = [&](std::string line) { return conn.write_all(*control, std::move(line)); };
    if (auto w = co_await send(R"({"action":"auth","api_key":")" + api_key + "\"}\n"); !w) {
        throw std::runtime_error(w.error());
    }
    const auto reply = co_await quic_read_line(conn, *control);
    if (reply.find("\"ok\"") == std::string::npos) throw std::runtime_error("auth: " + reply);
    if (auto w = co_await send(R"({"action":"subscribe","symbol":")" + symbol + "\"}\n"); !w) {
        throw std::runtime_error(w.error());
    }
    tap.subscribed = true;
    for (;;) {
        if (auto datagram = conn.take_datagram()) {
            observe_record(*datagram, tap);
            continue;
        }
        if (auto stream = conn.take_uni_stream()) {
            auto prefix = co_await conn.read_exact(*stream, 4);
            if (prefix) {
                const auto* p = reinterpret_cast<const unsigned char*>(prefix->data());
                const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                        (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
                if (auto payload = co_await conn.read_exact(*stream, n)) {
                    observe_record(*payload, tap);
                }
            }
            conn.release_stream(*stream);
            continue;
        }
        if (const auto& why = conn.ended()) throw std::runtime_error("QUIC tap: " + *why);
        co_await conn.wait_incoming();
    }
}

// The simulator as a child process, ended when this goes.
class Simulator : public tessel::test::MarketSim {
  public:
    explicit Simulator(double rate)
        : MarketSim(MARKET_SIM_PATH, {"--quic-port", "0", "--rate", fmt::format("{}", rate),
                                      "--api-key", api_key, "--ping-interval", "0"}) {}
};

struct RunConfig {
    std::string transport;  // "quic" or "ws"
    double rate = 0;
    int seconds = 60;
    bool tap = true;
};

void run_once(const RunConfig& cfg) {
    fmt::print("\n== {} at {:.0f} records/s, {} s (load average before: {}) ==\n", cfg.transport,
               cfg.rate, cfg.seconds, load_average());
    std::fflush(stdout);
    Simulator sim(cfg.rate);

    // The backend's runtime: two threads, as in the application.
    asio::io_context runtime(2);
    auto work = asio::make_work_guard(runtime);
    std::vector<std::jthread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    char home_template[] = "/tmp/tessel-e2e-XXXXXX";
    const std::string home = ::mkdtemp(home_template);
    auto shell = std::make_shared<CountingShell>(runtime.get_executor());
    StartupValues start;
    start.settings.protocol = cfg.transport;
    start.settings.remote = fmt::format("wss://localhost:{}/api/ws/l2", sim.wss());
    start.settings.quic_url = fmt::format("quic://localhost:{}", sim.quic());
    start.settings.tunnel_quic_url = start.settings.quic_url;
    start.settings.api_key = api_key;
    auto backend = std::make_shared<Backend>(
        Backend{std::make_shared<AppState>(runtime.get_executor(), start), shell,
                std::make_shared<SettingsFile>(Environment{home, std::nullopt}),
                std::make_shared<MemoryCredentialStore>()});
    backend->extra_ca_file = tessel::CaFile::from(sim.ca());

    // The tap: its own io_context on its own thread, so its CPU can be told apart.
    TapFigures tap;
    asio::io_context tap_io(1);
    std::jthread tap_thread;
    if (cfg.tap) {
        auto body = cfg.transport == "quic" ? quic_tap(sim.quic(), sim.ca(), tap)
                                            : ws_tap(sim.wss(), sim.ca(), tap);
        asio::co_spawn(tap_io, std::move(body), [&tap](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                tap.failure = ex.what();
            }
        });
        tap_thread = std::jthread([&tap_io] { tap_io.run(); });
    }

    // Result has no empty state, which co_spawn's future needs: the answer comes back as text.
    auto connect = [](std::shared_ptr<Backend> b, nlohmann::json args) -> awaitable<std::string> {
        auto r = co_await run_command(b, "connect", std::move(args), "main");
        co_return r ? std::string{} : r.error();
    };
    if (auto failed = asio::co_spawn(runtime, connect(backend, {{"symbol", symbol}, {"depth", 10}}),
                                     asio::use_future)
                          .get();
        !failed.empty()) {
        throw std::runtime_error("connect failed: " + failed);
    }

    // Warm-up: the connections come up and the initial records go by before the window opens.
    std::this_thread::sleep_for(3s);
    if (cfg.tap && !tap.subscribed) fmt::print("tap did not subscribe: {}\n", tap.failure);

    const auto window_start = SteadyClock::now();
    const double cpu_start = process_cpu();
    const double sim_cpu_start = children_cpu();
    const double tap_cpu_start = cfg.tap ? thread_cpu(tap_thread.native_handle()) : 0.0;
    const auto tap_depth_start = tap.depth_records.load();
    const auto tap_records_start = tap.records.load();
    tap.measuring = true;
    std::vector<std::pair<int, long>> rss{{0, vm_rss_kib()}};
    for (int s = 1; s <= cfg.seconds; ++s) {
        std::this_thread::sleep_until(window_start + std::chrono::seconds(s));
        if (s % 10 == 0 || s == cfg.seconds) rss.emplace_back(s, vm_rss_kib());
    }
    tap.measuring = false;
    const auto window_end = SteadyClock::now();
    const double cpu_end = process_cpu();
    const double sim_cpu_end = children_cpu();
    const double tap_cpu_end = cfg.tap ? thread_cpu(tap_thread.native_handle()) : 0.0;
    const auto tap_depth_end = tap.depth_records.load();
    const auto tap_records_end = tap.records.load();
    const std::string load_after = load_average();

    asio::co_spawn(runtime, disconnect(backend), asio::use_future).get();
    tap_io.stop();
    if (tap_thread.joinable()) tap_thread.join();
    work.reset();
    std::this_thread::sleep_for(300ms);  // the relay task sees the raised signal and closes
    runtime.stop();
    workers.clear();
    std::filesystem::remove_all(home);

    // Figures of the window.
    const double wall = std::chrono::duration<double>(window_end - window_start).count();
    std::vector<CountingShell::Emission> in_window;
    for (const auto& e : shell->emissions()) {
        if (e.at >= window_start && e.at < window_end) in_window.push_back(e);
    }
    double emissions_per_s = NAN;
    double applied_per_s = NAN;
    if (in_window.size() >= 2) {
        const auto span =
            std::chrono::duration<double>(in_window.back().at - in_window.front().at).count();
        emissions_per_s = static_cast<double>(in_window.size() - 1) / span;
        applied_per_s =
            static_cast<double>(in_window.back().update_count - in_window.front().update_count) /
            span;
    }
    const double nominal_depth = cfg.rate * (1.0 - 0.0815) / 1.08;
    const double cpu_total = (cpu_end - cpu_start) / wall;
    const double tap_cpu = (tap_cpu_end - tap_cpu_start) / wall;

    fmt::print("depth-update emissions/s : {:.2f} ({} in {:.1f} s)\n", emissions_per_s,
               in_window.size(), wall);
    fmt::print("depth events applied/s   : {:.0f}", applied_per_s);
    if (cfg.tap) {
        fmt::print(" | offered (tap's connection): {:.0f} depth/s of {:.0f} records/s",
                   static_cast<double>(tap_depth_end - tap_depth_start) / wall,
                   static_cast<double>(tap_records_end - tap_records_start) / wall);
    }
    fmt::print(" | nominal: {:.0f} depth/s\n", nominal_depth);
    fmt::print("backend CPU (cores)      : {:.3f}", cpu_total - tap_cpu);
    if (cfg.tap) fmt::print(" (process {:.3f} minus tap thread {:.3f})", cpu_total, tap_cpu);
    fmt::print("\nsimulator CPU (cores)    : {:.3f}", (sim_cpu_end - sim_cpu_start) / wall);
    fmt::print("\nVmRSS (KiB) at t=s       :");
    for (const auto& [t, kib] : rss) fmt::print(" {}s:{}", t, kib);
    fmt::print("\n");

    // Tick lateness: each emission's offset from the grid of the depth task's ticks, whose
    // phase is not visible from outside. Most emissions come close to their tick, so the grid is
    // placed at the first percentile of the phases, taken in a window of one period that starts
    // a quarter period before their circular mean. A lateness beyond three quarters of a period
    // would fold back; the emission intervals (and the count of missed ticks) show those.
    if (in_window.size() >= 2) {
        const double period = 100.0;
        const double pi = std::acos(-1.0);
        std::vector<double> phase;
        std::vector<double> gaps;
        double sin_sum = 0.0;
        double cos_sum = 0.0;
        for (std::size_t i = 0; i < in_window.size(); ++i) {
            const double ms =
                std::chrono::duration<double, std::milli>(in_window[i].at - in_window[0].at)
                    .count();
            const double p = std::fmod(ms, period);
            phase.push_back(p);
            sin_sum += std::sin(2 * pi * p / period);
            cos_sum += std::cos(2 * pi * p / period);
            if (i > 0) {
                gaps.push_back(
                    std::chrono::duration<double, std::milli>(in_window[i].at - in_window[i - 1].at)
                        .count());
            }
        }
        const double mean = std::atan2(sin_sum, cos_sum) * period / (2 * pi);
        const double from = mean - period / 4;
        for (auto& p : phase) p = from + std::fmod(std::fmod(p - from, period) + period, period);
        const double grid = percentile(phase, 0.01);
        for (auto& p : phase) p = std::max(0.0, p - grid);
        // Whether the longest silence was a starved task (many events applied across it) or a
        // feed that stopped (few).
        const auto longest =
            static_cast<std::size_t>(std::max_element(gaps.begin(), gaps.end()) - gaps.begin());
        const auto across = in_window[longest + 1].update_count - in_window[longest].update_count;
        const auto missed =
            std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g > 1.5 * period; });
        fmt::print("tick lateness (ms)       : p50 {:.2f} p99 {:.2f} max {:.2f}\n",
                   percentile(phase, 0.5), percentile(phase, 0.99), percentile(phase, 1.0));
        fmt::print(
            "emission interval (ms)   : p50 {:.1f} p99 {:.1f} max {:.1f}; {} of {} over "
            "150 ms\n",
            percentile(gaps, 0.5), percentile(gaps, 0.99), percentile(gaps, 1.0), missed,
            gaps.size());
        fmt::print("longest interval         : {} depth events applied across it\n", across);
    }
    if (cfg.tap) {
        fmt::print(
            "transport latency (ms)   : p50 {:.3f} p99 {:.3f} ({} records; sim send -> "
            "decoded in the tap){}\n",
            tap.transport.percentile(0.5), tap.transport.percentile(0.99), tap.transport.count(),
            tap.failure.empty() ? "" : " tap: " + tap.failure);
    }
    fmt::print("load average after       : {}\n", load_after);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"e2e_load: the backend fed by market-sim over QUIC and wss"};
    int seconds = 60;
    int compare_seconds = 15;
    double rate = 100'000;
    double compare_rate = 20'000;
    std::vector<std::string> transports{"quic", "ws"};
    bool no_tap = false;
    app.add_option("--seconds", seconds, "Measured seconds of the main run")->capture_default_str();
    app.add_option("--rate", rate, "Records per second of the main run")->capture_default_str();
    app.add_option("--compare-rate", compare_rate, "Records per second of the comparison run")
        ->capture_default_str();
    app.add_option("--compare-seconds", compare_seconds,
                   "Measured seconds of the comparison run (0: none)")
        ->capture_default_str();
    app.add_option("--transport", transports, "quic, ws or both")
        ->check(CLI::IsMember({"quic", "ws"}))
        ->capture_default_str();
    app.add_flag("--no-tap", no_tap, "No second client: no transport latency, no tap CPU");
    CLI11_PARSE(app, argc, argv);

    for (auto target : {tessel::log::ws_client, tessel::log::quic_client, tessel::log::gui}) {
        tessel::log::get(target)->set_level(spdlog::level::warn);
    }
    fmt::print("e2e_load: {} cores online, load average {}\n", std::thread::hardware_concurrency(),
               load_average());
    for (const auto& transport : transports) {
        try {
            run_once({transport, rate, seconds, !no_tap});
            if (compare_seconds > 0) run_once({transport, compare_rate, compare_seconds, !no_tap});
        } catch (const std::exception& e) {
            fmt::print("{}: run failed: {}\n", transport, e.what());
        }
    }
    return 0;
}
