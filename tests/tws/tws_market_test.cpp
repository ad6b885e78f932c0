// The simulator's broker gateway tells its synthetic market through the product's own TWS path:
// what the viewer builds from the gateway's messages must be what the relay feed says.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "feed.hpp"
#include "tessel/broker/ibkr.hpp"
#include "tessel/broker/tws/codec.hpp"
#include "tessel/core/book.hpp"
#include "tessel/relay/relay_handoff.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tws_gateway.hpp"
#include "tws_market.hpp"

namespace {

using market_sim::Feed;
using market_sim::FeedOptions;
using market_sim::TwsMarket;
namespace tws = tessel::tws;

// Checks that the simulated gateway's frames, decoded through the tws codec and the tessel broker
// helpers, rebuild the same depth, trades, volume and contract details as a relay Feed made with
// the same symbol and seed. The two in-process tests run a TwsMarket and a Feed in lockstep: a
// step takes one next() from both, folds the results into viewer and relay state, then compares
// them. An extra or missing next() on either side would compare different moments of the market.
// The last test runs a TwsGateway on its own thread and talks to it through a RawClient over
// loopback.
FeedOptions options_for_gateway() {
    FeedOptions o;
    o.rate = 2000;
    return o;
}

// Rate 0 is for the tests that step the market by hand with next(). Passing the same seed to a
// TwsMarket and a Feed is what makes their output comparable.
FeedOptions options(std::uint64_t seed) {
    FeedOptions o;
    o.rate = 0;
    o.seed = seed;
    return o;
}

// The relay's view of the same market: every row of a side, in slot order.
struct RelayBook {
    tessel::OrderBook book;
    tessel::TradeEvent last_trade;
    tessel::VolumeEvent volume;
    tessel::ContractInfoEvent info;

    // Decodes one relay payload and dispatches on its record type at compile time. Record types
    // without a branch are accepted and leave the state unchanged. A failed ASSERT leaves this
    // helper, not the test that called it.
    void apply(const std::string& payload) {
        auto env = tessel::decode_relay_record(payload);
        ASSERT_TRUE(env.has_value());
        std::visit(
            [&]<class R>(const R& r) {
                if constexpr (std::is_same_v<R, tessel::DepthRecord>) {
                    book.apply(tessel::to_event(r));
                } else if constexpr (std::is_same_v<R, tessel::SnapshotRecord>) {
                    // A snapshot is replayed as single depth events on top of whatever the book
                    // already holds; nothing is cleared first.
                    for (const auto& e : r.bids) book.apply(tessel::to_event(e));
                    for (const auto& e : r.asks) book.apply(tessel::to_event(e));
                } else if constexpr (std::is_same_v<R, tessel::TradeRecord>) {
                    last_trade = tessel::to_event(r);
                } else if constexpr (std::is_same_v<R, tessel::RtVolumeRecord>) {
                    volume = tessel::to_event(r);
                } else if constexpr (std::is_same_v<R, tessel::ContractInfoRecord>) {
                    info = tessel::to_event(r);
                }
            },
            env->record);
    }

    // The first `rows` rows of a side as the gateway lists them.
    std::vector<tessel::BookRow> listed(tessel::Side side, std::int32_t rows) const {
        const auto& map = side == tessel::Side::Bid ? book.bids() : book.asks();
        // The copy into a std::map puts the rows in ascending slot order, which is the order the
        // viewer's positions are compared against.
        std::map<std::int32_t, tessel::BookRow> ordered(map.begin(), map.end());
        std::vector<tessel::BookRow> out;
        for (const auto& [slot, row] : ordered) {
            // Slot numbers are dropped and gaps close up: slots 0, 2 and 5 with rows = 2 give the
            // rows of slots 0 and 2. A side with fewer rows than asked is returned whole.
            if (static_cast<std::int32_t>(out.size()) == rows) break;
            out.push_back(row);
        }
        return out;
    }
};

// What the viewer keeps of one depth request: the ladder's book.
struct ViewerBook {
    tessel::DepthLadder ladder;
    tessel::OrderBook book;
    // Highest position seen in a raw frame; -1 means that no depth frame has arrived yet.
    std::int32_t max_position = -1;

    // Runs one depth frame through decoder, ladder and book. The ladder may turn a single row into
    // several book events, hence the loop.
    void apply(const tws::Fields& frame) {
        auto row = tws::decode_depth(frame);
        ASSERT_TRUE(row.has_value());
        // Taken from the decoded row before the ladder sees it, so it records what the gateway
        // sent rather than what the book kept.
        max_position = std::max(max_position, row->position);
        for (const auto& ev : ladder.apply(tessel::depth_event_from_row(*row))) book.apply(ev);
    }

