// Feeds arbitrary bytes, as what a TWS connection delivers after our hello, through the frame
// and field decoding and on through everything a decoded message reaches: the request routing,
// the message decoders, and the depth ladder with the order book it keeps.
//
// The first input byte picks how the rest arrives: in one piece or in pieces of random sizes,
// so that frames split anywhere. The pieces are taken the way the client reads: the 4-byte
// length, then exactly that many payload bytes, and a broken frame ends the connection.
//
// Checked beyond "no crash, no sanitizer report": the reader never takes more than it was given
// nor a byte past the end of a piece; every accepted length lies within 1..kMaxFrame and
// matches the header; the fields are exactly the NUL-terminated pieces of the payload and
// encode back to the same frame; unescaping never grows a text; and after every depth message
// the order book holds exactly the rows of the ladder.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_buffer.hpp"
#include "tessel/broker/ibkr.hpp"
#include "tessel/broker/tws/client.hpp"
#include "tessel/broker/tws/codec.hpp"
#include "tessel/core/book.hpp"

namespace {

namespace tws = tessel::tws;

void check(bool ok) {
    if (!ok) std::abort();
}

// Piece sizes drawn from the plan byte: its low bits give the largest piece, the rest seeds
// the draw. Plan 0 delivers everything at once.
class Pieces {
  public:
    explicit Pieces(std::uint8_t plan) : state_(0x9E3779B9u ^ (plan >> 3) * 0x85EBCA6Bu) {
        static constexpr std::size_t kLargest[8] = {0, 1, 2, 3, 5, 8, 64, 4096};
        largest_ = kLargest[plan & 7];
    }
    std::size_t next(std::size_t remaining) {
        if (largest_ == 0) return remaining;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return std::min<std::size_t>(remaining, 1 + state_ % largest_);
    }

  private:
    std::uint32_t state_;
    std::size_t largest_ = 0;
};

bool same_row(const tessel::BookRow& a, const tessel::BookRow& b) {
    const bool price = a.price == b.price || (std::isnan(a.price) && std::isnan(b.price));
    return price && a.size == b.size && a.exchange == b.exchange;
}

// The book keys rows by position and drops rows of size 0; otherwise it must hold the list.
void check_book_matches(const tessel::DepthLadder& ladder, const tessel::OrderBook& book) {
    for (auto side : {tessel::Side::Bid, tessel::Side::Ask}) {
        const auto& list = ladder.rows(side);
        const auto& rows = side == tessel::Side::Bid ? book.bids() : book.asks();
        std::size_t held = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto it = rows.find(static_cast<std::int32_t>(i));
            if (list[i].size == 0) {
                check(it == rows.end());
                continue;
            }
            check(it != rows.end() && same_row(it->second, list[i]));
            ++held;
        }
        check(rows.size() == held);
        (void)book.aggregate(side, 10);
    }
    (void)book.best_bid();
    (void)book.best_ask();
}

class Session {
  public:
    void frame(const tws::Fields& f) {
        const auto id = tws::message_id(f);
        (void)tws::request_id_of(f);

        // The handshake: the first frame of exactly two fields carries the version.
        if (!version_ && f.size() == 2) version_ = tws::parse_int(f[0]);

        // Every decoder answers every field list with a value or an error, whatever the id.
        const auto error = tws::decode_error(f);
        const auto depth = tws::decode_depth(f);
        const auto trade = tws::decode_trade(f);
        const auto size = tws::decode_tick_size(f);
        const auto text = tws::decode_tick_string(f);
        const auto contract = tws::decode_contract_data(f);

        // On from there as the subscriptions take them.
        if (id == tws::msg_in::kErrMsg && error) {
            (void)tws::error_ends_request(error->code);
            (void)tws::ItemError{error->code, error->message}.text();
            if (error->code == 317 && error->id >= 0) apply(ladder_.reset());
        }
        if ((id == tws::msg_in::kMarketDepth || id == tws::msg_in::kMarketDepthL2) && depth) {
            apply(ladder_.apply(tessel::depth_event_from_row(*depth)));
        }
        if (id == tws::msg_in::kTickByTick && trade) (void)tessel::trade_event_from_tick(*trade);
        if (id == tws::msg_in::kTickSize && size)
            (void)tessel::volume_from_size_tick(size->tick_type, size->size);
        if (id == tws::msg_in::kTickString && text)
            (void)tessel::volume_from_rt_volume(text->tick_type, text->value);
        (void)contract;
    }

