/*
 * Turns decoded relay records into market events and sends them through the channels in
 * MarketEventSenders. hand_off finds which kind of record it holds, converts it with the matching
 * to_event overload and awaits the send. A failed send of a single depth, trade or volume event is
 * reported as receiver_gone; the other kinds report delivered whatever the send returned.
 * snapshot_events builds the depth events of a snapshot as a list instead of sending them, in the
 * order hand_off uses.
 */
#include "tessel/relay/relay_handoff.hpp"

#include <type_traits>

namespace tessel {

DepthEvent to_event(const DepthRecord& r) {
    return DepthEvent{r.exchange,
                      r.price,
                      r.size,
                      r.position,
                      side_from_text(r.side),
                      operation_from_code(r.operation)};
}

// A snapshot entry carries no operation, so each level becomes an Insert at its own position.
DepthEvent to_event(const SnapshotEntry& e) {
    return DepthEvent{
        e.exchange, e.price, e.size, e.position, side_from_text(e.side), DepthOperation::Insert};
}

TradeEvent to_event(const TradeRecord& r) {
    return TradeEvent{r.time, r.price, r.size, r.exchange};
}

VolumeEvent to_event(const RtVolumeRecord& r) {
    return VolumeEvent{r.total_volume, r.vwap};
}

ContractInfoEvent to_event(const ContractInfoRecord& r) {
    return ContractInfoEvent{r.long_name, r.industry, r.category};
}

DepthStatusEvent to_event(const DepthStatusRecord& r) {
    return DepthStatusEvent{r.message};
}

// The record's symbol and indicator are not carried over.
LuldBandEvent to_event(const LuldRecord& r) {
    return LuldBandEvent{r.limit_up, r.limit_down};
}

std::vector<DepthEvent> snapshot_events(const SnapshotRecord& s) {
    std::vector<DepthEvent> out;
    out.reserve(s.bids.size() + s.asks.size());
    for (const auto& e : s.bids) out.push_back(to_event(e));
    for (const auto& e : s.asks) out.push_back(to_event(e));
    return out;
}

// The record is taken by value so that it lives in the coroutine frame: the get_if pointers below
// stay valid across each co_await. senders is a reference and must outlive the coroutine.
boost::asio::awaitable<HandOff> hand_off(RelayRecord record, MarketEventSenders& senders) {
    // Results of co_await are bound to names before they are tested: GCC 12 has been seen to
    // miscompile a co_await used directly inside a condition.
    bool sent = true;
    if (auto* d = std::get_if<DepthRecord>(&record)) {
        sent = co_await senders.depth.send(to_event(*d));
        co_return sent ? HandOff::delivered : HandOff::receiver_gone;
    }
    if (auto* t = std::get_if<TradeRecord>(&record)) {
        sent = co_await senders.trade.send(to_event(*t));
        co_return sent ? HandOff::delivered : HandOff::receiver_gone;
    }
    if (auto* v = std::get_if<RtVolumeRecord>(&record)) {
        sent = co_await senders.volume.send(to_event(*v));
        co_return sent ? HandOff::delivered : HandOff::receiver_gone;
    }
    if (auto* c = std::get_if<ContractInfoRecord>(&record)) {
        (void)co_await senders.contract_info.send(to_event(*c));
        co_return HandOff::delivered;
    }
    if (auto* s = std::get_if<SnapshotRecord>(&record)) {
        // Bids go out before asks, one awaited send per level, so the levels keep their order on
        // the depth channel.
        for (const auto& e : s->bids) {
            sent = co_await senders.depth.send(to_event(e));
            if (!sent) co_return HandOff::delivered;  // the rest of this snapshot is skipped
        }
        for (const auto& e : s->asks) {
            sent = co_await senders.depth.send(to_event(e));
            if (!sent) co_return HandOff::delivered;
        }
        co_return HandOff::delivered;
    }
    if (auto* ds = std::get_if<DepthStatusRecord>(&record)) {
        (void)co_await senders.depth_status.send(to_event(*ds));
        co_return HandOff::delivered;
    }
    if (auto* l = std::get_if<LuldRecord>(&record)) {
        (void)co_await senders.luld.send(to_event(*l));
    }
    co_return HandOff::delivered;
}

}  // namespace tessel