    // Returns a side indexed by position, which requires the positions to be exactly 0 to n-1.
    // Positions 0, 1 and 3 make a vector of three, so position 3 fails the check.
    std::vector<tessel::BookRow> rows(tessel::Side side) const {
        const auto& map = side == tessel::Side::Bid ? book.bids() : book.asks();
        std::vector<tessel::BookRow> out(map.size());
        for (const auto& [position, row] : map) {
            EXPECT_LT(static_cast<std::size_t>(position), out.size()) << "a gap in the book";
            // EXPECT_LT does not stop the function, so the bound is tested again to keep a stray
            // position from writing past the vector.
            if (static_cast<std::size_t>(position) < out.size()) out[position] = row;
        }
        return out;
    }
};

// For several depths, replays 3000 steps and requires the viewer's rows to equal the leading rows
// of the relay's full book after each step.
TEST(TwsMarket, DepthThroughTheViewersTwsPathIsTheRelaysBookCutToTheRowsAsked) {
    for (const std::int32_t rows : {1, 3, 10, 12, 40}) {
        SCOPED_TRACE(rows);
        // Both sides start afresh for each depth, with the same symbol and seed.
        TwsMarket market("ABAT", options(7));
        Feed truth("ABAT", false, options(7));
        RelayBook relay;
        for (const auto& payload : truth.initial()) relay.apply(payload);

        ViewerBook viewer;
        const std::int32_t req = 4;
        // Opening the request returns the starting rows as frames; they must be applied before
        // stepping, as later frames build on them.
        for (const auto& frame : market.open_depth(req, rows)) viewer.apply(frame);
        for (int step = 0; step < 3000; ++step) {
            for (const auto& frame : market.next()) {
                if (tws::message_id(frame) == 13) {
                    ASSERT_EQ(tws::request_id_of(frame), req);
                    viewer.apply(frame);
                }
            }
            // The relay moves on by the same single step before the comparison, so both books show
            // the same moment.
            relay.apply(truth.next());
            for (const auto side : {tessel::Side::Bid, tessel::Side::Ask}) {
                ASSERT_EQ(viewer.rows(side), relay.listed(side, rows)) << "step " << step;
            }
        }
        // The gateway never speaks of rows beyond those asked for.
        EXPECT_LT(viewer.max_position, rows);
        // Fails if no depth frame was ever decoded, since max_position would still be -1.
        EXPECT_GE(viewer.max_position, 0);
    }
}

TEST(TwsMarket, TradesVolumeAndContractReachTheViewerAsTheRelayTellsThem) {
    TwsMarket market("ABAT", options(11));
    Feed truth("ABAT", false, options(11));
    RelayBook relay;
    for (const auto& payload : truth.initial()) relay.apply(payload);

    const auto details = market.contract_details(9);
    // Fatal on purpose of the indexing below: details[0] and details[1] need both frames, the
    // contract data and the closing frame that repeats request id 9.
    ASSERT_EQ(details.size(), 2u);
    const auto contract = tws::decode_contract_data(details[0]);
    ASSERT_TRUE(contract.has_value());
    EXPECT_EQ(contract->symbol, "ABAT");
    EXPECT_EQ(contract->long_name, relay.info.long_name);
    EXPECT_EQ(contract->industry, relay.info.industry);
    EXPECT_EQ(contract->category, relay.info.category);
    EXPECT_EQ(details[1], (tws::Fields{"52", "1", "9"}));

    // The viewer takes the day's volume from tick 8 and the VWAP from RT Volume (tick 48).
    tessel::VolumeEvent seen;
    // Merges two kinds of frame into one VolumeEvent: a size tick sets the total and a string tick
    // sets the VWAP, each leaving the other field alone.
    auto take_volume = [&](const tws::Fields& frame) {
        if (tws::message_id(frame) == 2) {
            const auto tick = tws::decode_tick_size(frame);
            ASSERT_TRUE(tick.has_value());
            ASSERT_EQ(tick->req_id, 6);
            const auto ev = tessel::volume_from_size_tick(tick->tick_type, tick->size);
            ASSERT_TRUE(ev.has_value());
            seen.total_volume = ev->total_volume;
        } else if (tws::message_id(frame) == 46) {
            const auto tick = tws::decode_tick_string(frame);
            ASSERT_TRUE(tick.has_value());
            ASSERT_EQ(tick->req_id, 6);
            const auto ev = tessel::volume_from_rt_volume(tick->tick_type, tick->value);
            ASSERT_TRUE(ev.has_value());
            seen.vwap = ev->vwap;
        }
    };

    // Opening the trades request yields no frames of its own; trades arrive later from next().
    EXPECT_TRUE(market.open_trades(5).empty());
    // The market data answer carries the day's volume so far.
    for (const auto& frame : market.open_volume(6)) take_volume(frame);
    EXPECT_EQ(seen, relay.volume);

    int trades = 0;
    int volumes = 0;
    for (int step = 0; step < 2000; ++step) {
        const auto frames = market.next();
        // The relay is advanced before the frames are examined, so last_trade and volume already
        // belong to this step.
        relay.apply(truth.next());
        for (const auto& frame : frames) {
            switch (tws::message_id(frame)) {
                case 99: {
                    const auto tick = tws::decode_trade(frame);
                    ASSERT_TRUE(tick.has_value());
                    ASSERT_EQ(tick->req_id, 5);
                    const auto ev = tessel::trade_event_from_tick(*tick);
                    EXPECT_EQ(ev.price, relay.last_trade.price);
                    EXPECT_EQ(ev.size, relay.last_trade.size);
                    EXPECT_EQ(ev.exchange, relay.last_trade.exchange);
                    ++trades;
                    break;
                }
                case 2:
                    take_volume(frame);
                    break;
                case 46:
                    take_volume(frame);
                    // Compared here and not after the size tick, because at that point the new
                    // total would still stand beside the previous VWAP.
                    EXPECT_EQ(seen, relay.volume);
                    ++volumes;
                    break;
                default:
                    FAIL() << "no depth was asked for: " << tws::message_id(frame);
            }
        }
    }
    EXPECT_GT(trades, 10);
    // One string tick is expected for each trade, while the check above rules out a run with
    // hardly any trades.
    EXPECT_EQ(volumes, trades);

    // Once every request is cancelled nothing more goes out.
    market.cancel(5);
    market.cancel(6);
    EXPECT_FALSE(market.streaming());
    for (int step = 0; step < 200; ++step) EXPECT_TRUE(market.next().empty());
}

// A client on a plain socket, speaking the client's side of the handshake.
class RawClient {
  public:
    // Blocks until the handshake is done. The hello goes out without encode_frame, the later
    // messages with it, and frames up to and including message 9 are consumed here. A closed
    // connection makes the asio calls throw, which ends the loop.
    explicit RawClient(std::uint16_t port) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(socket_, boost::asio::buffer(tws::encode_hello()));
        read();  // the server version and time
        send({"71", "2", "1", ""});
        while (tws::message_id(read()) != 9) {
        }
    }
    void send(const tws::Fields& f) {
        boost::asio::write(socket_, boost::asio::buffer(tws::encode_frame(f)));
    }
    // Reads exactly one frame: four header bytes give the payload length, then that many bytes are
    // read and split. It blocks until the whole frame is in.
    tws::Fields read() {
        unsigned char h[4];
        boost::asio::read(socket_, boost::asio::buffer(h));
        std::string payload(tws::frame_length(h).value(), '\0');
        boost::asio::read(socket_, boost::asio::buffer(payload));
        return tws::split_fields(payload).value();
    }

