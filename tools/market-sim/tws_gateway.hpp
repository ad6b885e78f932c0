#pragma once
// A TWS / IB Gateway stand-in on loopback: it speaks the gateway's side of the TWS API
// (handshake, startApi, managedAccounts, nextValidId, farm notices), answers the four requests
// the viewer makes with canned data or from a live synthetic market, and its clock questions,
// records everything it receives, and can be told to misbehave the ways real gateways do. The
// simulator serves it on plain TCP and behind its tunnel endpoint (whose "ibkr" streams are
// joined to the same TCP listener); the tests drive it directly.
//
// Thread rules: everything runs on the executor it was made with, which must be a single
// thread (the simulator's io_context, or a test's); the accessors are called on that thread or
// while it is not running.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "feed.hpp"
#include "tessel/broker/tws/codec.hpp"

namespace market_sim {

struct TwsGatewayOptions {
    // The port on 127.0.0.1 (0: one the system picks). The listener reuses the address, so a
    // gateway started again on the same port can listen at once.
    std::uint16_t port = 0;
    // Client ids taken by other clients: answered with error 326, then the connection closes.
    std::set<std::int32_t> busy_ids;
    // The first N distinct client ids asked for are taken by other clients for the gateway's
    // whole life, as if N other programs had connected first with them.
    std::int32_t busy_first = 0;
    // An id held by an open connection is refused to another one; it is free again once that
    // connection has ended (a real gateway's rule).
    bool exclusive_ids = false;
    // Busy ids get no 326 message, only the close (what some gateways do).
    bool busy_close_only = false;
    // Close every connection right after answering the hello.
    bool close_after_handshake = false;
    // Accept connections and never answer (a gateway with the API switched off, or stuck).
    bool silent = false;
    // Close every connection right after accepting it (the client is not a trusted IP, or the
    // API is not enabled for it).
    bool refuse = false;
    // Send nextValidId before managedAccounts (TWS promises no order).
    bool next_id_first = false;
    // Request message ids (10 depth, 97 tick-by-tick, 1 market data, 9 contract details) that
    // are refused with error 354 ("not subscribed"), which ends the request.
    std::set<std::int32_t> refused_requests;
    // Symbols with no security definition: every request for one gets error 200.
    std::set<std::string> unknown_symbols{"ZZZZ"};
    // Answer the streaming requests (depth, trades, market data) with built-in data; off, a
    // test pushes what it needs. Contract details are always answered.
    bool canned_answers = true;
    // Answer the streaming requests and contract details from a live synthetic market of the
    // symbol asked for instead (canned_answers then has no effect).
    std::optional<FeedOptions> market;
    // The version the handshake answer offers.
    std::string server_version = "187";
    // Leave current-time requests unanswered (a gateway too busy to answer, or a lost reply).
    bool mute_current_time = false;
};

class TwsGateway {
  public:
    explicit TwsGateway(boost::asio::any_io_executor ex, TwsGatewayOptions options = {});
    ~TwsGateway();
    TwsGateway(const TwsGateway&) = delete;
    TwsGateway& operator=(const TwsGateway&) = delete;

    std::uint16_t port() const;
    // The hello text of the last connection ("v100..187").
    std::string hello() const;
    // Client ids in the order connections asked for them.
    std::vector<std::int32_t> client_ids() const;
    // Every frame received after the hello, over all connections, in order.
    std::vector<tessel::tws::Fields> received() const;
    // The request id of the last request with this message id, if one came.
    std::optional<std::int32_t> request_id(std::int32_t msg_id) const;
    int connections_open() const;
    int connections_closed() const;
    // Sends a frame to every connection past its handshake.
    void push(const tessel::tws::Fields& fields);
    // Closes every connection from the gateway's side.
    void drop_connections();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The canned depth script of one request: inserts with and without market maker, an update and
// deletes, as (message) field lists.
std::vector<tessel::tws::Fields> canned_depth(std::int32_t req_id);

}  // namespace market_sim
