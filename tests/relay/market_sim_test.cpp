// The market simulator as a process, read at the protocol level: a raw QUIC connection (the
// product's QUIC layer, none of its relay client) and a bare Beast WebSocket. What is checked
// is what the simulator puts on the wire for the options the viewer's tests rely on: the
// price level, the pause, the faults, the API key and the end of a replay.
//
// Everything runs on one io_context driven by the test thread.

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "quic/connection.hpp"
#include "relay/mpack_writer.hpp"
#include "relay_test_support.hpp"
#include "replay_feed.hpp"
#include "run_async.hpp"
#include "tessel/core/book.hpp"
#include "tessel/relay/feed_end.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Arrival {
    Clock::time_point at;
    std::string payload;
};

// What one connection brought: every record payload with its arrival, and how it ended.
struct Session {
    std::vector<Arrival> got;
    // The connection's end as the transport reports it; empty while it was still open.
    std::string ended;
    // The relay's close: the WebSocket close frame's code, or the QUIC application error code
    // of its CONNECTION_CLOSE; and the reason sent with it.
    std::optional<std::uint64_t> close_code;
    std::string close_reason;
    bool quiet = false;  // stopped because nothing came for the quiet bound
    bool refused = false;
};

// When a session stops: after `count` payloads, or after `quiet` without one, or at the end.
struct Until {
    std::size_t count = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds quiet = 15s;
    // Subscribe to the LULD band as well once this many payloads have come.
    std::optional<std::size_t> luld_after = std::nullopt;
};

const std::string luld_line = R"({"action":"subscribe_luld","symbol":"SIMX"})";

asio::awaitable<bool> wait_or_quiet(asio::awaitable<void> incoming,
                                    std::chrono::milliseconds quiet) {
    asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
    auto which = co_await (std::move(incoming) || timer.async_wait(use_tuple));
    co_return which.index() == 0;
}

std::uint32_t big_endian(const std::string& four) {
    std::uint32_t n = 0;
    for (unsigned char c : four) n = (n << 8) | c;
    return n;
}

asio::awaitable<Session> quic_session(int port, std::string ca, std::string key, Until until) {
    Session s;
    tessel::quic::ConnectionConfig config;
    config.alpn = "orvane-l2";
    config.server_name = "localhost";
    config.extra_ca_file = tessel::CaFile::from(ca);
    auto conn =
        tessel::quic::Connection::start(co_await asio::this_coro::executor,
                                        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                static_cast<unsigned short>(port)),
                                        config);
    if (!conn) throw std::runtime_error(conn.error());
    if (auto hs = co_await conn->handshake(); !hs) throw std::runtime_error(hs.error());
    auto control = conn->open_bidi_stream();
    if (!control) throw std::runtime_error(control.error());
    const std::string lines = fmt::format(
        "{{\"action\":\"auth\",\"api_key\":\"{}\"}}\n{{\"action\":\"subscribe\",\"symbol\":"
        "\"SIMX\"}}\n",
        key);
    if (auto w = co_await conn->write_all(*control, lines); !w) throw std::runtime_error(w.error());
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        auto part = co_await conn->read_some(*control, 4096);
        if (!part || part->empty()) throw std::runtime_error("no auth reply");
        reply += *part;
    }
    if (reply.find("\"ok\"") == std::string::npos) {
        s.refused = true;
        // A refused key gets nothing more: the subscribe is not answered.
        s.quiet = !co_await wait_or_quiet(conn->wait_incoming(), until.quiet);
        if (auto d = conn->take_datagram()) s.got.push_back({Clock::now(), *d});
        co_return s;
    }
    for (;;) {
        if (s.got.size() >= until.count) break;
        if (until.luld_after && s.got.size() == *until.luld_after) {
            until.luld_after.reset();
            if (auto w = co_await conn->write_all(*control, luld_line + "\n"); !w) {
                throw std::runtime_error(w.error());
            }
        }
        if (auto d = conn->take_datagram()) {
            s.got.push_back({Clock::now(), std::move(*d)});
            continue;
        }
        if (auto id = conn->take_uni_stream()) {
            auto prefix = co_await conn->read_exact(*id, 4);
            if (prefix) {
                auto payload = co_await conn->read_exact(*id, big_endian(*prefix));
                if (payload) s.got.push_back({Clock::now(), std::move(*payload)});
            }
            conn->release_stream(*id);
            continue;
        }
        if (conn->ended()) break;
        if (!co_await wait_or_quiet(conn->wait_incoming(), until.quiet)) {
            s.quiet = true;
            break;
        }
    }
    s.ended = conn->ended().value_or("");
    const auto& cause = conn->end_cause();
    if (!s.ended.empty() && cause.kind == tessel::quic::EndCause::Kind::peer_closed &&
        cause.application) {
        s.close_code = cause.code;
        s.close_reason = cause.reason;
    }
    co_return s;
}

