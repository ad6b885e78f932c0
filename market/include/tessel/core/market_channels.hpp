/*
 * Builds the typed event queues between a relay client and whatever reads its market data. Each
 * event kind gets its own bounded queue, so a backlog in one takes no room from another. The
 * sending ends travel together into the client, while the receiving ends stay with the reader.
 */
#pragma once
// The six channels of one connection, always in the order depth, trade, volume,
// contract info, depth status, LULD band.

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "tessel/core/channel.hpp"
#include "tessel/core/events.hpp"

namespace tessel {

namespace capacity {
// Counted in events, not records: a snapshot of 600 bids and 600 asks becomes 1200 depth events,
// so its sender must wait for the reader to drain at least 200.
inline constexpr std::size_t depth = 1000;
inline constexpr std::size_t trade = 1000;
inline constexpr std::size_t volume = 200;
inline constexpr std::size_t contract_info = 4;
inline constexpr std::size_t depth_status = 16;
inline constexpr std::size_t luld = 50;
}  // namespace capacity

struct MarketEventSenders {
    Sender<DepthEvent> depth;
    Sender<TradeEvent> trade;
    Sender<VolumeEvent> volume;
    Sender<ContractInfoEvent> contract_info;
    Sender<DepthStatusEvent> depth_status;
    Sender<LuldBandEvent> luld;
};

struct MarketEventReceivers {
    Receiver<DepthEvent> depth;
    Receiver<TradeEvent> trade;
    Receiver<VolumeEvent> volume;
    Receiver<ContractInfoEvent> contract_info;
    Receiver<DepthStatusEvent> depth_status;
    Receiver<LuldBandEvent> luld;
};

struct MarketChannels {
    MarketEventSenders senders;
    MarketEventReceivers receivers;
};

// All six channels with their standard capacities.
inline MarketChannels make_market_channels(const boost::asio::any_io_executor& ex) {
    // Both ends start default-constructed, and each tie then fills a sender and receiver from the
    // same make_channel call; mixing calls would leave them unconnected.
    MarketChannels c;
    std::tie(c.senders.depth, c.receivers.depth) = make_channel<DepthEvent>(ex, capacity::depth);
    std::tie(c.senders.trade, c.receivers.trade) = make_channel<TradeEvent>(ex, capacity::trade);
    std::tie(c.senders.volume, c.receivers.volume) =
        make_channel<VolumeEvent>(ex, capacity::volume);
    std::tie(c.senders.contract_info, c.receivers.contract_info) =
        make_channel<ContractInfoEvent>(ex, capacity::contract_info);
    std::tie(c.senders.depth_status, c.receivers.depth_status) =
        make_channel<DepthStatusEvent>(ex, capacity::depth_status);
    std::tie(c.senders.luld, c.receivers.luld) = make_channel<LuldBandEvent>(ex, capacity::luld);
    return c;
}

}  // namespace tessel
