/*
 * Appends MessagePack tokens to one string through chainable calls, each of which encodes a single
 * token; the finished bytes are then moved out. Nothing checks the nesting, so the caller must
 * follow a container header with exactly the values it announces.
 */
#pragma once
// Writes MessagePack with libmpack's token writer: the simulator's records and the benchmarks'
// payloads. The viewer itself only reads MessagePack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "mpack_c.hpp"

namespace tessel {

class MpackWriter {
  public:
    // `n` counts pairs: map(2) must be followed by four values, key and value in turn.
    MpackWriter& map(std::uint32_t n) { return put(mpack_pack_map(n)); }
    MpackWriter& array(std::uint32_t n) { return put(mpack_pack_array(n)); }
    MpackWriter& u(std::uint64_t v) { return put(mpack_pack_uint(v)); }
    MpackWriter& i(std::int64_t v) { return put(mpack_pack_sint(v)); }
    MpackWriter& f(double v) { return put(mpack_pack_float_fast(v)); }
    MpackWriter& s(std::string_view text) {
        put(mpack_pack_str(static_cast<std::uint32_t>(text.size())));
        out_.append(text);
        return *this;
    }
    std::string take() { return std::move(out_); }

  private:
    MpackWriter& put(mpack_token_t tok) {
        // Room for any token: the longest is a type byte plus eight bytes of value.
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

}  // namespace tessel