asio::awaitable<Session> ws_session(int port, std::string key, Until until) {
    Session s;
    const auto ex = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port));
    if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(at, use_tuple); ec) {
        throw std::runtime_error(ec.message());
    }
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, fmt::format("127.0.0.1:{}", port),
                                             "/api/ws/l2?api_key=" + key, use_tuple);
    if (hec) {
        s.refused = res.result() == beast::http::status::unauthorized;
        s.ended = hec.message();
        co_return s;
    }
    auto [wec, wn] = co_await ws.async_write(
        asio::buffer(std::string(R"({"action":"subscribe","symbol":"SIMX"})")), use_tuple);
    if (wec) throw std::runtime_error(wec.message());
    beast::flat_buffer buffer;
    while (s.got.size() < until.count) {
        if (until.luld_after && s.got.size() == *until.luld_after) {
            until.luld_after.reset();
            auto [lec, ln] = co_await ws.async_write(asio::buffer(luld_line), use_tuple);
            if (lec) throw std::runtime_error(lec.message());
        }
        asio::steady_timer timer(ex, until.quiet);
        auto which = co_await (ws.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
        if (which.index() == 1) {
            s.quiet = true;
            break;
        }
        const auto [ec, n] = std::get<0>(which);
        if (ec) {
            s.ended = ec.message();
            if (ec == websocket::error::closed) {
                s.close_code = static_cast<std::uint16_t>(ws.reason().code);
                s.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            }
            break;
        }
        if (!ws.got_text())
            s.got.push_back({Clock::now(), beast::buffers_to_string(buffer.data())});
        buffer.consume(n);
    }
    co_return s;
}

class MarketSimWire : public testing::TestWithParam<std::string> {
  protected:
    bool quic() const { return GetParam() == "quic"; }

    // By default every record goes on a QUIC stream of its own, so that none is lost or
    // overtaken and counts are exact on both transports.
    tessel::test::MarketSim start(std::vector<std::string> args,
                                  const std::string& delivery = "streams") {
        args.insert(args.end(),
                    {"--quic-port", "0", "--quic-delivery", delivery, "--ping-interval", "0"});
        return tessel::test::MarketSim(MARKET_SIM_PATH, std::move(args));
    }

    Session receive(const tessel::test::MarketSim& sim, Until until,
                    const std::string& key = "sim-key") {
        auto aw = quic() ? quic_session(sim.quic(), sim.ca(), key, until)
                         : ws_session(sim.ws(), key, until);
        return tessel::test::run_until(ctx_, std::move(aw), 60s);
    }

    asio::io_context ctx_;
};

// The prices a record carries (none for records without one).
std::vector<double> prices(const tessel::RelayRecord& record) {
    std::vector<double> out;
    if (const auto* d = std::get_if<tessel::DepthRecord>(&record)) out.push_back(d->price);
    if (const auto* t = std::get_if<tessel::TradeRecord>(&record)) out.push_back(t->price);
    if (const auto* s = std::get_if<tessel::SnapshotRecord>(&record)) {
        for (const auto* side : {&s->bids, &s->asks}) {
            for (const auto& row : *side) out.push_back(row.price);
        }
    }
    return out;
}