  private:
    void apply(const std::vector<tessel::DepthEvent>& events) {
        for (const auto& e : events) book_.apply(e);
        check_book_matches(ladder_, book_);
    }

    std::optional<std::int64_t> version_;
    tessel::DepthLadder ladder_;
    tessel::OrderBook book_;
};

// The field values, read straight from a guarded view of the payload.
void parse_values(std::string_view payload, tessel::fuzz::GuardedBuffer& guarded) {
    std::size_t start = 0;
    while (start < payload.size()) {
        const auto nul = payload.find('\0', start);
        const auto value = guarded.place_text(payload.substr(start, nul - start));
        (void)tws::parse_int(value);
        (void)tws::parse_double(value);
        (void)tws::parse_decimal(value);
        const auto plain = tws::unescape(value);
        check(plain.size() <= value.size());
        if (value.find('\\') == std::string_view::npos) check(plain == value);
        (void)tessel::volume_from_rt_volume(48, value);
        start = nul + 1;
    }
}

// The client's reader: the header, then exactly the payload it announces.
class Reader {
  public:
    explicit Reader(tessel::fuzz::GuardedBuffer& guarded) : guarded_(guarded) {}

    bool broken() const { return broken_; }
    std::size_t frames() const { return frames_; }

    // Takes bytes from the front of `piece`, at most up to the end of the current frame;
    // returns how many.
    std::size_t take(std::string_view piece, Session& session) {
        if (!length_) {
            const std::size_t n = std::min(piece.size(), 4 - have_);
            header_.append(piece.substr(0, n));
            have_ += n;
            if (have_ == 4) {
                const auto at = guarded_.place_text(header_);
                const auto len =
                    tws::frame_length(reinterpret_cast<const unsigned char*>(at.data()));
                const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
                const std::size_t announced = (std::size_t{h[0]} << 24) |
                                              (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) |
                                              std::size_t{h[3]};
                if (!len) {
                    check(announced == 0 || announced > tws::kMaxFrame);
                    broken_ = true;
                } else {
                    check(*len == announced && *len >= 1 && *len <= tws::kMaxFrame);
                    length_ = *len;
                }
            }
            return n;
        }
        const std::size_t n = std::min(piece.size(), *length_ - payload_.size());
        payload_.append(piece.substr(0, n));
        if (payload_.size() == *length_) finish(session);
        return n;
    }

  private:
    void finish(Session& session) {
        const auto view = guarded_.place_text(payload_);
        auto fields = tws::split_fields(view);
        if (!fields) {
            check(payload_.back() != '\0');
            broken_ = true;
            return;
        }
        check(static_cast<std::size_t>(std::count(payload_.begin(), payload_.end(), '\0')) ==
              fields->size());
        std::string joined;
        for (const auto& f : *fields) {
            joined += f;
            joined.push_back('\0');
        }
        check(joined == payload_);
        check(tws::encode_frame(*fields) == header_ + payload_);

        parse_values(payload_, guarded_);
        session.frame(*fields);
        ++frames_;
        header_.clear();
        have_ = 0;
        length_.reset();
        payload_.clear();
    }

    tessel::fuzz::GuardedBuffer& guarded_;
    std::string header_;
    std::size_t have_ = 0;
    std::optional<std::size_t> length_;
    std::string payload_;
    bool broken_ = false;
    std::size_t frames_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::fuzz::GuardedBuffer guarded(1 << 20);
    static tessel::fuzz::GuardedBuffer piece_buffer(1 << 20);
    if (size == 0 || size > guarded.capacity()) return 0;
    Pieces pieces(data[0]);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    Session session;
    Reader reader(guarded);
    std::size_t offset = 0;
    while (offset < stream.size() && !reader.broken()) {
        const auto piece =
            piece_buffer.place_text(stream.substr(offset, pieces.next(stream.size() - offset)));
        std::size_t used = 0;
        while (used < piece.size() && !reader.broken()) {
            const auto n = reader.take(piece.substr(used), session);
            check(n > 0 && n <= piece.size() - used);
            used += n;
        }
        check(used <= piece.size());
        offset += used;
    }
    check(offset <= stream.size());
    if (!reader.broken()) check(offset == stream.size());
    return 0;
}
