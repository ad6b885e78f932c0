#pragma once
// One symbol's synthetic market told the way a TWS gateway tells it: the relay feed's records
// become the gateway's messages for the requests that are open. Depth goes out with the
// gateway's list semantics (an insert or a delete moves every later row of its side) and only
// for the rows each request asked for.
//
// Not thread-safe: one TwsMarket belongs to one gateway connection.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "feed.hpp"
#include "tessel/broker/tws/codec.hpp"

namespace market_sim {

// The contract id and the ISIN the gateway gives a symbol: the same on every run, and different
// for different symbols (short of a hash collision). The ISIN is a well-formed US one, its
// CUSIP and its own check digits included.
std::int64_t contract_id(std::string_view symbol);
std::string isin(std::string_view symbol);

// One contractDetails (10) message for a US stock, as the gateway sends it at version 187, with
// the symbol's contract id and ISIN.
tessel::tws::Fields contract_data(std::int32_t req_id, const std::string& symbol,
                                  const std::string& long_name, const std::string& industry,
                                  const std::string& category);

class TwsMarket {
  public:
    using Frames = std::vector<tessel::tws::Fields>;

    TwsMarket(std::string symbol, FeedOptions options);

    // contractDetails (10) followed by contractDetailsEnd (52).
    Frames contract_details(std::int32_t req_id) const;
    // Each opening answer carries what the request sees at once: the visible rows as inserts,
    // or the market data preamble and the day's volume so far.
    Frames open_depth(std::int32_t req_id, std::int32_t rows);
    Frames open_trades(std::int32_t req_id);
    Frames open_volume(std::int32_t req_id);
    // Ends the request with this id, whatever its kind; unknown ids are ignored.
    void cancel(std::int32_t req_id);

    // True while a depth, trade or volume request is open.
    bool streaming() const;
    // Moves the market on by one relay record and returns what the open requests get from it.
    Frames next();

    const FeedOptions& options() const { return feed_.options(); }

  private:
    struct Row {
        std::string exchange;
        double price = 0.0;
        std::int64_t size = 0;
    };
    // A side as the relay numbers it: fixed slots, each used or free.
    using Slots = std::map<std::int32_t, Row>;

    void apply(const std::string& record, Frames& out);
    void depth_change(bool bid, std::int32_t slot, int operation, Row row, Frames& out);
    static std::int32_t index_of(const Slots& side, std::int32_t slot);
    tessel::tws::Fields depth_frame(std::int32_t req_id, std::int32_t position, int operation,
                                    bool bid, const Row& row) const;
    void volume_frames(std::int32_t req_id, Frames& out) const;

    Feed feed_;
    Slots bids_;
    Slots asks_;
    std::string long_name_;
    std::string industry_;
    std::string category_;
    double total_volume_ = 0.0;
    double vwap_ = 0.0;
    double last_price_ = 0.0;
    std::int64_t last_size_ = 0;
    bool traded_ = false;

    std::map<std::int32_t, std::int32_t> depth_;  // request id -> rows asked for
    std::vector<std::int32_t> trades_;
    std::vector<std::int32_t> volume_;
};

}  // namespace market_sim