// The faults and the price level all reach the wire: every 7th payload cannot be decoded,
// a sequence number is left out after every 10, the feed stops at 120 payloads and the
// connection stays open, and every price sits at the level asked for.
TEST_P(MarketSimWire, FaultsAndPriceLevelReachTheWire) {
    auto sim = start({"--rate", "2000", "--skip-seq-every", "10", "--undecodable-every", "7",
                      "--stall-after", "120", "--base-price", "125000"});
    const auto s = receive(sim, Until{.quiet = 1500ms});
    ASSERT_TRUE(s.quiet) << "the connection ended: " << s.ended;
    EXPECT_TRUE(s.ended.empty());
    ASSERT_EQ(s.got.size(), 120u);

    std::uint64_t last = 0;
    std::uint64_t numbered = 0;
    std::size_t priced = 0;
    for (std::size_t k = 0; k < s.got.size(); ++k) {
        const auto produced = k + 1;
        auto env = tessel::decode_relay_record(s.got[k].payload);
        if (produced > 3 && produced % 7 == 0) {
            EXPECT_FALSE(env) << "payload " << produced;
            continue;
        }
        ASSERT_TRUE(env) << "payload " << produced << ": " << env.error();
        EXPECT_EQ(env->seq, last + (numbered != 0 && numbered % 10 == 0 ? 2 : 1))
            << "payload " << produced;
        last = env->seq;
        ++numbered;
        for (const double p : prices(env->record)) {
            EXPECT_GT(p, 124'000.0);
            EXPECT_LT(p, 126'000.0);
            EXPECT_EQ(p, std::round(p)) << "a six-figure market moves in whole dollars";
            ++priced;
        }
    }
    EXPECT_GT(priced, 50u);
}

// The book is as deep as asked: a display of 50 levels has 50 levels to show.
TEST_P(MarketSimWire, LevelsMakeTheBookThatDeep) {
    for (const auto& [args, rows] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
             {{}, 10}, {{"--levels", "60"}, 58}}) {
        auto sim = start(args);
        const auto s = receive(sim, Until{.count = 1});
        ASSERT_EQ(s.got.size(), 1u);
        auto env = tessel::decode_relay_record(s.got[0].payload);
        ASSERT_TRUE(env) << env.error();
        const auto* snap = std::get_if<tessel::SnapshotRecord>(&env->record);
        ASSERT_NE(snap, nullptr);
        std::set<double> bid_levels;
        std::set<double> ask_levels;
        for (const auto& r : snap->bids) bid_levels.insert(r.price);
        for (const auto& r : snap->asks) ask_levels.insert(r.price);
        EXPECT_EQ(bid_levels.size(), rows);
        EXPECT_EQ(ask_levels.size(), rows);
    }
}

TEST_P(MarketSimWire, WrongApiKeyGetsNoRecords) {
    auto sim = start({"--api-key", "right-key"});
    const auto s = receive(sim, Until{.quiet = 1s}, "wrong-key");
    EXPECT_TRUE(s.refused);
    EXPECT_TRUE(s.got.empty());
    const auto ok = receive(sim, Until{.count = 10}, "right-key");
    EXPECT_FALSE(ok.refused);
    EXPECT_EQ(ok.got.size(), 10u);
}

// After 60 payloads nothing comes for 1.5 s while the connection stays open; then the feed
// goes on where it was, at its rate, without sending the held-back records in a burst. QUIC
// sends datagrams here: a stream per record is slowed by stream credit, which would hide a
// burst.
TEST_P(MarketSimWire, PauseHoldsTheFeedOnceAndResumesAtTheRate) {
    constexpr double rate = 200.0;
    auto sim =
        start({"--rate", "200", "--pause-after", "60", "--pause-seconds", "1.5"}, "datagrams");
    const auto s = receive(sim, Until{.count = 60 + 300, .quiet = 5s});
    ASSERT_FALSE(s.quiet);
    ASSERT_TRUE(s.ended.empty()) << s.ended;
    ASSERT_EQ(s.got.size(), 360u);

    std::size_t widest = 1;
    for (std::size_t k = 1; k < s.got.size(); ++k) {
        if (s.got[k].at - s.got[k - 1].at > s.got[widest].at - s.got[widest - 1].at) widest = k;
    }
    EXPECT_EQ(widest, 60u) << "the pause comes after the 60th payload";
    const auto pause = s.got[widest].at - s.got[widest - 1].at;
    EXPECT_GE(pause, 1200ms);
    EXPECT_LT(pause, 4s);

    // The same connection and feed: the numbering carries on without a gap.
    const auto before = tessel::decode_relay_record(s.got[widest - 1].payload);
    const auto after = tessel::decode_relay_record(s.got[widest].payload);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->seq, before->seq + 1);

    // Held back were about 300 records; a catch-up would bring them within a few ms.
    const auto resumed = s.got[widest].at;
    const auto soon =
        std::count_if(s.got.begin() + static_cast<std::ptrdiff_t>(widest), s.got.end(),
                      [&](const Arrival& a) { return a.at - resumed < 250ms; });
    EXPECT_LT(soon, 120) << "a burst of catch-up records after the pause";
    // And the records after it come at the rate: 300 of them take about 1.5 s.
    const auto spread = std::chrono::duration<double>(s.got.back().at - resumed).count();
    EXPECT_GT(spread, 299 / rate * 0.6);

    // Once per connection: a second connection pauses on its own.
    const auto again = receive(sim, Until{.count = 70, .quiet = 5s});
    ASSERT_EQ(again.got.size(), 70u);
    EXPECT_GE(again.got[60].at - again.got[59].at, 1200ms);
}

