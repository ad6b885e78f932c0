/*
 * Checks how decoded relay records turn into market events and reach their channels. The
 * conversion tests call to_event and snapshot_events directly; the others run hand_off on an
 * io_context and then look at the receiving ends. Live depth and snapshot entries share the depth
 * channel, while the other kinds each have their own. The returned HandOff value matters as much
 * as the events, because a missing receiver is reported for some kinds and ignored for others.
 */
#include "tessel/relay/relay_handoff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "run_async.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using namespace tessel;
using tessel::test::run_async;

namespace {

TEST(RelayConversion, SideAndOperationRules) {
    struct Case {
        std::string side;
        std::int32_t op;
        Side want_side;
        DepthOperation want_op;
    };
    // Only the exact text "bid" means Bid; other case, a trailing space or an empty text all give
    // Ask. Operation 0 is Insert and 2 is Delete, while 1 and the out-of-range values -1, 3 and 5
    // become Update.
    const std::vector<Case> cases = {
        {"bid", 0, Side::Bid, DepthOperation::Insert},
        {"ask", 2, Side::Ask, DepthOperation::Delete},
        {"BID", 1, Side::Ask, DepthOperation::Update},
        {"Bid", 5, Side::Ask, DepthOperation::Update},
        {"", -1, Side::Ask, DepthOperation::Update},
        {"bid ", 3, Side::Ask, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        // The symbol has no place in the event; the other fields carry over, with the exchange
        // moved to the front.
        const auto e = to_event(DepthRecord{"AAPL", 4, c.op, c.side, 10.5, 300, "NSDQ"});
        EXPECT_EQ(e, (DepthEvent{"NSDQ", 10.5, 300, 4, c.want_side, c.want_op}))
            << c.side << " " << c.op;
    }
}

// Entries keep their list order and their own position, so positions start again at 0 with the
// asks. Snapshot entries have no operation field, and each one becomes an Insert.
TEST(RelayConversion, SnapshotIsBidsThenAsksAllInsertsWithTheirOwnSide) {
    SnapshotRecord s{
        "X",
        {{0, "bid", 10.0, 100, "A"}, {1, "bid", 9.9, 200, ""}},
        {{0, "ask", 10.1, 50, "B"}, {1, "bid", 10.2, 60, "C"}, {2, "ASK", 10.3, 70, ""}}};
    const auto events = snapshot_events(s);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], (DepthEvent{"A", 10.0, 100, 0, Side::Bid, DepthOperation::Insert}));
    EXPECT_EQ(events[1], (DepthEvent{"", 9.9, 200, 1, Side::Bid, DepthOperation::Insert}));
    EXPECT_EQ(events[2], (DepthEvent{"B", 10.1, 50, 0, Side::Ask, DepthOperation::Insert}));
    // The entry's own side text decides, not the list it came from.
    EXPECT_EQ(events[3], (DepthEvent{"C", 10.2, 60, 1, Side::Bid, DepthOperation::Insert}));
    EXPECT_EQ(events[4], (DepthEvent{"", 10.3, 70, 2, Side::Ask, DepthOperation::Insert}));
}

TEST(RelayHandOff, EachKindReachesItsChannel) {
    asio::io_context ctx;
    auto ch = make_market_channels(ctx.get_executor());
    const std::vector<RelayRecord> records = {
        DepthRecord{"X", 1, 0, "bid", 10.0, 100, "ARCA"},
        TradeRecord{"X", "14:05:09", 10.01, 25, "D"},
        RtVolumeRecord{"X", 123456.0, 10.02},
        ContractInfoRecord{"X", "X Corp", "Tech", "Software"},
        SnapshotRecord{"X", {{2, "bid", 9.9, 10, "Q"}}, {}},
        DepthStatusRecord{"X", "feed degraded"},
        LuldRecord{"X", 11.0, 9.0, std::nullopt},
    };
    // Nothing reads the channels during this loop, so each hand-off has to complete by queueing
    // its event.
    for (const auto& r : records) {
        EXPECT_EQ(run_async(ctx, hand_off(r, ch.senders)), HandOff::delivered);
    }
    auto& rx = ch.receivers;
    // The live depth record was handed off before the snapshot, so its event comes out first. The
    // third read finds nothing, which shows that the snapshot's single entry produced a single
    // event.
    EXPECT_EQ(rx.depth.try_recv(),
              (DepthEvent{"ARCA", 10.0, 100, 1, Side::Bid, DepthOperation::Insert}));
    EXPECT_EQ(rx.depth.try_recv(),
              (DepthEvent{"Q", 9.9, 10, 2, Side::Bid, DepthOperation::Insert}));
    EXPECT_EQ(rx.depth.try_recv(), std::nullopt);
    EXPECT_EQ(rx.trade.try_recv(), (TradeEvent{"14:05:09", 10.01, 25, "D"}));
    EXPECT_EQ(rx.volume.try_recv(), (VolumeEvent{123456.0, 10.02}));
    EXPECT_EQ(rx.contract_info.try_recv(), (ContractInfoEvent{"X Corp", "Tech", "Software"}));
    EXPECT_EQ(rx.depth_status.try_recv(), (DepthStatusEvent{"feed degraded"}));
    // The band event holds just the two limits; the record's indicator is not passed on.
    EXPECT_EQ(rx.luld.try_recv(), (LuldBandEvent{11.0, 9.0}));
}