  private:
    // Must stay declared before socket_, which is constructed from it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
};

// Sends frames that are too short, then real requests on the same connection; the answers show
// that the gateway kept serving it.
TEST(TwsGatewayLive, AnswersRequestsAndTheClockOnASocketAndShrugsOffShortFrames) {
    boost::asio::io_context io;
    market_sim::TwsGatewayOptions options;
    options.market = options_for_gateway();
    market_sim::TwsGateway gateway(io.get_executor(), options);
    std::thread runner([&io] {
        // Keeps run() from returning when the gateway has nothing pending.
        auto work = boost::asio::make_work_guard(io);
        io.run();
    });
    {
        // The inner scope closes the client's socket while the io_context is still running.
        RawClient client(gateway.port());
        // Frames too short to hold a request id: nothing to answer, nothing to read past.
        for (const tws::Fields& f :
             {tws::Fields{"11", "1"}, tws::Fields{"98"}, tws::Fields{"2", "2"},
              tws::Fields{"10", "5", "3"}, tws::Fields{"1"}}) {
            client.send(f);
        }
        client.send(tws::req_mkt_depth(7, tws::stock_contract("ABAT"), 5, true));
        client.send(tws::req_contract_details(8, tws::stock_contract("ABAT")));
        // Rounded down to whole seconds to match the reply: asked at 100.9 s, a reply of 100 must
        // still pass.
        const auto asked = std::chrono::floor<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        client.send(tws::req_current_time());
        int depth = 0;
        bool details = false;
        bool clock = false;
        // Answers may interleave in any order, so the loop sorts them by message id until all
        // three kinds have come.
        while (depth < 20 || !details || !clock) {
            const auto f = client.read();
            if (tws::message_id(f) == tws::msg_in::kCurrentTime) {
                const auto time = tws::decode_current_time(f);
                ASSERT_TRUE(time.has_value());
                EXPECT_GE(*time, asked.count());
                EXPECT_LT(*time, asked.count() + 60);
                clock = true;
            }
            if (tws::message_id(f) == 13) {
                const auto row = tws::decode_depth(f);
                ASSERT_TRUE(row.has_value());
                EXPECT_EQ(row->req_id, 7);
                // Positions count from 0, so five rows are 0 to 4.
                EXPECT_LT(row->position, 5);
                ++depth;
            } else if (tws::message_id(f) == 10) {
                EXPECT_EQ(tws::decode_contract_data(f)->symbol, "ABAT");
                details = true;
            }
        }
    }
    // The work guard would keep the thread in run(), so stop() has to come before join(). The
    // gateway is destroyed after the thread has ended.
    io.stop();
    runner.join();
}

}  // namespace
