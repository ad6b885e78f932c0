// The TCP-over-QUIC tunnel against a direct loopback TCP connection, measured in the same run:
//   - bulk throughput (MB/s) from a local client through the tunnel to a TCP sink;
//   - request/response round trips (p50, p99) through the tunnel to a TCP echo;
//   - the tunnel's heap with 50 tunnelled connections at once, and while one local reader is
//     stalled under a flood from its service.
// The tunnel endpoint is the market simulator in a child process, so that the figures are
// the tunnel's; the tunnel itself runs on one thread of this process.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "relay_test_support.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/relay/quic_tunnel.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tessel;
using Clock = std::chrono::steady_clock;

constexpr const char* key = "bench-key";

double heap_mb() {
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

// A TCP service on loopback, one thread per connection.
class Service {
  public:
    explicit Service(std::function<void(tcp::socket&)> serve) : serve_(std::move(serve)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        endpoint_ = acceptor_.local_endpoint();
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto s = std::make_shared<tcp::socket>(acceptor_.accept(ec));
                if (ec || stopping_) return;
                workers_.emplace_back([this, s] { serve_(*s); });
            }
        });
    }
    ~Service() {
        stopping_ = true;
        tcp::socket poke(io_);
        boost::system::error_code ec;
        poke.connect(endpoint_, ec);
        thread_.join();
        for (auto& w : workers_) w.join();
    }
    const tcp::endpoint& endpoint() const { return endpoint_; }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::endpoint endpoint_;
    std::function<void(tcp::socket&)> serve_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

void sink(tcp::socket& s) {
    std::vector<char> buf(256 * 1024);
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
}

void echo(tcp::socket& s) {
    std::vector<char> buf(64 * 1024);
    boost::system::error_code ec;
    for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) break;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
}

// The simulator as tunnel endpoint for `service`, and the tunnel in front of it.
class Tunnel {
  public:
    explicit Tunnel(const tcp::endpoint& service)
        : sim_(MARKET_SIM_PATH, {"--quic-port", "0", "--api-key", key, "--tunnel-service",
                                 "ibkr=127.0.0.1:" + std::to_string(service.port())}) {
        TunnelOptions options;
        options.extra_ca_file = CaFile::from(sim_.ca());
        auto local = QuicTunnel::start(
            io_.get_executor(),
            TunnelConfig{"quic://127.0.0.1:" + std::to_string(sim_.quic()), key, "ibkr"},
            signal_->watch(), options);
        if (!local) throw std::runtime_error(local.error());
        local_ = *local;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Tunnel() {
        asio::post(io_, [this] { signal_.reset(); });
        work_.reset();
        thread_.join();
    }
    const tcp::endpoint& endpoint() const { return local_; }

  private:
    test::MarketSim sim_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::optional<ShutdownSignal> signal_{std::in_place, io_.get_executor()};
    tcp::endpoint local_;
    std::thread thread_;
};

// Seconds to push `bytes` through a connection to `to` and see the far side finish.
double push_seconds(const tcp::endpoint& to, std::size_t bytes) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(to);
    const std::string chunk(256 * 1024, 'x');
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
        asio::write(s, asio::buffer(chunk));
    s.shutdown(tcp::socket::shutdown_send);
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);  // the sink's end: everything has arrived
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TunnelThroughput(benchmark::State& state) {
    log::get(log::tunnel_client)->set_level(spdlog::level::warn);
    constexpr std::size_t bytes = 64u << 20;
    Service service(sink);
    Tunnel tunnel(service.endpoint());
    push_seconds(tunnel.endpoint(), 1u << 20);  // warm-up: the QUIC connection is made
    for (auto _ : state) {
        const double direct = push_seconds(service.endpoint(), bytes);
        const double tunnelled = push_seconds(tunnel.endpoint(), bytes);
        state.SetIterationTime(tunnelled);
        const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
        state.counters["tunnel_MB_per_s"] = mb / tunnelled;
        state.counters["direct_MB_per_s"] = mb / direct;
        state.counters["ratio_to_direct"] = direct / tunnelled;
    }
}