// The book that the records of `got` make, as the viewer keeps it, and the last sequence
// number among them.
std::pair<tessel::OrderBook, std::uint64_t> book_of(const std::vector<Arrival>& got) {
    tessel::OrderBook book;
    std::uint64_t seq = 0;
    for (const auto& a : got) {
        auto env = tessel::decode_relay_record(a.payload);
        if (!env) continue;
        seq = std::max(seq, env->seq);
        if (const auto* d = std::get_if<tessel::DepthRecord>(&env->record)) {
            book.apply(tessel::to_event(*d));
        } else if (const auto* snap = std::get_if<tessel::SnapshotRecord>(&env->record)) {
            for (const auto& e : tessel::snapshot_events(*snap)) book.apply(e);
        }
    }
    return {std::move(book), seq};
}

// One side of a book as [price, size, exchange] rows, best first and in a fixed order within a
// price, as the simulator writes its own.
nlohmann::json rows_of(const tessel::OrderBook& book, tessel::Side side) {
    std::vector<tessel::BookRow> rows;
    for (const auto& [position, row] : side == tessel::Side::Bid ? book.bids() : book.asks()) {
        rows.push_back(row);
    }
    std::ranges::sort(rows, [side](const tessel::BookRow& a, const tessel::BookRow& b) {
        if (a.price != b.price)
            return side == tessel::Side::Bid ? a.price > b.price : a.price < b.price;
        return std::tie(a.size, a.exchange) < std::tie(b.size, b.exchange);
    });
    auto out = nlohmann::json::array();
    for (const auto& r : rows) out.push_back({r.price, r.size, r.exchange});
    return out;
}

nlohmann::json sorted_side(nlohmann::json side, tessel::Side which) {
    std::vector<nlohmann::json> rows(side.begin(), side.end());
    std::ranges::sort(rows, [which](const nlohmann::json& a, const nlohmann::json& b) {
        const double pa = a[0].get<double>(), pb = b[0].get<double>();
        if (pa != pb) return which == tessel::Side::Bid ? pa > pb : pa < pb;
        return std::tie(a[1], a[2]) < std::tie(b[1], b[2]);
    });
    return rows;
}

