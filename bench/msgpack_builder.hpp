#pragma once
// Builds MessagePack payloads for the benchmarks with libmpack's own writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "mpack_c.hpp"

namespace tessel::bench {

class MsgpackBuilder {
  public:
    MsgpackBuilder& map(std::uint32_t n) { return put(mpack_pack_map(n)); }
    MsgpackBuilder& array(std::uint32_t n) { return put(mpack_pack_array(n)); }
    MsgpackBuilder& u(std::uint64_t v) { return put(mpack_pack_uint(v)); }
    MsgpackBuilder& i(std::int64_t v) { return put(mpack_pack_sint(v)); }
    MsgpackBuilder& f(double v) { return put(mpack_pack_float_fast(v)); }
    MsgpackBuilder& s(std::string_view text) {
        put(mpack_pack_str(static_cast<std::uint32_t>(text.size())));
        out_.append(text);
        return *this;
    }
    std::string take() { return std::move(out_); }

  private:
    MsgpackBuilder& put(mpack_token_t tok) {
        char buf[16];
        char* p = buf;
        std::size_t left = sizeof buf;
        mpack_tokbuf_t tb;
        mpack_tokbuf_init(&tb);
        mpack_write(&tb, &p, &left, &tok);
        out_.append(buf, static_cast<std::size_t>(p - buf));
        return *this;
    }
    std::string out_;
};

inline std::string depth_payload(std::uint64_t seq, std::int32_t position, double price,
                                 std::int64_t size, std::string_view side = "bid") {
    MsgpackBuilder b;
    b.map(9).s("seq").u(seq).s("type").s("depth").s("symbol").s("AAPL");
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
            b.s("price").f(side == "bids" ? 187.20 - 0.01 * k : 187.21 + 0.01 * k);
            b.s("size").u(100 + static_cast<std::uint64_t>(k)).s("exchange").s("EDGX");
        }
    }
    return b.take();
}

}  // namespace tessel::bench
