#pragma once
// A strict token reader over libmpack's tokenizer. It never lets libmpack read past the
// payload (libmpack's mpack_read dereferences the buffer even when no byte is left), and it
// hands str/bin/ext bodies out whole, as views into the payload.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mpack_c.hpp"

namespace tessel::detail {

// Trivially constructible on purpose: decoders keep arrays of these per record, and only the
// slots that were filled are ever read.
struct Token {
    mpack_token_type_t type;
    std::uint32_t length;  // item count for arrays and maps, byte count for blobs
    mpack_value_t value;
    const char* data;  // body of str, bin and ext

    bool is_blob() const {
        return type == MPACK_TOKEN_STR || type == MPACK_TOKEN_BIN || type == MPACK_TOKEN_EXT;
    }
    std::string_view bytes() const { return {data, length}; }
    std::uint64_t raw_bits() const {
        return (static_cast<std::uint64_t>(value.hi) << 32) | value.lo;
    }
};

enum class ReadStatus { ok, end, truncated, invalid };

class MpackReader {
  public:
    MpackReader(const char* data, std::size_t size) : pos_(data), left_(size) {
        mpack_tokbuf_init(&tb_);
    }

    const char* position() const { return pos_; }
    std::size_t remaining() const { return left_; }

    ReadStatus next(Token& out) {
        if (left_ == 0) return ReadStatus::end;
        mpack_token_t tok;
        const int st = mpack_read(&tb_, &pos_, &left_, &tok);
        if (st == MPACK_EOF) return ReadStatus::truncated;
        if (st != MPACK_OK) return ReadStatus::invalid;
        out.type = tok.type;
        out.length = tok.length;
        out.data = nullptr;
        out.value = {0, 0};
        if (tok.type == MPACK_TOKEN_STR || tok.type == MPACK_TOKEN_BIN ||
            tok.type == MPACK_TOKEN_EXT) {
            if (tok.length > left_) return ReadStatus::truncated;
            out.data = pos_;
            pos_ += tok.length;
            left_ -= tok.length;
            mpack_tokbuf_init(&tb_);  // the body was consumed here, not through libmpack
        } else if (tok.type == MPACK_TOKEN_UINT || tok.type == MPACK_TOKEN_SINT ||
                   tok.type == MPACK_TOKEN_FLOAT || tok.type == MPACK_TOKEN_BOOLEAN) {
            out.value = tok.data.value;
        }
        return ReadStatus::ok;
    }

    // Skips one complete value whose first token has already been read.
    ReadStatus skip_rest(const Token& first) {
        std::uint64_t pending = children(first);
        Token t;
        while (pending > 0) {
            const ReadStatus st = next(t);
            if (st == ReadStatus::end) return ReadStatus::truncated;
            if (st != ReadStatus::ok) return st;
            --pending;
            pending += children(t);
        }
        return ReadStatus::ok;
    }

  private:
    static std::uint64_t children(const Token& t) {
        if (t.type == MPACK_TOKEN_ARRAY) return t.length;
        if (t.type == MPACK_TOKEN_MAP) return 2ULL * t.length;
        return 0;
    }

    const char* pos_;
    std::size_t left_;
    mpack_tokbuf_t tb_;
};

}  // namespace tessel::detail
