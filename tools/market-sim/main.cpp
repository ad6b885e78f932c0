// market-sim: a local relay for development, demos and tests. It serves a synthetic market for
// any symbol over WebSocket (ws:// and wss://) and, when built with it, QUIC, with its own
// freshly generated CA, and a broker gateway (TWS API) telling the same kind of market on plain
// TCP and behind the QUIC tunnel endpoint. It prints one line once every listener is up:
//   market-sim ready ws=<port> wss=<port> quic=<port> ca=<path>[ replay=<symbol>] tws=<port>
// (a port of 0 there means that listener is off). With --replay it serves a recording instead
// and " replay=<symbol>" names the recorded symbol. New fields only ever go at the end.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include "feed.hpp"
#include "tls_certs.hpp"
#include "tws_gateway.hpp"
#include "ws_server.hpp"

#if __has_include("quic_server.hpp")
#include "quic_server.hpp"
// The macro has a value in both branches because it is also used as an ordinary expression in the
// help text of --quic-port, where a name that is merely undefined would not compile.
#define MARKET_SIM_HAS_QUIC 1
#else
#define MARKET_SIM_HAS_QUIC 0
#endif

namespace {

// Makes a new, empty directory under the system's temporary path and returns it; the caller has to
// remove it. Throws when none can be created, which main() reports before it returns 1.
std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "market-sim-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, hence the writable data() pointer;
    // afterwards `pattern` holds the name of the directory that exists, made with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory for the certificates");
    }
    return pattern;
}

// NAME=HOST:PORT, HOST an IP address or a name the system resolver knows.
std::optional<std::pair<std::string, boost::asio::ip::tcp::endpoint>> parse_service(
    const std::string& text) {
    // The first '=' ends the name and the last ':' starts the port, so an IPv6 address may hold
    // colons of its own. "ibkr=[::1]:7497" gives eq 4 and colon 10: name "ibkr", host "[::1]",
    // port "7497".
    const auto eq = text.find('=');
    const auto colon = text.rfind(':');
    // Turns away a missing separator, an empty name and a last ':' that stands before the '=':
    // "a:1=b" has its colon at 1 and its '=' at 3.
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos || colon < eq) {
        return std::nullopt;
    }
    std::string host = text.substr(eq + 1, colon - eq - 1);
    // The resolver wants an IPv6 address without its brackets: "[::1]" becomes "::1".
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // The lookup is synchronous, so a private io_context that never runs will do. It blocks the
    // caller until the resolver answers, which is acceptable only because main() calls this before
    // its event loop starts.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    // With `ec` passed in, a failed lookup becomes nullopt like any malformed text instead of an
    // exception, so the caller can print the entry that caused it.
    const auto found = resolver.resolve(host, text.substr(colon + 1), ec);
    if (ec || found.empty()) return std::nullopt;
    // A host with several addresses is reduced to the first one the resolver lists; the others are
    // not tried later.
    return std::make_pair(text.substr(0, eq), found.begin()->endpoint());
}

