// record_load: the recorder and the replay under load, a tool to run by hand that prints its
// figures (not a test: it measures time on a shared machine). Every figure comes with a
// baseline measured in the same run, so the ratios carry over between machines.
//
//  1. Recorder: tessel-record against the market simulator at --rate (default 100,000
//     records/s) over ws:// for --seconds. CPU per record (the recorder process's user+system
//     time over the records it wrote), against the baseline of decoding the same payloads once
//     in this process (what any client of the feed pays at least). File bytes per record
//     against payload bytes per record (the compression ratio).
//  2. Replay at speed 0: records per second a WebSocket relay client takes from
//     market-sim --replay, against the same client on the synthetic feed unpaced (--rate 0).
//  3. Speed: a 10 s recording (at 1,000 records/s) replayed at --speed 10; the time from the
//     first to the last record should be about 1 s.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "recording.hpp"
#include "relay_test_support.hpp"
#include "tessel/core/logging.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/core/task.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/ws_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rec = tessel::recording;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_of(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// Runs a program to its end; its CPU seconds (user + system).
double run_for_cpu(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

struct FileFigures {
    std::uint64_t records = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t file_bytes = 0;
    std::vector<std::string> payloads;
};

FileFigures read_back(const std::filesystem::path& path) {
    FileFigures f;
    auto bytes = rec::read_file(path);
    if (!bytes) throw std::runtime_error(bytes.error());
    f.file_bytes = bytes->size();
    auto reader = rec::Reader::open(*bytes);
    if (!reader) throw std::runtime_error(reader.error());
    while (const auto* r = reader->next()) {
        ++f.records;
        f.payload_bytes += r->payload.size();
        f.payloads.push_back(r->payload);
    }
    if (reader->damage()) throw std::runtime_error(reader->damage()->text());
    return f;
}

// CPU seconds per record of decoding every payload once.
double decode_cpu_per_record(const std::vector<std::string>& payloads) {
    const auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
    };
    std::size_t ok = 0;
    const double start = cpu();
    for (int round = 0; round < 3; ++round) {
        for (const auto& p : payloads) ok += tessel::decode_relay_record(p).has_value();
    }
    const double used = cpu() - start;
    if (ok == 0) throw std::runtime_error("nothing decoded");
    return used / (3.0 * static_cast<double>(payloads.size()));
}

// A WebSocket relay client on its own thread that counts the payloads it gets; returns the
// time from the first to the `want`-th payload.
std::optional<Clock::duration> take_payloads(const std::string& url, std::uint64_t want) {
    asio::io_context io(1);
    tessel::ShutdownSignal stop(io.get_executor());
    auto channels = tessel::make_market_channels(io.get_executor());
    std::atomic<std::uint64_t> got{0};
    Clock::time_point first{};
    Clock::time_point last{};
    tessel::WsClientOptions options;
    options.raw_payload_sink = [&](std::string_view, tessel::PayloadDelivery) {
        const auto now = Clock::now();
        if (got == 0) first = now;
        if (++got == want) last = now;
    };
    auto client = tessel::Task::spawn(
        io.get_executor(),
        tessel::WsRelayClient("X", tessel::relay_url_with_key(url, "sim-key"), false, stop.watch(),
                              std::move(channels.senders), options)
            .run());
    const auto drain = [](auto& rx) -> asio::awaitable<void> {
        for (;;) {
            auto event = co_await rx.recv();
            if (!event) break;
        }
    };
    auto& rx = channels.receivers;
    asio::co_spawn(io, drain(rx.depth), asio::detached);
    asio::co_spawn(io, drain(rx.trade), asio::detached);
    asio::co_spawn(io, drain(rx.volume), asio::detached);
    asio::co_spawn(io, drain(rx.contract_info), asio::detached);
    asio::co_spawn(io, drain(rx.depth_status), asio::detached);
    asio::co_spawn(io, drain(rx.luld), asio::detached);
    std::thread runner([&] { io.run(); });
    const bool done = tessel::test::eventually([&] { return got >= want; }, 120s);
    asio::post(io, [&] { stop.raise(); });
    runner.join();
    if (!done) return std::nullopt;
    return last - first;
}

