/*
 * Builds relay records as MessagePack strings, so the benchmarks can feed the decoder without a
 * relay. Each function fills a fresh builder with chained keys and values and returns the bytes
 * with take(). MessagePack puts the entry count ahead of the contents, so the number given to
 * map() must change whenever a field is added or removed.
 */
#pragma once
// MessagePack payloads for the benchmarks.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/mpack_writer.hpp"

namespace tessel::bench {

using MsgpackBuilder = tessel::MpackWriter;

inline std::string depth_payload(std::uint64_t seq, std::int32_t position, double price,
                                 std::int64_t size, std::string_view side = "bid") {
    MsgpackBuilder b;
    b.map(9).s("seq").u(seq).s("type").s("depth").s("symbol").s("AAPL");
    // A negative position would wrap to a huge unsigned value here.
    b.s("position").u(static_cast<std::uint64_t>(position)).s("operation").u(1);
    b.s("side").s(side).s("price").f(price).s("size").u(static_cast<std::uint64_t>(size));
    b.s("exchange").s("NSDQ");
    return b.take();
}

inline std::string trade_payload() {
    MsgpackBuilder b;
    b.map(7).s("seq").u(123456).s("type").s("trade").s("symbol").s("AAPL");
    b.s("time").s("14:05:09").s("price").f(187.23).s("size").u(300).s("exchange").s("ARCA");
    return b.take();
}

inline std::string snapshot_payload(int entries_per_side) {
    MsgpackBuilder b;
    b.map(5).s("seq").u(1).s("type").s("snapshot").s("symbol").s("AAPL");
    for (std::string_view side : {"bids", "asks"}) {
        b.s(side).array(static_cast<std::uint32_t>(entries_per_side));
        for (int k = 0; k < entries_per_side; ++k) {
            b.map(5).s("position").u(static_cast<std::uint64_t>(k));
            b.s("side").s(side == "bids" ? "bid" : "ask");
            // Bids step down and asks step up, so the sides never cross: k = 2 gives 187.18 and
            // 187.23.
            b.s("price").f(side == "bids" ? 187.20 - 0.01 * k : 187.21 + 0.01 * k);
            b.s("size").u(100 + static_cast<std::uint64_t>(k)).s("exchange").s("EDGX");
        }
    }
    return b.take();
}

}  // namespace tessel::bench
