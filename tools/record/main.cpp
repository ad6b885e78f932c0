// tessel-record: records a relay feed for one symbol into a recording file (see
// docs/recording-format.md), through the viewer's own relay clients, so the file holds exactly
// the bytes the viewer would have decoded.
//   tessel-record URL SYMBOL -o FILE [--force] [--api-key KEY] [--luld] [--duration S]
//                 [--max-records N] [--retries N | --forever] [--extra-ca FILE]
// The API key comes from --api-key or TESSEL_API_KEY and is never printed.
//
// FILE is never replaced without --force. The recording goes into a temporary file beside it,
// which takes FILE's place once it holds a record (output_file.hpp), so a run that records
// nothing leaves FILE as it was.
//
// It stops trying when trying again is no use: the relay refused the key or the certificate is
// not trusted, the URL cannot work, the first connection failed before any record (a mistake to
// mend rather than an outage to wait out), or --retries attempts in a row after a lost
// connection brought no record. --forever tries again after every failure the relay did not
// refuse.
//
// Every run that started prints, last, one summary line on stderr with the client's own counts
// of the feed:
//   recorded N records, B bytes in D s; reconnects R, gaps G, decode failures F
// Before it, a failure or a recording of nothing is told in one line "PROGRAM: …", PROGRAM being
// the name it was started by (ovl2-record when installed).
// Exit status: 0 with a recording in FILE; 1 when it recorded nothing or failed (what it
// recorded before a failure is kept in FILE); 2 when the command line cannot be used.
//
// Thread rules: one thread runs everything (the io_context, the client's strand, the sink), so
// the writer and the flags below need no lock.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "output_file.hpp"
#include "recording.hpp"
#include "tessel/core/extra_ca.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"
#include "tessel/core/task.hpp"
#include "tessel/relay/quic_client.hpp"
#include "tessel/relay/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace rec = tessel::recording;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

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

// B is the size of the file left on disk (0 when none is), so the line tells what landed; the
// feed's counts come from the client, whose gap count starts afresh with every connection's
// numbering.
std::string summary(std::uint64_t records, std::uint64_t bytes,
                    std::chrono::steady_clock::duration took,
                    const tessel::FeedHealth::Counts& counts) {
    return fmt::format(
        "recorded {} records, {} bytes in {:.1f} s; reconnects {}, gaps {}, decode failures {}",
        records, bytes, std::chrono::duration<double>(took).count(), counts.reconnects, counts.gaps,
        counts.decode_failures);
}

template <class T>
asio::awaitable<void> drain(tessel::Receiver<T>& rx) {
    for (;;) {
        auto event = co_await rx.recv();
        if (!event) break;
    }
}

struct RetryPolicy {
    std::uint32_t retries = 5;  // attempts in a row after a lost connection
    bool forever = false;
};

std::string gave_up(std::uint32_t retries, std::string_view error) {
    return fmt::format("gave up after {} {}: {}", retries, retries == 1 ? "retry" : "retries",
                       error);
}

// Follows the client's link reports and calls `give_up` with the reason once trying again is
// no use (see the top of this file). `recorded` counts the payloads taken so far. Ends when
// the stop is raised.
asio::awaitable<void> watch_link(tessel::FeedHealth& health, tessel::ShutdownWatch stop,
                                 RetryPolicy policy, const std::uint64_t& recorded,
                                 std::function<void(std::string)> give_up) {
    std::uint32_t handled = 0;       // the last retrying report looked at (its next attempt)
    std::uint32_t good_attempt = 0;  // the last attempt that brought a record
    std::uint64_t recorded_before = 0;
    for (;;) {
        if (stop.raised()) co_return;
        const auto link = health.link();
        if (link.state == tessel::LinkState::retrying && link.attempt != handled) {
            handled = link.attempt;
            const auto failed_attempt = link.attempt - 1;
            if (recorded > recorded_before) {
                good_attempt = failed_attempt;
                recorded_before = recorded;
            }
            if (link.refused) {
                give_up(link.error);
                co_return;
            }
            if (!policy.forever) {
                if (recorded == 0) {
                    give_up(link.error);
                    co_return;
                }
                if (failed_attempt - good_attempt >= policy.retries) {
                    give_up(gave_up(policy.retries, link.error));
                    co_return;
                }
            }
        }
        co_await (stop.changed() || health.link_changed());
    }
}