TEST(RelayHandOff, FailedSendsFollowTheirKindsRule) {
    struct Case {
        const char* name;
        RelayRecord record;
        // Destroys one receiver before the hand-off. The lambdas capture nothing, which is what
        // lets them convert to plain function pointers.
        void (*drop)(MarketEventReceivers&);
        HandOff want;
    };
    // A lost depth, trade or volume receiver is reported as receiver_gone, while contract info,
    // status and band events count as delivered. The last case drops the same receiver as the
    // first but expects the opposite answer: a snapshot counts as delivered even when the depth
    // channel is gone.
    const std::vector<Case> cases = {
        {"depth", DepthRecord{"X", 0, 0, "bid", 1.0, 1, ""},
         [](MarketEventReceivers& r) { r.depth.reset(); }, HandOff::receiver_gone},
        {"trade", TradeRecord{"X", "t", 1.0, 1, ""},
         [](MarketEventReceivers& r) { r.trade.reset(); }, HandOff::receiver_gone},
        {"volume", RtVolumeRecord{"X", 1.0, 1.0}, [](MarketEventReceivers& r) { r.volume.reset(); },
         HandOff::receiver_gone},
        {"contract", ContractInfoRecord{"X", "a", "b", "c"},
         [](MarketEventReceivers& r) { r.contract_info.reset(); }, HandOff::delivered},
        {"status", DepthStatusRecord{"X", "m"},
         [](MarketEventReceivers& r) { r.depth_status.reset(); }, HandOff::delivered},
        {"luld", LuldRecord{"X", 2.0, 1.0, "A"}, [](MarketEventReceivers& r) { r.luld.reset(); },
         HandOff::delivered},
        {"snapshot", SnapshotRecord{"X", {{0, "bid", 1.0, 1, ""}}, {{0, "ask", 2.0, 1, ""}}},
         [](MarketEventReceivers& r) { r.depth.reset(); }, HandOff::delivered},
    };
    for (const auto& c : cases) {
        // A new context and new channels for each case keep a dropped receiver from affecting the
        // next one.
        asio::io_context ctx;
        auto ch = make_market_channels(ctx.get_executor());
        c.drop(ch.receivers);
        EXPECT_EQ(run_async(ctx, hand_off(c.record, ch.senders)), c.want) << c.name;
    }
}

TEST(RelayHandOff, SnapshotWaitsForRoomInsteadOfDropping) {
    asio::io_context ctx;
    auto ch = make_market_channels(ctx.get_executor());
    SnapshotRecord s{"X", {}, {}};
    // Each entry's position equals its index, so a lost, repeated or reordered event shows up in
    // the final comparison.
    for (int i = 0; i < 1500; ++i) s.bids.push_back({i, "bid", 1.0 + i, 1, ""});
    std::vector<std::int32_t> positions;
    // The reader is spawned before the hand-off starts, so that there is someone to make room
    // while the snapshot is being sent. Its loop ends when recv yields an empty optional.
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            while (auto e = co_await ch.receivers.depth.recv()) positions.push_back(e->position);
        },
        asio::detached);
    // The coroutine uses the lambda's captures by reference to the closure, and that temporary
    // lives until run_async returns.
    run_async(ctx, [&]() -> awaitable<void> {
        EXPECT_EQ(co_await hand_off(s, ch.senders), HandOff::delivered);
        // Giving up the depth sender closes the channel, which lets the reader's loop finish after
        // the queued events.
        ch.senders.depth.reset();
    }());
    ASSERT_EQ(positions.size(), 1500u);
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(positions[i], i);
}

}  // namespace
