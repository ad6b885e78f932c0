// tessel-record: records a relay feed for one symbol into a recording file (see
// docs/recording-format.md), through the viewer's own relay clients, so the file holds exactly
// the bytes the viewer would have decoded.
//   tessel-record URL SYMBOL -o FILE [--api-key KEY] [--luld] [--duration S] [--max-records N]
// The API key comes from --api-key or TESSEL_API_KEY and is never printed.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "recording.hpp"
#include "tessel/core/extra_ca.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/seq_tracker.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/core/task.hpp"
#include "tessel/relay/quic_client.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace rec = tessel::recording;
using namespace std::chrono_literals;

std::uint64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::optional<rec::Transport> transport_of(const std::string& url) {
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.starts_with("ws://")) return rec::Transport::ws;
    if (lower.starts_with("wss://")) return rec::Transport::wss;
    if (lower.starts_with("quic://")) return rec::Transport::quic;
    return std::nullopt;
}

rec::Delivery delivery_of(tessel::PayloadDelivery how) {
    switch (how) {
        case tessel::PayloadDelivery::quic_datagram:
            return rec::Delivery::quic_datagram;
        case tessel::PayloadDelivery::quic_stream:
            return rec::Delivery::quic_stream;
        case tessel::PayloadDelivery::ws_binary:
            break;
    }
    return rec::Delivery::ws_binary;
}