std::string ws_url(const tessel::test::MarketSim& sim) {
    return fmt::format("ws://127.0.0.1:{}/api/ws/l2", sim.ws());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"record_load: the recorder and the replay under load"};
    double seconds = 5.0;
    double rate = 100'000.0;
    bool speed_check = true;
    app.add_option("--seconds", seconds, "How long the recorder runs")->capture_default_str();
    app.add_option("--rate", rate, "The simulator's records per second")->capture_default_str();
    app.add_flag("!--no-speed-check", speed_check, "Leave out the 10 s speed check");
    CLI11_PARSE(app, argc, argv);

    tessel::log::get(tessel::log::ws_client)->set_level(spdlog::level::warn);
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("record-load-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto file = dir / "load.tsrec";

    // 1. The recorder at the given rate.
    FileFigures fig;
    double recorder_cpu = 0;
    {
        tessel::test::MarketSim sim(MARKET_SIM_PATH,
                                    {"--rate", fmt::format("{}", rate), "--ping-interval", "0"});
        recorder_cpu =
            run_for_cpu({TESSEL_RECORD_PATH, ws_url(sim), "LOAD", "-o", file.string(), "--api-key",
                         "sim-key", "--duration", fmt::format("{}", seconds)});
        fig = read_back(file);
    }
    const double per_record = recorder_cpu / static_cast<double>(fig.records);
    const double decode = decode_cpu_per_record(fig.payloads);
    fmt::print("recorder at --rate {:.0f} for {:.1f} s: {} records ({:.0f}/s)\n", rate, seconds,
               fig.records, static_cast<double>(fig.records) / seconds);
    fmt::print(
        "  CPU per record {:.2f} us; baseline decode of the same payloads {:.2f} us; "
        "ratio {:.1f}\n",
        per_record * 1e6, decode * 1e6, per_record / decode);
    fmt::print("  bytes per record: payload {:.1f}, file {:.1f}; compression ratio {:.1f}\n",
               static_cast<double>(fig.payload_bytes) / static_cast<double>(fig.records),
               static_cast<double>(fig.file_bytes) / static_cast<double>(fig.records),
               static_cast<double>(fig.payload_bytes) / static_cast<double>(fig.file_bytes));

    // 2. Replay at speed 0 against the unpaced synthetic feed.
    {
        tessel::test::MarketSim replay(
            MARKET_SIM_PATH, {"--replay", file.string(), "--speed", "0", "--ping-interval", "0"});
        tessel::test::MarketSim unpaced(MARKET_SIM_PATH, {"--rate", "0", "--ping-interval", "0"});
        const auto r = take_payloads(ws_url(replay), fig.records);
        const auto b = take_payloads(ws_url(unpaced), fig.records);
        if (!r || !b) {
            fmt::print("replay at speed 0: did not finish\n");
        } else {
            const double rs = fig.records / std::chrono::duration<double>(*r).count();
            const double bs = fig.records / std::chrono::duration<double>(*b).count();
            fmt::print(
                "replay at speed 0 over ws: {:.0f} records/s; baseline unpaced synthetic "
                "feed {:.0f} records/s; ratio {:.2f}\n",
                rs, bs, rs / bs);
        }
    }

    // 3. A 10 s recording at 10x.
    if (speed_check) {
        const auto ten = dir / "ten.tsrec";
        {
            tessel::test::MarketSim sim(MARKET_SIM_PATH,
                                        {"--rate", "1000", "--ping-interval", "0"});
            (void)run_for_cpu({TESSEL_RECORD_PATH, ws_url(sim), "TEN", "-o", ten.string(),
                               "--api-key", "sim-key", "--duration", "10"});
        }
        const auto t = read_back(ten);
        tessel::test::MarketSim replay(
            MARKET_SIM_PATH, {"--replay", ten.string(), "--speed", "10", "--ping-interval", "0"});
        const auto took = take_payloads(ws_url(replay), t.records);
        if (took) {
            fmt::print(
                "10 s recording ({} records) at --speed 10: first to last record {:.3f} s "
                "(expected about 1 s)\n",
                t.records, std::chrono::duration<double>(*took).count());
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