// A replay speed: a finite number of 0 or more, the whole text of it.
std::optional<double> parse_speed(std::string_view text) {
    // std::from_chars does not accept a leading plus sign, so one is dropped here: "+2" is read as
    // "2".
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` with the end of the text rejects trailing characters: "10x" parses as 10 but
    // stops at the x. The isfinite test is needed because from_chars accepts "inf" and "nan" as
    // numbers.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0.0) {
        return std::nullopt;
    }
    return value == 0.0 ? 0.0 : value;  // -0 plays as 0
}

}  // namespace

// Reads the options, loads a recording if one is named, makes the certificates, opens the
// listeners and then runs the one event loop until a signal stops it. Returns 0 after that, 2 for
// a bad speed, recording, tunnel service or a QUIC port without QUIC support, and 1 when the setup
// throws; CLI11 picks the code for its own parse errors.
int main(int argc, char** argv) {
    CLI::App app{"market-sim: a local market data relay (WebSocket and QUIC) for any symbol"};

    market_sim::WsServerConfig ws;
    // An alias into the WebSocket configuration: options parsed into `feed` land in ws.feed
    // directly, and the QUIC configuration gets a copy of it further down.
    market_sim::FeedOptions& feed = ws.feed;
    std::uint16_t ws_port = 0;
    std::uint16_t wss_port = 0;
    // Optional, because 0 already means any free port: no value means no QUIC at all.
    std::optional<std::uint16_t> quic_port;
    std::string cert_dir;
    std::vector<std::string> cert_names = market_sim::default_cert_names();
    double ping_seconds = 20.0;
    ws.api_key = "sim-key";

    // Options are bound to these variables by reference, and capture_default_str() takes the value
    // held at this moment for the help text. A default therefore has to be assigned before its
    // option is added.
    app.add_option("--bind", ws.bind_address, "Address to listen on")->capture_default_str();
    app.add_option("--ws-port", ws_port, "ws:// port (0: any free port)")->capture_default_str();
    app.add_option("--wss-port", wss_port, "wss:// port (0: any free port)")->capture_default_str();
    // Registered in every build, so that asking for QUIC where there is none ends in a clear
    // message below and not in an unknown-option error.
    app.add_option("--quic-port", quic_port,
                   MARKET_SIM_HAS_QUIC ? "QUIC port (0: any free port); no QUIC without it"
                                       : "QUIC port (this build has no QUIC server)");
    app.add_option("--api-key", ws.api_key, "The API key clients must present")
        ->capture_default_str();
    app.add_option("--cert-dir", cert_dir,
                   "Where ca.pem, server.pem and server-key.pem are written (default: a new "
                   "temporary directory, removed again on exit)");
    app.add_option("--cert-name", cert_names,
                   "A name (DNS name or IP address) the server certificate covers; repeatable")
        ->capture_default_str();
    app.add_option("--rate", feed.rate, "Records per second (0: as fast as the client reads)")
        ->capture_default_str();
    // Two slots start empty, so the lower limit of 2 keeps the number of filled ones from going
    // below zero; the default 12 starts with 10 filled.
    app.add_option("--levels", feed.book_rows,
                   "Position slots per side of the book; all but two start filled, one price "
                   "level each, so that a deep display has a deep book to show")
        ->capture_default_str()
        ->check(CLI::Range(2, 10'000));
    app.add_option("--seed", feed.seed, "Seed of the synthetic market")->capture_default_str();
    // The check covers only values typed by the user. The default 0, which picks a price by
    // symbol, lies outside the range and is had by leaving the option out.
    app.add_option("--base-price", feed.base_price,
                   "Price level of the synthetic market in dollars, e.g. 125000 for six-figure "
                   "prices; the tick grows with it: 1 cent below 10000, 10 cents below 100000, "
                   "1 dollar below 1000000, and so on (default: 20 to 400, by symbol)")
        ->check(CLI::Range(1.0, 1e9));
    app.add_option("--ping-interval", ping_seconds,
                   "Seconds between {\"type\":\"Ping\"} messages (0: none)")
        ->capture_default_str();
    app.add_option("--luld-every", feed.luld_every, "A new LULD band every N records")
        ->capture_default_str();
    app.add_option("--skip-seq-every", feed.skip_seq_every,
                   "Fault: leave out one sequence number after every N records");
    app.add_option("--close-after", feed.close_after,
                   "Fault: close each connection after N records");
    app.add_option("--undecodable-every", feed.undecodable_every,
                   "Fault: every Nth payload cannot be decoded");
    app.add_option("--stall-after", feed.stall_after,
                   "Fault: stop sending records after N (the connection stays open)");
    app.add_option("--pause-after", feed.pause_after,
                   "Fault: on each connection, send nothing for --pause-seconds once N records "
                   "are out (the connection stays open), then go on at the rate");
    app.add_option("--pause-seconds", feed.pause_seconds,
                   "Length of that pause; keep it below the QUIC idle time-out of 30 s, or a "
                   "QUIC client gives the connection up")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--oversized-every", feed.oversized_every,
                   "Fault (QUIC streams): every Nth stream announces an oversized payload");
    app.add_option("--oversized-length", feed.oversized_length,
                   "The length such a stream announces")
        ->capture_default_str();
    app.add_option("--drop-datagrams", feed.drop_datagram_percent,
                   "Fault (QUIC): percentage of datagrams never sent")
        ->check(CLI::Range(0.0, 100.0));
    std::string book_dump;
    app.add_option("--book-dump", book_dump,
                   "On SIGUSR1 every synthetic feed stops sending and writes its book to "
                   "DIR/book-SYMBOL.json (each side best first, [price, size, exchange] a row); "
                   "SIGUSR2 lets them go on")
        ->type_name("DIR");
    std::string quic_delivery = "mixed";
    // Declared outside the #if because the decision to start the gateway reads it in both builds;
    // without QUIC it simply stays empty.
    std::vector<std::string> tunnel_services;
#if MARKET_SIM_HAS_QUIC
    app.add_option("--tunnel-service", tunnel_services,
                   "QUIC tunnel endpoint (ALPN orvane-tunnel, on the QUIC port): forward the "
                   "streams of service NAME to TCP HOST:PORT, given as NAME=HOST:PORT; repeatable. "
                   "Without one for \"ibkr\", that service is a built-in broker gateway (TWS API) "
                   "serving the synthetic market");
    // The IsMember check is what lets the mapping to QuicDelivery below treat everything but
    // "datagrams" and "streams" as mixed.
    app.add_option("--quic-delivery", quic_delivery,
                   "QUIC: records as datagrams, on streams, or the start on streams and the rest "
                   "as datagrams")
        ->check(CLI::IsMember({"mixed", "datagrams", "streams"}))
        ->capture_default_str();
#endif
    std::string replay_file;
    market_sim::ReplayOptions replay_options;
    app.add_option("--replay", replay_file,
                   "Serve this recording (tessel-record) instead of the synthetic market");
    // Read as text and checked here: a number check of CLI11 lets "nan" through and answers
    // a word with the range of a double.
    std::string speed_text = "1";
    app.add_option("--speed", speed_text,
                   "Replay speed: 1 as recorded, 10 ten times faster, 0 as fast as clients read")
        ->type_name("X")
        ->capture_default_str();
    app.add_flag("--loop", replay_options.loop,
                 "Replay: start over after the last record; without it the connection is "
                 "closed once the last record is delivered, with the feed-ended code (QUIC "
                 "application error 0x100, WebSocket close code 4100) and \"Replay ended\"");
    std::optional<std::uint16_t> tws_port;
    market_sim::TwsGatewayOptions gateway_options;
    // A gateway serves one client per id, as a real one does; the faults below add to that.
    gateway_options.exclusive_ids = true;
    bool tws_no_depth = false;
    std::vector<std::string> tws_unknown;
    app.add_option("--tws-port", tws_port,
                   "The built-in broker gateway (TWS API) also listens on plain TCP at "
                   "127.0.0.1:N (0: any free port); without it, only the tunnel reaches it")
        ->type_name("N");
    app.add_option("--tws-busy-client-ids", gateway_options.busy_first,
                   "Fault (gateway): the first K client ids asked for are in use by other "
                   "clients (error 326, then the connection closes)")
        ->check(CLI::Range(0, 1'000'000))
        ->type_name("K");
    app.add_flag("--tws-silent", gateway_options.silent,
                 "Fault (gateway): accept connections but never answer the API handshake");
    app.add_flag("--tws-refuse", gateway_options.refuse,
                 "Fault (gateway): close every connection as soon as it is accepted (the API "
                 "is not enabled, or the client is not a trusted IP)");
    app.add_option("--tws-unknown", tws_unknown,
                   "Fault (gateway): SYMBOL has no security definition (error 200 on every "
                   "request for it); repeatable or a comma list")
        ->delimiter(',')
        ->type_name("SYMBOL");
    app.add_flag("--tws-no-depth", tws_no_depth,
                 "Fault (gateway): no market depth subscription (error 354 on every depth "
                 "request); trades and volume still flow");
    app.add_flag("--verbose", ws.verbose, "Log connections and subscriptions on stderr");
    // The macro returns from main() on a parse error and also after --help, so neither leaves a
    // directory or an open port behind.
    CLI11_PARSE(app, argc, argv);
    if (const auto speed = parse_speed(speed_text)) {
        replay_options.speed = *speed;
    } else {
        std::cerr << "market-sim: --speed must be a number of 0 or more (0 plays as fast as "
                     "possible), not '"
                  << speed_text << "'\n";
        return 2;
    }
    // The viewer asks for symbols in capitals.
    for (auto symbol : tws_unknown) {
        // The parameter is an unsigned char because std::toupper is undefined for negative values,
        // which a plain char can hold. The loop works on copies, so each can be changed and then
        // moved into the set.
        std::ranges::transform(symbol, symbol.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        gateway_options.unknown_symbols.insert(std::move(symbol));
    }
    if (tws_no_depth) gateway_options.refused_requests.insert(10);
    // The gateway's market starts from fresh defaults and takes over just the rate, seed and base
    // price. Feed faults, --levels and the freeze switch do not reach it; an option that should
    // must be copied here, before gateway_options is moved into the gateway.
    gateway_options.market = market_sim::FeedOptions{};
    gateway_options.market->rate = feed.rate;
    gateway_options.market->seed = feed.seed;
    gateway_options.market->base_price = feed.base_price;
    if (!replay_file.empty()) {
        auto replay = market_sim::Replay::load(replay_file, replay_options);
        if (!replay) {
            std::cerr << "market-sim: " << replay.error() << "\n";
            return 2;
        }
        // Damage is a warning, not a failure: the records before the damaged place are still
        // served.
        if (const auto& damage = (*replay)->damage()) {
            std::cerr << "market-sim: " << replay_file << " is damaged at " << damage->text()
                      << "; replaying the " << (*replay)->entries().size()
                      << " records before it\n";
        }
        ws.replay = *replay;
    }

    try {
        const auto dir = cert_dir.empty() ? make_temp_dir() : std::filesystem::path(cert_dir);
        // A directory of our own making goes with us; one we were given stays.
        struct RemoveOnExit {
            // An empty path means there is nothing to remove; that is how a directory given with
            // --cert-dir is kept.
            std::filesystem::path path;
            ~RemoveOnExit() {
                std::error_code ignored;
                // The error_code overload matters here: an exception leaving a destructor would
                // end the process.
                if (!path.empty()) std::filesystem::remove_all(path, ignored);
            }
        } owned{cert_dir.empty() ? dir : std::filesystem::path()};
        // Runs after `owned` exists, so that a temporary directory is removed even when making the
        // certificates throws.
        const auto certs = market_sim::generate_certs(dir, cert_names);
        ws.ws_port = ws_port;
        ws.wss_port = wss_port;
        ws.cert_file = certs.cert.string();
        ws.key_file = certs.key.string();
        // Fractions of a second survive down to a millisecond: 0.5 becomes 500 ms, while anything
        // under 0.001 is cut to 0, which means no pings.
        ws.ping_interval = std::chrono::milliseconds(static_cast<long>(ping_seconds * 1000));

        // The hint 1 says that a single thread runs this context, which is also what FeedControl
        // relies on. It is declared before the gateway and the signal sets so that it outlives
        // them.
        boost::asio::io_context io(1);
        std::optional<market_sim::TwsGateway> gateway;
        // The tunnel's "ibkr" streams go to the same gateway when no other one is named.
        const bool tunnel_gateway =
            quic_port && std::ranges::none_of(tunnel_services, [](const std::string& entry) {
                // The '=' belongs to the comparison: "ibkr2=host:1" names another service and must
                // not keep the built-in gateway from starting.
                return entry.starts_with("ibkr=");
            });
        // The gateway exists if either side needs it. The two places below that dereference
        // `gateway` rest on this condition, so change them together.
        if (tws_port || tunnel_gateway) {
            // With only the tunnel using it the gateway takes any free port, which the tunnel then
            // asks it for.
            gateway_options.port = tws_port.value_or(0);
            try {
                gateway.emplace(io.get_executor(), std::move(gateway_options));
            } catch (const boost::system::system_error& e) {
                std::cerr << "market-sim: cannot listen on 127.0.0.1:" << tws_port.value_or(0)
                          << " for the broker gateway: " << e.code().message() << "\n";
                return 1;
            }
        }
        // Stays 0 when the gateway serves only the tunnel, so the ready line reports no plain TCP
        // listener although the gateway has a port of its own.
        const std::uint16_t tws_listening = tws_port ? gateway->port() : 0;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // Stopping the context makes io.run() return normally, which is the way out of the loop at
        // the end of main().
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
        // Freeze and thaw: the signals are only taken when asked for, so that a stray SIGUSR1
        // otherwise ends the simulator as it would any program.
        boost::asio::signal_set freeze(io);
        // Lives outside the `if` because the signal handlers hold a reference to it and call it
        // for as long as the loop runs.
        std::function<void()> await_freeze;
        if (!book_dump.empty()) {
            std::filesystem::create_directories(book_dump);
            auto control = std::make_shared<market_sim::FeedControl>();
            control->dump_dir = book_dump;
            // Has to happen before the servers get their options. Copies of FeedOptions share this
            // one object through the pointer, so one signal reaches the feeds of both transports.
            feed.control = control;
            freeze.add(SIGUSR1);
            freeze.add(SIGUSR2);
            await_freeze = [&freeze, &await_freeze, control] {
                freeze.async_wait(
                    [&await_freeze, control](const boost::system::error_code& ec, int signal) {
                        // A cancelled wait reports an error; returning here ends the chain instead
                        // of waiting again.
                        if (ec) return;
                        // A second SIGUSR1 during a freeze changes nothing, so no new dump is
                        // asked for. The signals USR1, USR1, USR2, USR1 leave the generation at 1,
                        // 1, 1, 2.
                        if (signal == SIGUSR1 && !control->frozen) {
                            control->frozen = true;
                            ++control->generation;
                        } else if (signal == SIGUSR2) {
                            control->frozen = false;
                        }
                        // async_wait delivers one signal only, so each handler has to start the
                        // next wait.
                        await_freeze();
                    });
            };
            await_freeze();
        }

        const auto listening = market_sim::start_ws_server(io, ws);
        // The leading space is part of the value, so the ready line has no stray gap when nothing
        // is replayed.
        const std::string replaying =
            ws.replay ? " replay=" + ws.replay->header().symbol : std::string();
        // Captures by value because the QUIC server may call it through on_listening after this
        // point. The port is a parameter, as it is known only once QUIC listens.
        auto announce = [listening, ca = certs.ca, replaying, tws_listening](std::uint16_t quic) {
            // std::endl flushes the line, so a program reading it through a pipe sees it at once
            // and can wait for it before connecting.
            std::cout << fmt::format("market-sim ready ws={} wss={} quic={} ca={}{} tws={}",
                                     listening.ws_port, listening.wss_port, quic, ca.string(),
                                     replaying, tws_listening)
                      << std::endl;
        };
        if (quic_port) {
#if MARKET_SIM_HAS_QUIC
            market_sim::QuicServerConfig quic;
            quic.port = *quic_port;
            quic.cert_file = certs.cert.string();
            quic.key_file = certs.key.string();
            quic.api_key = ws.api_key;
            quic.verbose = ws.verbose;
            // Copied after the freeze switch has been set; taken any earlier, the QUIC feeds would
            // miss it.
            quic.feed = feed;
            quic.replay = ws.replay;
            // A delivery asked for on the command line wins over the recorded one.
            quic.replay_by_delivery = app.count("--quic-delivery") > 0;
            quic.on_listening = announce;
            quic.delivery = quic_delivery == "datagrams" ? market_sim::QuicDelivery::datagrams
                            : quic_delivery == "streams" ? market_sim::QuicDelivery::streams
                                                         : market_sim::QuicDelivery::mixed;
            for (const auto& entry : tunnel_services) {
                auto service = parse_service(entry);
                if (!service) {
                    std::cerr << "market-sim: --tunnel-service wants NAME=HOST:PORT, got \""
                              << entry << "\"\n";
                    // A return rather than exit(), so that the destructors run and a temporary
                    // certificate directory is removed.
                    return 2;
                }
                quic.tunnel_services.insert(std::move(*service));
            }
            // True exactly when no entry started with "ibkr=", the case in which the gateway was
            // created above, so gateway->port() has an object to ask.
            if (!quic.tunnel_services.contains("ibkr")) {
                quic.tunnel_services.emplace(
                    "ibkr", boost::asio::ip::tcp::endpoint(
                                boost::asio::ip::make_address("127.0.0.1"), gateway->port()));
            }
            // The ready line is not printed here but left to on_listening, since it must carry the
            // real QUIC port.
            market_sim::start_quic_server(io, quic);
#else
            std::cerr << "market-sim: this build has no QUIC server\n";
            return 2;
#endif
        } else {
            // Without QUIC the other listeners are already up, so the line can go out now, with 0
            // for the listener that is off.
            announce(0);
        }
        // A fault in one client's handling is reported and the others are served on; only a
        // signal ends the simulator.
        for (;;) {
            try {
                // An exception from a handler comes out of run() without stopping the context, so
                // calling run() again carries on with the remaining work and needs no restart().
                // The break is reached only when run() returns by itself.
                io.run();
                break;
            } catch (const std::exception& e) {
                std::cerr << "market-sim: " << e.what() << std::endl;
            }
        }
    } catch (const std::exception& e) {
        // Reached by failures during setup, such as a certificate or dump directory that cannot be
        // made; exceptions from running handlers are caught in the loop above.
        std::cerr << "market-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