template <class T>
asio::awaitable<void> drain(tessel::Receiver<T>& rx) {
    for (;;) {
        auto event = co_await rx.recv();
        if (!event) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessel-record: record a relay feed for one symbol, payloads as received"};
    std::string url;
    std::string symbol;
    std::string output;
    std::string api_key;
    bool luld = false;
    double duration = 0.0;
    std::uint64_t max_records = 0;
    std::string extra_ca;
    app.add_option("URL", url, "Relay URL: ws://, wss:// or quic://")->required();
    app.add_option("SYMBOL", symbol, "The symbol to record")->required();
    app.add_option("-o,--output", output, "The recording file to write")->required();
    app.add_option("--api-key", api_key, "The relay's API key (default: $TESSEL_API_KEY)");
    app.add_flag("--luld", luld, "Subscribe to the LULD band as well");
    app.add_option("--duration", duration, "Stop after this many seconds (0: until stopped)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--max-records", max_records, "Stop after this many records (0: no limit)");
    app.add_option("--extra-ca", extra_ca,
                   "A PEM file of further trusted CAs (default: $TESSEL_EXTRA_CA_FILE)");
    CLI11_PARSE(app, argc, argv);

    if (api_key.empty()) {
        if (const char* env = std::getenv("TESSEL_API_KEY")) api_key = env;
    }
    if (extra_ca.empty()) {
        if (const char* env = std::getenv("TESSEL_EXTRA_CA_FILE")) extra_ca = env;
    }
    // The viewer trims and upper-cases symbols before use; a recording names the same symbol.
    symbol.erase(0, symbol.find_first_not_of(" \t\r\n"));
    symbol.erase(symbol.find_last_not_of(" \t\r\n") + 1);
    std::transform(symbol.begin(), symbol.end(), symbol.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (symbol.empty()) {
        std::cerr << "tessel-record: the symbol is empty\n";
        return 2;
    }
    const auto transport = transport_of(url);
    if (!transport) {
        std::cerr << "tessel-record: the URL must start with ws://, wss:// or quic://\n";
        return 2;
    }

    const auto start_ns = realtime_ns();
    const auto start_steady = std::chrono::steady_clock::now();
    auto writer = rec::Writer::create(output, rec::Header{symbol, *transport, luld, start_ns,
                                                          "tessel-record " TESSEL_RECORD_VERSION});
    if (!writer) {
        std::cerr << "tessel-record: " << writer.error() << "\n";
        return 1;
    }

    asio::io_context io(1);
    const auto ex = io.get_executor();
    tessel::ShutdownSignal stop(ex);
    std::optional<std::string> failure;
    tessel::SeqTracker seq;
    std::uint64_t gaps = 0;

    // Runs on the client's strand, which shares the single thread with everything else here.
    tessel::RawPayloadSink sink = [&](std::string_view payload, tessel::PayloadDelivery how) {
        if (failure || stop.raised()) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_steady);
        rec::Record r{start_ns + static_cast<std::uint64_t>(elapsed.count()), delivery_of(how),
                      std::string(payload)};
        if (auto ok = writer->append(r); !ok) {
            failure = ok.error();
            stop.raise();
            return;
        }
        if (auto env = tessel::decode_relay_record(payload)) {
            if (seq.observe(env->seq)) ++gaps;
        }
        if (max_records != 0 && writer->records() >= max_records) stop.raise();
    };

    auto channels = tessel::make_market_channels(ex);
    std::optional<tessel::Task> client;
    if (*transport == rec::Transport::quic) {
        tessel::QuicClientOptions options;
        options.extra_ca_file = tessel::CaFile::from(extra_ca);
        options.raw_payload_sink = sink;
        client = tessel::Task::spawn(
            ex, tessel::QuicRelayClient(symbol, url,
                                        api_key.empty() ? std::nullopt : std::optional(api_key),
                                        luld, stop.watch(), std::move(channels.senders), options)
                    .run());
    } else {
        tessel::WsClientOptions options;
        options.extra_ca_file = tessel::CaFile::from(extra_ca);
        options.raw_payload_sink = sink;
        const auto keyed = api_key.empty() ? url : tessel::relay_url_with_key(url, api_key);
        client = tessel::Task::spawn(ex, tessel::WsRelayClient(symbol, keyed, luld, stop.watch(),
                                                               std::move(channels.senders), options)
                                             .run());
    }
    // The events are not needed, but the client waits while a channel is full.
    auto& rx = channels.receivers;
    asio::co_spawn(ex, drain(rx.depth), asio::detached);
    asio::co_spawn(ex, drain(rx.trade), asio::detached);
    asio::co_spawn(ex, drain(rx.volume), asio::detached);
    asio::co_spawn(ex, drain(rx.contract_info), asio::detached);
    asio::co_spawn(ex, drain(rx.depth_status), asio::detached);
    asio::co_spawn(ex, drain(rx.luld), asio::detached);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) stop.raise();
    });
    asio::steady_timer deadline(io);
    if (duration > 0) {
        deadline.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(duration)));
        deadline.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) stop.raise();
        });
    }

    // Once a second the pending records go to disk as a frame, so a crash loses at most that
    // second, and a terminal shows how the recording goes.
    const bool progress = ::isatty(STDERR_FILENO) != 0;
    asio::steady_timer tick(io);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            std::uint64_t last_records = 0;
            while (!stop.raised()) {
                tick.expires_after(1s);
                auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec || stop.raised()) break;
                if (auto ok = writer->flush(); !ok) {
                    failure = ok.error();
                    stop.raise();
                    break;
                }
                if (progress) {
                    fmt::print(stderr,
                               "\r{} records, {} payload bytes, {} file bytes, {}/s, {} gaps  ",
                               writer->records(), writer->payload_bytes(), writer->file_bytes(),
                               writer->records() - last_records, gaps);
                }
                last_records = writer->records();
            }
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            co_await client->wait();
            signals.cancel();
            deadline.cancel();
            stop.raise();
            tick.cancel();
        },
        asio::detached);

    io.run();

    auto closed = writer->close();
    if (!closed && !failure) failure = closed.error();
    if (progress) {
        fmt::print(stderr, "\n{} records, {} payload bytes, {} file bytes written to {}\n",
                   writer->records(), writer->payload_bytes(), writer->file_bytes(), output);
    }
    if (failure) {
        std::cerr << "tessel-record: " << *failure << "\n";
        return 1;
    }
    return 0;
}
