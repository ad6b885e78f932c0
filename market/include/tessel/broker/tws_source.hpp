#pragma once
// The direct broker source: one long-running task that keeps a connection to a TWS / IB Gateway
// for one symbol, subscribes on every connection and hands the events to channels that outlive
// every connection, connecting again after every failed or lost one.
//
// Link reports go to the FeedHealth: connecting(n) at every attempt (n counts up over the
// source's life), live at the first record, retrying(n + 1, why, refused) after a failed attempt
// or a lost connection, stopped(why) only when trying again cannot help (the gateway knows no
// such symbol); a stop by the shutdown signal reports nothing. Every attempt after the first
// begins with a Clear on the depth channel, sent once every task of the connection before it
// has ended, so no row of an earlier connection follows it.
//
// Thread rules: run it on one strand (Task::spawn gives one). Every task of a connection is a
// child of the source's coroutine on that strand, and ends before the source goes on to the
// next attempt or returns; the channels and the FeedHealth may be read from any thread.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessel/broker/ibkr_client.hpp"
#include "tessel/core/args.hpp"
#include "tessel/core/feed_health.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel {

struct TwsSourceOptions {
    // The pause after every failed attempt and every lost connection.
    std::chrono::milliseconds reconnect_delay{3'000};
    TwsSessionOptions session{};  // handshake limit, round-trip interval
};

// Runs until `shutdown` is raised (or every receiver is gone). Connects to tws_address(args)
// with the client-id fallback (connect_tws), subscribes `symbol` (depth with args.ibkr_rows
// rows, trades, RT volume, company lookup) and hands every event to `senders`; sends nothing on
// senders.luld (dropped at once). When a connect fails or the connection ends, it tries again
// every reconnect_delay until stopped, subscribing anew each time.
//
// The gateway's errors for the depth request go to senders.depth_status as "IBKR error <code>:
// <text>" while trades and volume go on. The gateway's "connectivity lost" notice (1100) ends
// the connection like a close. "No security definition" (200) for the symbol stops the source:
// stopped("unknown symbol XYZ: No security definition has been found for the request").
boost::asio::awaitable<void> run_tws_source(Args args, std::string symbol, ShutdownWatch shutdown,
                                            MarketEventSenders senders,
                                            std::shared_ptr<FeedHealth> health,
                                            TwsSourceOptions options = {});

}  // namespace tessel