// Why a run ended, for the line that tells a recording of nothing.
enum class Ending { running, signal, duration, max_records, client, failure };

std::string nothing_recorded(Ending ending, double duration, const tessel::LinkStatus& link) {
    switch (ending) {
        case Ending::duration:
            return fmt::format("no record came in {} s", duration);
        case Ending::client:
            if (!link.error.empty()) return link.error;
            break;
        case Ending::signal:
        case Ending::running:
        case Ending::max_records:
        case Ending::failure:
            break;
    }
    return "stopped before the first record";
}

}  // namespace

int main(int argc, char** argv) {
    // Messages name the program as it was started: tessel-record in a build tree, ovl2-record
    // when installed from the package.
    const std::string me =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tessel-record";
    CLI::App app{"Records a relay feed for one symbol into a file, every record as received"};
    std::string url;
    std::string symbol;
    std::string output;
    std::string api_key;
    bool force = false;
    bool luld = false;
    double duration = 0.0;
    std::uint64_t max_records = 0;
    RetryPolicy policy;
    std::string extra_ca;
    app.add_option("URL", url, "Relay URL: ws://, wss:// or quic://")->required();
    app.add_option("SYMBOL", symbol, "The symbol to record")->required();
    app.add_option("-o,--output", output,
                   "The recording file to write; it appears once the first record is on disk")
        ->required();
    app.add_flag("--force", force, "Replace the output file when it exists");
    app.add_option("--api-key", api_key, "The relay's API key (default: $TESSEL_API_KEY)");
    app.add_flag("--luld", luld, "Subscribe to the LULD band as well");
    app.add_option("--duration", duration, "Stop after this many seconds (0: until stopped)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--max-records", max_records, "Stop after this many records (0: no limit)");
    auto* retries =
        app.add_option("--retries", policy.retries,
                       "Give up after this many attempts in a row that bring no record, once a "
                       "connection was lost")
            ->capture_default_str();
    app.add_flag("--forever", policy.forever,
                 "Try again after every failure the relay did not refuse, without end")
        ->excludes(retries);
    app.add_option("--extra-ca", extra_ca,
                   "A PEM file of further trusted CAs (default: $TESSEL_EXTRA_CA_FILE)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end well; every other parse error is a command line to mend.
        return app.exit(e) == 0 ? 0 : 2;
    }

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
        std::cerr << me << ": the symbol is empty\n";
        return 2;
    }
    const auto transport = transport_of(url);
    if (!transport) {
        std::cerr << me << ": the URL must start with ws://, wss:// or quic://\n";
        return 2;
    }
    {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(output, ec);
        if (std::filesystem::is_directory(status)) {
            std::cerr << me << ": " << output << " is a folder\n";
            return 2;
        }
        if (std::filesystem::exists(status) && !force) {
            std::cerr << me << ": " << output << " exists; give --force to replace it\n";
            return 2;
        }
    }

    const auto start_ns = realtime_ns();
    const auto start_steady = std::chrono::steady_clock::now();
    asio::io_context io(1);
    const auto ex = io.get_executor();
    const auto health = std::make_shared<tessel::FeedHealth>(ex);
    // The one exit of a run that started: what went wrong (if anything), then the summary.
    const auto finish = [&](const rec::Writer* writer, std::uint64_t bytes,
                            const std::optional<std::string>& message) {
        if (message) std::cerr << me << ": " << *message << "\n";
        // Last, so that a script can take the final line whatever came before it.
        fmt::print(stderr, "{}\n",
                   summary(writer ? writer->records() : 0, bytes,
                           std::chrono::steady_clock::now() - start_steady, health->counts()));
        return message ? 1 : 0;
    };

    auto out = rec::OutputFile::create(
        output, force ? rec::OutputFile::Existing::replace : rec::OutputFile::Existing::keep);
    if (!out) return finish(nullptr, 0, "nothing recorded: " + out.error());
    auto writer = rec::Writer::create(
        out->take_fd(), output,
        rec::Header{symbol, *transport, luld, start_ns, "tessel-record " TESSEL_RECORD_VERSION});
    if (!writer) return finish(nullptr, 0, "nothing recorded: " + writer.error());

    tessel::ShutdownSignal stop(ex);
    std::optional<std::string> failure;
    Ending ending = Ending::running;
    const auto end_run = [&](Ending why) {
        if (ending == Ending::running) ending = why;
        stop.raise();
    };
    const auto fail = [&](std::string why) {
        if (!failure) failure = std::move(why);
        end_run(Ending::failure);
    };
    std::uint64_t recorded = 0;

    // Runs on the client's strand, which shares the single thread with everything else here.
    tessel::RawPayloadSink sink = [&](std::string_view payload, tessel::PayloadDelivery how) {
        if (failure || stop.raised()) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_steady);
        rec::Record r{start_ns + static_cast<std::uint64_t>(elapsed.count()), delivery_of(how),
                      std::string(payload)};
        if (auto ok = writer->append(r); !ok) {
            fail(ok.error());
            return;
        }
        ++recorded;
        if (max_records != 0 && writer->records() >= max_records) end_run(Ending::max_records);
    };
    auto channels = tessel::make_market_channels(ex);
    std::optional<tessel::Task> client;
    if (*transport == rec::Transport::quic) {
        tessel::QuicClientOptions options;
        options.extra_ca_file = tessel::CaFile::from(extra_ca);
        options.raw_payload_sink = sink;
        options.health = health;
        client = tessel::Task::spawn(
            ex, tessel::QuicRelayClient(symbol, url,
                                        api_key.empty() ? std::nullopt : std::optional(api_key),
                                        luld, stop.watch(), std::move(channels.senders), options)
                    .run());
    } else {
        tessel::WsClientOptions options;
        options.extra_ca_file = tessel::CaFile::from(extra_ca);
        options.raw_payload_sink = sink;
        options.health = health;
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
        if (!ec) end_run(Ending::signal);
    });
    asio::steady_timer deadline(io);
    if (duration > 0) {
        deadline.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(duration)));
        deadline.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) end_run(Ending::duration);
        });
    }
    asio::co_spawn(ex,
                   watch_link(*health, stop.watch(), policy, recorded,
                              [&](std::string why) { fail(std::move(why)); }),
                   asio::detached);

    // Once a second the pending records go to disk as a frame, so a crash loses at most that
    // second, and a terminal shows how the recording goes. The first frame with a record takes
    // the file's place.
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
                    fail(ok.error());
                    break;
                }
                if (!out->placed() && writer->records() > 0) {
                    auto placed = writer->sync();
                    if (placed) placed = out->place();
                    if (!placed) {
                        fail(placed.error());
                        break;
                    }
                }
                if (progress) {
                    fmt::print(stderr,
                               "\r{} records, {} payload bytes, {} file bytes, {}/s, {} gaps  ",
                               writer->records(), writer->payload_bytes(), writer->file_bytes(),
                               writer->records() - last_records, health->counts().gaps);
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
            end_run(Ending::client);
            tick.cancel();
        },
        asio::detached);

    io.run();

    if (auto closed = writer->close(); !closed && !failure) failure = closed.error();
    const bool kept = writer->records() > 0;
    if (kept) {
        if (auto placed = out->place(); !placed && !failure) failure = placed.error();
    } else {
        out->discard();
        if (!failure) failure = nothing_recorded(ending, duration, health->link());
        *failure = "nothing recorded: " + *failure;
    }
    // The progress line has no newline of its own.
    if (progress) fmt::print(stderr, "\n");
    return finish(&*writer, kept ? writer->file_bytes() : 0, failure);
}