// Round trips of a 64-byte request answered by the echo; sorted durations in microseconds.
std::vector<double> round_trips(const tcp::endpoint& to, int count) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(to);
    s.set_option(tcp::no_delay(true));
    std::string request(64, 'r');
    std::string reply(64, '\0');
    std::vector<double> us;
    for (int i = 0; i < count + 50; ++i) {
        const auto start = Clock::now();
        asio::write(s, asio::buffer(request));
        asio::read(s, asio::buffer(reply));
        if (i >= 50)
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

double percentile(const std::vector<double>& sorted, double p) {
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void BM_TunnelRoundTrip(benchmark::State& state) {
    log::get(log::tunnel_client)->set_level(spdlog::level::warn);
    Service service(echo);
    Tunnel tunnel(service.endpoint());
    for (auto _ : state) {
        const auto direct = round_trips(service.endpoint(), 2000);
        const auto tunnelled = round_trips(tunnel.endpoint(), 2000);
        state.SetIterationTime(percentile(tunnelled, 0.5) * 2000 / 1e6);
        state.counters["tunnel_p50_us"] = percentile(tunnelled, 0.5);
        state.counters["tunnel_p99_us"] = percentile(tunnelled, 0.99);
        state.counters["direct_p50_us"] = percentile(direct, 0.5);
        state.counters["direct_p99_us"] = percentile(direct, 0.99);
    }
}

void BM_TunnelMemory(benchmark::State& state) {
    log::get(log::tunnel_client)->set_level(spdlog::level::warn);
    for (auto _ : state) {
        // 50 connections at once, each echoing 1 MB.
        Service echoes(echo);
        Tunnel tunnel(echoes.endpoint());
        push_seconds(tunnel.endpoint(), 1u << 20);  // the QUIC connection is made
        malloc_trim(0);
        const double idle = heap_mb();
        std::atomic<double> peak{idle};
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max(peak.load(), heap_mb());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::thread> clients;
        for (int i = 0; i < 50; ++i) {
            clients.emplace_back([&] {
                asio::io_context io;
                tcp::socket s(io);
                s.connect(tunnel.endpoint());
                const std::string chunk(64 * 1024, 'm');
                std::string back(chunk.size(), '\0');
                for (int k = 0; k < 16; ++k) {
                    asio::write(s, asio::buffer(chunk));
                    asio::read(s, asio::buffer(back));
                }
            });
        }
        for (auto& c : clients) c.join();
        sampling = false;
        sampler.join();

        // One local reader that reads nothing while its service floods it.
        std::atomic<std::size_t> flooded{0};
        Service flood([&](tcp::socket& s) {
            const std::string chunk(64 * 1024, 'f');
            boost::system::error_code ec;
            while (!ec && flooded < (64u << 20)) flooded += asio::write(s, asio::buffer(chunk), ec);
        });
        Tunnel stalled_tunnel(flood.endpoint());
        asio::io_context io;
        {
            // A first connection makes the QUIC connection (TLS state, trust store), which is
            // not the stalled reader's cost.
            tcp::socket warm(io);
            warm.connect(stalled_tunnel.endpoint());
            char c;
            asio::read(warm, asio::buffer(&c, 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        malloc_trim(0);
        const double before_stall = heap_mb();
        flooded = 0;
        tcp::socket reader(io);
        reader.connect(stalled_tunnel.endpoint());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double during_stall = heap_mb();
        state.SetIterationTime(1.0);
        state.counters["heap_idle_MB"] = idle;
        state.counters["heap_peak_50_connections_MB"] = peak.load();
        state.counters["heap_growth_per_connection_KB"] = (peak.load() - idle) * 1024.0 / 50.0;
        state.counters["stalled_reader_heap_growth_MB"] = during_stall - before_stall;
        state.counters["stalled_reader_flooded_MB"] =
            static_cast<double>(flooded.load()) / (1024.0 * 1024.0);
        reader.close();
    }
}

}  // namespace

BENCHMARK(BM_TunnelThroughput)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
