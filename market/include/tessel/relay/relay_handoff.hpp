#pragma once
// Turning relay records into market events and handing them to the connection's channels.
// Shared by both relay clients; only their log lines differ.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessel/core/events.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/relay/relay_record.hpp"

namespace tessel {

DepthEvent to_event(const DepthRecord& r);
DepthEvent to_event(const SnapshotEntry& e);  // always an Insert
TradeEvent to_event(const TradeRecord& r);
VolumeEvent to_event(const RtVolumeRecord& r);
ContractInfoEvent to_event(const ContractInfoRecord& r);
DepthStatusEvent to_event(const DepthStatusRecord& r);
LuldBandEvent to_event(const LuldRecord& r);

// The depth events of a snapshot: every bid entry in list order, then every ask entry.
std::vector<DepthEvent> snapshot_events(const SnapshotRecord& s);

enum class HandOff {
    delivered,      // sent, or the failure of this kind is ignored
    receiver_gone,  // a depth, trade or volume receiver is gone: the client closes and stops
};

// Sends the record's events one at a time, waiting while a channel is full. A failed send of a
// snapshot entry skips the rest of that snapshot; contract info, depth status and LULD band
// failures are ignored.
boost::asio::awaitable<HandOff> hand_off(RelayRecord record, MarketEventSenders& senders);

}  // namespace tessel