std::optional<nlohmann::json> read_dump(const std::filesystem::path& file,
                                        std::uint64_t generation) {
    std::ifstream in(file);
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || j.value("generation", 0u) != generation) return std::nullopt;
    return j;
}

// SIGUSR1 holds the feed and has it write its book; what the client received until then makes
// exactly that book, and nothing more comes until SIGUSR2 lets the feed go on where it was.
TEST_P(MarketSimWire, AFreezeHoldsTheFeedAndWritesTheBookTheClientHas) {
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("market-sim-dump-{}-{}", ::getpid(), GetParam());
    std::filesystem::remove_all(dir);
    auto sim = start({"--rate", "300", "--book-dump", dir.string()});
    const auto file = dir / "book-SIMX.json";
    std::vector<nlohmann::json> dumps;
    std::thread conductor([&] {
        for (std::uint64_t generation : {1u, 2u}) {
            std::this_thread::sleep_for(800ms);
            sim.signal(SIGUSR1);
            std::optional<nlohmann::json> dump;
            tessel::test::eventually(
                [&] { return (dump = read_dump(file, generation)).has_value(); }, 10s);
            if (dump) dumps.push_back(*dump);
            std::this_thread::sleep_for(1500ms);
            if (generation == 1) sim.signal(SIGUSR2);
        }
    });
    // The second freeze lasts: the session ends after three seconds without records.
    const auto s = receive(sim, Until{.quiet = 3s});
    conductor.join();
    ASSERT_EQ(dumps.size(), 2u);
    ASSERT_TRUE(s.quiet);

    // The first freeze is the one gap of over a second in the arrivals.
    std::size_t thaw = 0;
    for (std::size_t k = 1; k < s.got.size(); ++k) {
        if (s.got[k].at - s.got[k - 1].at > 1s) {
            EXPECT_EQ(thaw, 0u) << "a second gap at " << k;
            thaw = k;
        }
    }
    ASSERT_GT(thaw, 0u);
    const std::vector<Arrival> before(s.got.begin(), s.got.begin() + static_cast<long>(thaw));
    for (const auto& [dump, got] : {std::pair{dumps[0], before}, std::pair{dumps[1], s.got}}) {
        const auto [book, seq] = book_of(got);
        EXPECT_EQ(dump["symbol"], "SIMX");
        EXPECT_EQ(dump["seq"].get<std::uint64_t>(), seq);
        EXPECT_EQ(sorted_side(dump["bids"], tessel::Side::Bid), rows_of(book, tessel::Side::Bid));
        EXPECT_EQ(sorted_side(dump["asks"], tessel::Side::Ask), rows_of(book, tessel::Side::Ask));
        EXPECT_GE(dump["bids"].size(), 5u);
    }
    // The feed went on after the thaw, numbered on from where it stopped.
    const auto first_after = tessel::decode_relay_record(s.got[thaw].payload);
    ASSERT_TRUE(first_after);
    EXPECT_EQ(first_after->seq, dumps[0]["seq"].get<std::uint64_t>() + 1);
    std::filesystem::remove_all(dir);
}

// The sequence numbers of payloads that decode, ascending.
std::vector<std::uint64_t> sorted_seqs(const std::vector<Arrival>& got) {
    std::vector<std::uint64_t> out;
    for (const auto& a : got) {
        if (auto env = tessel::decode_relay_record(a.payload)) out.push_back(env->seq);
    }
    std::ranges::sort(out);
    return out;
}

// A replay without --loop ends its connection with the feed-ended code and "Replay ended",
// after every record of the recording has arrived. A subscriber without the band gets every
// other record as recorded but for its number: each is numbered down by the bands before it,
// so the numbers run on without a hole, as the live simulator numbers a feed without bands.
TEST_P(MarketSimWire, ReplayEndClosesWithFeedEndedAfterEveryRecord) {
    const std::string file = TESSEL_FIXTURES_DIR "/recordings/sample.tsrec";
    auto replay = market_sim::Replay::load(file, {});
    ASSERT_TRUE(replay) << replay.error();
    std::vector<std::uint64_t> bands;
    for (const auto& e : (*replay)->entries()) {
        if (e.luld) bands.push_back(*e.seq);
    }
    ASSERT_GE(bands.size(), 3u);
    std::vector<std::string> want;
    for (const auto& e : (*replay)->entries()) {
        if (e.luld) continue;
        ASSERT_TRUE(e.seq) << "the sample's records all decode";
        const auto below = std::ranges::count_if(bands, [&](auto b) { return b < *e.seq; });
        std::string p = e.payload;
        p.replace(e.seq_at, e.seq_size,
                  tessel::MpackWriter().u(*e.seq - static_cast<std::uint64_t>(below)).take());
        want.push_back(std::move(p));
    }
    ASSERT_GT(want.size(), 100u);

    auto sim = start({"--replay", file, "--speed", "0"});
    const auto s = receive(sim, Until{.quiet = 20s});
    ASSERT_FALSE(s.quiet) << "the replay did not end its connection";
    std::vector<std::string> got;
    for (const auto& a : s.got) got.push_back(a.payload);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the records arrived changed or out of order";
    const auto seqs = sorted_seqs(s.got);
    for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k + 1) << "a hole or a repeat";
    ASSERT_TRUE(s.close_code) << s.ended;
    EXPECT_EQ(*s.close_code, quic() ? tessel::kQuicFeedEndedCode : tessel::kWsFeedEndedCode);
    EXPECT_EQ(s.close_reason, "Replay ended");
}

// A band subscription after the subscription is answered at once with the band in force,
// numbered as the next record, as the live simulator answers it; the recording's next band
// is seconds away at the recorded speed.
TEST_P(MarketSimWire, LateBandSubscriptionGetsTheCurrentBandAtOnce) {
    const std::string file = TESSEL_FIXTURES_DIR "/recordings/sample.tsrec";
    auto replay = market_sim::Replay::load(file, {});
    ASSERT_TRUE(replay) << replay.error();
    const auto& entries = (*replay)->entries();
    const auto first = std::ranges::find_if(entries, [](const auto& e) { return e.luld; });
    ASSERT_NE(first, entries.end());
    ASSERT_LT(first - entries.begin(), 10);
    const auto second =
        std::find_if(first + 1, entries.end(), [](const auto& e) { return e.luld; });
    ASSERT_NE(second, entries.end());
    ASSERT_GT(second->offset_ns, 5'000'000'000u) << "the sample's second band comes too soon";
    const auto opening = tessel::decode_relay_record(first->payload);
    ASSERT_TRUE(opening);

    auto sim = start({"--replay", file, "--speed", "1"});
    const auto s = receive(sim, Until{.count = 200, .quiet = 5s, .luld_after = 50});
    ASSERT_EQ(s.got.size(), 200u) << s.ended;
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < s.got.size(); ++k) {
        auto env = tessel::decode_relay_record(s.got[k].payload);
        ASSERT_TRUE(env) << k;
        if (!std::holds_alternative<tessel::LuldRecord>(env->record)) continue;
        EXPECT_EQ(std::get<tessel::LuldRecord>(env->record),
                  std::get<tessel::LuldRecord>(opening->record));
        at.push_back(k);
    }
    ASSERT_EQ(at.size(), 1u) << "one band, and only after the band subscription";
    EXPECT_GE(at[0], 50u);
    // The last 10 may still be on their way behind a record that overtook them.
    const auto seqs = sorted_seqs(s.got);
    for (std::size_t k = 0; k + 10 < seqs.size(); ++k) {
        ASSERT_EQ(seqs[k], k + 1) << "a hole or a repeat";
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, MarketSimWire, testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
