/*
 * Decodes one MessagePack map from the relay into an L2Envelope, or returns an Error that says
 * what was wrong. Since the map's keys may come in a different order each time, Record::read first
 * gathers the values of known keys in slots, and build then picks the fields that the record's
 * type lists. Bids and asks are read straight away when the type is already known to be a
 * snapshot, and otherwise in a second reading from their remembered start. Slots and tokens refer
 * to the payload, which must stay in place until decoding ends. The first failure ends the
 * decoding and becomes the result.
 */
#include "tessel/relay/relay_record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "mpack_reader.hpp"
#include "utf8.hpp"

namespace tessel {
namespace {

using detail::MpackReader;
using detail::ReadStatus;
using detail::Token;
using Err = std::optional<Error>;

// Every key that any record kind lists. A record is read in one pass: each known key keeps its
// first value and how often it occurred, because which keys are listed (and so which
// duplicates are errors) is only known once "type" has been seen.
enum class Key : std::uint8_t {
    seq,
    type,
    symbol,
    position,
    operation,
    side,
    price,
    size,
    exchange,
    time,
    total_volume,
    vwap,
    long_name,
    industry,
    category,
    bids,
    asks,
    message,
    limit_up,
    limit_down,
    indicator,
    // Must stay last: its value is the number of keys and sizes both the name table and the slots.
    count_
};
constexpr std::size_t key_count = static_cast<std::size_t>(Key::count_);

// Must keep the order of Key, because name_of uses the enum value as the index. A name left out
// would shift the later ones and leave an empty string at the end.
constexpr std::array<std::string_view, key_count> key_names = {
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "industry",
    "category", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator"};

std::string_view name_of(Key k) {
    return key_names[static_cast<std::size_t>(k)];
}

// Keys are looked up once per field of every record; a scan over 21 names shows in the cost.
int lookup_key(std::string_view n) {
    // The length picks the candidates, and for four-letter names the first letter narrows them
    // further. For example, "size" goes to length 4 and letter 's', fails against "side" and then
    // matches. A new key needs its branch here as well as its enum value and name, or it is
    // skipped as unknown.
    auto is = [&](Key k) { return n == name_of(k); };
    auto hit = [](Key k) { return static_cast<int>(k); };
    switch (n.size()) {
        case 3:
            return is(Key::seq) ? hit(Key::seq) : -1;
        case 4:
            switch (n[0]) {
                case 't':
                    if (is(Key::type)) return hit(Key::type);
                    return is(Key::time) ? hit(Key::time) : -1;
                case 's':
                    if (is(Key::side)) return hit(Key::side);
                    return is(Key::size) ? hit(Key::size) : -1;
                case 'v':
                    return is(Key::vwap) ? hit(Key::vwap) : -1;
                case 'b':
                    return is(Key::bids) ? hit(Key::bids) : -1;
                case 'a':
                    return is(Key::asks) ? hit(Key::asks) : -1;
                default:
                    return -1;
            }
        case 5:
            return is(Key::price) ? hit(Key::price) : -1;
        case 6:
            return is(Key::symbol) ? hit(Key::symbol) : -1;
        case 7:
            return is(Key::message) ? hit(Key::message) : -1;
        case 8:
            if (is(Key::position)) return hit(Key::position);
            if (is(Key::exchange)) return hit(Key::exchange);
            if (is(Key::industry)) return hit(Key::industry);
            if (is(Key::category)) return hit(Key::category);
            return is(Key::limit_up) ? hit(Key::limit_up) : -1;
        case 9:
            if (is(Key::operation)) return hit(Key::operation);
            if (is(Key::long_name)) return hit(Key::long_name);
            return is(Key::indicator) ? hit(Key::indicator) : -1;
        case 10:
            return is(Key::limit_down) ? hit(Key::limit_down) : -1;
        case 12:
            return is(Key::total_volume) ? hit(Key::total_volume) : -1;
        default:
            return -1;
    }
}

// The keys of a snapshot entry map, in the order of the array form.
constexpr std::array entry_keys{Key::position, Key::side, Key::price, Key::size, Key::exchange};

// Returns the key's index in entry_keys, which is also its slot in read_entry: "price" gives 2,
// the third element of the array form. The numbers here must change together with that array.
int lookup_entry_key(std::string_view n) {
    switch (n.size()) {
        case 4:
            if (n == "side") return 1;
            return n == "size" ? 3 : -1;
        case 5:
            return n == "price" ? 2 : -1;
        case 8:
            if (n == "position") return 0;
            return n == "exchange" ? 4 : -1;
        default:
            return -1;
    }
}

const char* type_name(const Token& t) {
    switch (t.type) {
        case MPACK_TOKEN_NIL:
            return "nil";
        case MPACK_TOKEN_BOOLEAN:
            return "boolean";
        case MPACK_TOKEN_UINT:
            return "unsigned integer";
        case MPACK_TOKEN_SINT:
            return "negative integer";
        case MPACK_TOKEN_FLOAT:
            return "float";
        case MPACK_TOKEN_ARRAY:
            return "array";
        case MPACK_TOKEN_MAP:
            return "map";
        case MPACK_TOKEN_BIN:
            return "bin";
        case MPACK_TOKEN_STR:
            return "string";
        case MPACK_TOKEN_EXT:
            return "ext";
        default:
            return "unknown";
    }
}

// To be called with a failed status only, since whatever is not `invalid` is reported as data that
// ended too soon.
Error status_error(ReadStatus st) {
    if (st == ReadStatus::invalid) return Error{"invalid MessagePack marker byte"};
    return Error{"unexpected end of MessagePack data"};
}

Error wrong_type(Key k, const Token& t, std::string_view expected) {
    return Error{
        fmt::format("invalid type for `{}`: {}, expected {}", name_of(k), type_name(t), expected)};
}

Error out_of_range(Key k, std::string_view type) {
    return Error{
        fmt::format("invalid value for `{}`: integer out of range for {}", name_of(k), type)};
}

// Text may arrive as str or bin. Both are accepted for keys, for the type and for string fields.
bool is_text(const Token& t) {
    return t.type == MPACK_TOKEN_STR || t.type == MPACK_TOKEN_BIN;
}

// Signed value of a negative integer token of 1, 2, 4 or 8 bytes.
std::int64_t negative_value(const Token& t) {
    // Sign extension: the bits above the token's width are set to one. A one-byte token holding
    // 0xFE has width 8, so OR with 0xFFFFFFFFFFFFFF00 gives 0xFFFFFFFFFFFFFFFE, which is -2.
    const std::uint64_t bits = t.raw_bits();
    const unsigned width = t.length * 8;
    // Eight-byte values already fill the result, and shifting a 64-bit value by 64 would be
    // undefined behaviour.
    if (width >= 64) return static_cast<std::int64_t>(bits);
    return static_cast<std::int64_t>(bits | (~std::uint64_t{0} << width));
}

// The field conversions. Floats are never accepted for integer fields; integers are accepted
// for float fields.
Err get(Key k, const Token& t, std::uint64_t& out) {
    if (t.type != MPACK_TOKEN_UINT) return wrong_type(k, t, "u64");
    out = t.raw_bits();
    return std::nullopt;
}

Err get(Key k, const Token& t, std::int64_t& out) {
    if (t.type == MPACK_TOKEN_UINT) {
        // An unsigned token can exceed the signed range: 9223372036854775807 is the largest value
        // accepted, and one more is an error instead of turning negative.
        const std::uint64_t v = t.raw_bits();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return out_of_range(k, "i64");
        }
        out = static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (t.type == MPACK_TOKEN_SINT) {
        out = negative_value(t);
        return std::nullopt;
    }
    return wrong_type(k, t, "i64");
}

Err get(Key k, const Token& t, std::int32_t& out) {
    // The type is checked first so that the 64-bit conversion below can fail for its range alone.
    // Its error, which would speak of i64, is then replaced by one that names i32.
    if (t.type != MPACK_TOKEN_UINT && t.type != MPACK_TOKEN_SINT) return wrong_type(k, t, "i32");
    std::int64_t wide = 0;
    if (get(k, t, wide) || wide > std::numeric_limits<std::int32_t>::max() ||
        wide < std::numeric_limits<std::int32_t>::min()) {
        return out_of_range(k, "i32");
    }
    out = static_cast<std::int32_t>(wide);
    return std::nullopt;
}

Err get(Key k, const Token& t, double& out) {
    switch (t.type) {
        case MPACK_TOKEN_UINT:
            // Integers beyond 2^53 may be rounded here, as a double has 53 bits of precision.
            out = static_cast<double>(t.raw_bits());
            return std::nullopt;
        case MPACK_TOKEN_SINT:
            out = static_cast<double>(negative_value(t));
            return std::nullopt;
        case MPACK_TOKEN_FLOAT:
            // A four-byte float has its bits in the low word and is widened to double, which loses
            // nothing. Copying the bits with memcpy avoids the undefined behaviour of reading them
            // through a pointer of another type.
            if (t.length == 4) {
                float f;
                const std::uint32_t bits = t.value.lo;
                std::memcpy(&f, &bits, sizeof f);
                out = f;
            } else {
                const std::uint64_t bits = t.raw_bits();
                std::memcpy(&out, &bits, sizeof out);
            }
            return std::nullopt;
        default:
            return wrong_type(k, t, "f64");
    }
}

// The bytes are checked before they are copied, so `out` is untouched when the value is refused.
Err get(Key k, const Token& t, std::string& out) {
    if (!is_text(t)) return wrong_type(k, t, "a string");
    if (!detail::valid_utf8(t.bytes())) {
        return Error{fmt::format("invalid value for `{}`: not valid UTF-8", name_of(k))};
    }
    out.assign(t.data, t.length);
    return std::nullopt;
}

Err missing(Key k) {
    return Error{fmt::format("missing field `{}`", name_of(k))};
}
Err duplicate(Key k) {
    return Error{fmt::format("duplicate field `{}`", name_of(k))};
}

// Returns from the calling function with the error if `expr` yields one, so it fits functions that
// return Err. `expr` is evaluated once, and the do/while makes the macro a single statement that
// can follow an unbraced `for` or `if`.
#define TRY(expr)                            \
    do {                                     \
        if (auto err_ = (expr)) return err_; \
    } while (0)

// Declared ahead because read_entries, which Record uses, calls it for each element.
Err read_entry(MpackReader& r, SnapshotEntry& e);

// An array header may claim billions of entries; every entry takes at least one byte, so what
// is left of the payload bounds the allocation.
Err read_entries(MpackReader& r, std::uint32_t count, std::vector<SnapshotEntry>& out) {
    out.clear();
    // With a claim of 4,000,000,000 entries and 100 bytes left, room for 100 is reserved; the loop
    // then fails in read_entry at the latest when the bytes run out.
    out.reserve(std::min<std::size_t>(count, r.remaining()));
    for (std::uint32_t i = 0; i < count; ++i) TRY(read_entry(r, out.emplace_back()));
    return std::nullopt;
}

// The values of one map, by key. Only slots whose count is non-zero hold a token.
template <std::size_t N>
struct Slots {
    // Holds 0 for absent, 1 for present once and 2 for repeated.
    std::array<std::uint8_t, N> count{};
    std::array<Token, N> token;
    std::array<const char*, N> start;

    // Keeps the first value of a key and just counts later ones; an index of -1 is ignored. `at`
    // is where the value begins in the payload, for a caller that wants to read it again.
    void put(int index, const Token& t, const char* at) {
        if (index < 0) return;
        const auto i = static_cast<std::size_t>(index);
        if (count[i] == 0) {
            token[i] = t;
            start[i] = at;
        }
        // Stopping at two keeps the eight-bit count from wrapping: after 256 repeats it would be
        // back at zero and the key would look absent.
        if (count[i] < 2) ++count[i];
    }
};

// Reads the key of a map entry and returns its slot index, or -1 for a key that no record
// lists. Keys are compared as bytes, whether sent as str or bin.
template <class Lookup>
Err read_key(MpackReader& r, Lookup lookup, int& index) {
    Token key;
    ReadStatus st = r.next(key);
    if (st != ReadStatus::ok) return status_error(st);
    if (is_text(key)) {
        index = lookup(key.bytes());
        return std::nullopt;
    }
    // A key that is not text may be an array or a map, so its contents are skipped too. The caller
    // then reads its value and drops it as it does for an unknown key.
    index = -1;
    if ((st = r.skip_rest(key)) != ReadStatus::ok) return status_error(st);
    return std::nullopt;
}

// The fields of one top-level map before its type is applied. read() must have succeeded before
// the other methods are used; check_listed then refuses repeated keys, and required, text_or_empty
// and entries convert the values that build asks for.
class Record {
  public:
    Err read(MpackReader& r, std::uint32_t pairs) {
        Token value;
        for (std::uint32_t i = 0; i < pairs; ++i) {
            int index = -1;
            TRY(read_key(
                r, [](std::string_view n) { return lookup_key(n); }, index));
            // Taken before the token is read, so that it points at the value's header and a later
            // reader can start there.
            const char* at = r.position();
            ReadStatus st = r.next(value);
            if (st != ReadStatus::ok) return status_error(st);
            // Worked out before put() raises the count. A repeated key is therefore never first:
            // its array is skipped and cannot replace the list already read.
            const bool first = index >= 0 && slots_.count[static_cast<std::size_t>(index)] == 0;
            if (first && snapshot_seen_ && value.type == MPACK_TOKEN_ARRAY &&
                (index == static_cast<int>(Key::bids) || index == static_cast<int>(Key::asks))) {
                // Relays send "type" early, so a snapshot's entries are read in this pass.
                auto& list = entries_[index == static_cast<int>(Key::bids) ? 0 : 1];
                TRY(read_entries(r, value.length, list.emplace()));
            } else if (value.type == MPACK_TOKEN_ARRAY || value.type == MPACK_TOKEN_MAP) {
                // The contents of a nested value must be passed over, or the next turn of the loop
                // would take one of its elements for a key.
                if ((st = r.skip_rest(value)) != ReadStatus::ok) return status_error(st);
            }
            // Only the first "type" counts, the same one that token(Key::type) returns later. If
            // it comes after the lists, they have been skipped by then and entries() reads them
            // again.
            if (first && index == static_cast<int>(Key::type) && is_text(value)) {
                snapshot_seen_ = value.bytes() == "snapshot";
            }
            // Also done for a list that has already been read, so that its presence and repeats
            // are counted like those of other keys.
            slots_.put(index, value, at);
        }
        return std::nullopt;
    }

    template <std::size_t M>
    Err check_listed(const std::array<Key, M>& listed) const {
        // Repeats matter just for the keys the record type lists: two "vwap" keys are an error in
        // an rt_volume record but go unnoticed in a depth record.
        for (Key k : listed) {
            if (count(k) > 1) return duplicate(k);
        }
        return std::nullopt;
    }

    // The type of `out` selects the get overload, and with it the token types and range that are
    // accepted.
    template <class T>
    Err required(Key k, T& out) const {
        if (count(k) == 0) return missing(k);
        return get(k, token(k), out);
    }

    Err text_or_empty(Key k, std::string& out) const {
        // An absent key leaves `out` as it was, which for a record just created is its initial
        // value. A key that is present must hold text, so nil is refused here.
        if (count(k) == 0) return std::nullopt;
        return get(k, token(k), out);
    }

    // Gives the list for bids or asks. `end` must be the end of the same payload that read() went
    // through, because the second reader's size is computed from it.
    Err entries(Key k, std::vector<SnapshotEntry>& out, const char* end) {
        if (count(k) == 0) return missing(k);
        // Slot 0 holds the bids and slot 1 the asks, as in read(). The list is moved out, so this
        // is meant to be called once per key.
        auto& done = entries_[k == Key::bids ? 0 : 1];
        if (done) {
            out = std::move(*done);
            return std::nullopt;
        }
        const Token& t = token(k);
        if (t.type != MPACK_TOKEN_ARRAY) return wrong_type(k, t, "a sequence");
        const char* at = slots_.start[static_cast<std::size_t>(k)];
        // The list came before the type was known, or the type was sent later, so the array is
        // read again from its header, this time into entries.
        MpackReader r(at, static_cast<std::size_t>(end - at));
        Token header{};
        (void)r.next(header);  // the first pass has read this array whole already
        return read_entries(r, header.length, out);
    }

    // For token() the count must be checked first: the slot of an absent key holds no value that
    // was read.
    std::uint8_t count(Key k) const { return slots_.count[static_cast<std::size_t>(k)]; }
    const Token& token(Key k) const { return slots_.token[static_cast<std::size_t>(k)]; }

  private:
    Slots<key_count> slots_;
    std::array<std::optional<std::vector<SnapshotEntry>>, 2> entries_;
    bool snapshot_seen_ = false;
};

// Reads one price level in either of two forms: an array with its fields in entry_keys order, or a
// map with the same names as keys. The exchange may be left out of both, and `e` then keeps the
// exchange it had. On an error `e` may be partly filled.
Err read_entry(MpackReader& r, SnapshotEntry& e) {
    Token t;
    ReadStatus st = r.next(t);
    if (st != ReadStatus::ok) return status_error(st);
    if (t.type == MPACK_TOKEN_ARRAY) {
        // Four elements are position, side, price and size; a fifth is the exchange.
        if (t.length < 4 || t.length > 5) {
            return Error{fmt::format(
                "invalid length {}, expected struct SnapshotEntry with 5 elements", t.length)};
        }
        Token item;
        for (std::uint32_t i = 0; i < t.length; ++i) {
            if ((st = r.next(item)) != ReadStatus::ok) return status_error(st);
            // Moves past a nested value before its token is converted; get then refuses an array
            // or map by its type.
            if ((st = r.skip_rest(item)) != ReadStatus::ok) return status_error(st);
            const Key k = entry_keys[i];
            switch (i) {
                case 0:
                    TRY(get(k, item, e.position));
                    break;
                case 1:
                    TRY(get(k, item, e.side));
                    break;
                case 2:
                    TRY(get(k, item, e.price));
                    break;
                case 3:
                    TRY(get(k, item, e.size));
                    break;
                default:
                    TRY(get(k, item, e.exchange));
                    break;
            }
        }
        return std::nullopt;
    }
    if (t.type != MPACK_TOKEN_MAP) {
        return Error{fmt::format("invalid type: {}, expected struct SnapshotEntry", type_name(t))};
    }
    Slots<entry_keys.size()> slots;
    Token value;
    for (std::uint32_t i = 0; i < t.length; ++i) {
        int index = -1;
        TRY(read_key(
            r, [](std::string_view n) { return lookup_entry_key(n); }, index));
        if ((st = r.next(value)) != ReadStatus::ok) return status_error(st);
        if ((st = r.skip_rest(value)) != ReadStatus::ok) return status_error(st);
        // No start is kept, since none of an entry's fields is read a second time.
        slots.put(index, value, nullptr);
    }
    // Repeated and missing keys are looked for before any conversion, so they are reported ahead
    // of a wrong type. Unknown keys have left no trace in the slots.
    for (std::size_t i = 0; i < entry_keys.size(); ++i) {
        if (slots.count[i] > 1) return duplicate(entry_keys[i]);
        if (slots.count[i] == 0 && entry_keys[i] != Key::exchange) return missing(entry_keys[i]);
    }
    TRY(get(Key::position, slots.token[0], e.position));
    TRY(get(Key::side, slots.token[1], e.side));
    TRY(get(Key::price, slots.token[2], e.price));
    TRY(get(Key::size, slots.token[3], e.size));
    if (slots.count[4] != 0) TRY(get(Key::exchange, slots.token[4], e.exchange));
    return std::nullopt;
}

// Fills `out` with the record that `type` names. Each branch first refuses repeated keys, then
// creates the record in the variant and converts its fields in a fixed order, so the first bad
// field decides the error. On failure `out` can be left holding a partly filled record.
Err build(std::string_view type, Record& rec, const char* end, RelayRecord& out) {
    if (type == "depth") {
        TRY(rec.check_listed(std::array{Key::symbol, Key::position, Key::operation, Key::side,
                                        Key::price, Key::size, Key::exchange}));
        auto& d = out.emplace<DepthRecord>();
        TRY(rec.required(Key::symbol, d.symbol));
        TRY(rec.required(Key::position, d.position));
        TRY(rec.required(Key::operation, d.operation));
        TRY(rec.required(Key::side, d.side));
        TRY(rec.required(Key::price, d.price));
        TRY(rec.required(Key::size, d.size));
        // The exchange is optional here and in a trade, but if sent it must be text.
        return rec.text_or_empty(Key::exchange, d.exchange);
    }
    if (type == "trade") {
        TRY(rec.check_listed(
            std::array{Key::symbol, Key::time, Key::price, Key::size, Key::exchange}));
        auto& t = out.emplace<TradeRecord>();
        TRY(rec.required(Key::symbol, t.symbol));
        TRY(rec.required(Key::time, t.time));
        TRY(rec.required(Key::price, t.price));
        TRY(rec.required(Key::size, t.size));
        return rec.text_or_empty(Key::exchange, t.exchange);
    }
    if (type == "rt_volume") {
        TRY(rec.check_listed(std::array{Key::symbol, Key::total_volume, Key::vwap}));
        auto& v = out.emplace<RtVolumeRecord>();
        TRY(rec.required(Key::symbol, v.symbol));
        TRY(rec.required(Key::total_volume, v.total_volume));
        return rec.required(Key::vwap, v.vwap);
    }
    if (type == "contract_info") {
        TRY(rec.check_listed(
            std::array{Key::symbol, Key::long_name, Key::industry, Key::category}));
        auto& c = out.emplace<ContractInfoRecord>();
        TRY(rec.required(Key::symbol, c.symbol));
        TRY(rec.required(Key::long_name, c.long_name));
        TRY(rec.required(Key::industry, c.industry));
        return rec.required(Key::category, c.category);
    }
    if (type == "snapshot") {
        // The lists are fetched after the symbol and may each be empty, but neither key may be
        // absent.
        TRY(rec.check_listed(std::array{Key::symbol, Key::bids, Key::asks}));
        auto& s = out.emplace<SnapshotRecord>();
        TRY(rec.required(Key::symbol, s.symbol));
        TRY(rec.entries(Key::bids, s.bids, end));
        return rec.entries(Key::asks, s.asks, end);
    }
    if (type == "depth_status") {
        TRY(rec.check_listed(std::array{Key::symbol, Key::message}));
        auto& d = out.emplace<DepthStatusRecord>();
        TRY(rec.required(Key::symbol, d.symbol));
        return rec.required(Key::message, d.message);
    }
    if (type == "luld") {
        TRY(rec.check_listed(
            std::array{Key::symbol, Key::limit_up, Key::limit_down, Key::indicator}));
        auto& l = out.emplace<LuldRecord>();
        TRY(rec.required(Key::symbol, l.symbol));
        TRY(rec.required(Key::limit_up, l.limit_up));
        TRY(rec.required(Key::limit_down, l.limit_down));
        // An absent indicator and an explicit nil both leave the optional empty. Testing this
        // first matters, because emplace() would make it hold a value.
        if (rec.count(Key::indicator) != 0 && rec.token(Key::indicator).type != MPACK_TOKEN_NIL) {
            TRY(rec.required(Key::indicator, l.indicator.emplace()));
        }
        return std::nullopt;
    }
    // Unlike an unknown key, which is skipped, an unknown type fails the whole record.
    return Error{fmt::format(
        "unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
        "`snapshot`, `depth_status`, `luld`",
        type)};
}

// Runs the steps in the order they depend on: read the whole map, check that nothing follows it,
// check the two keys common to all kinds, then build the record. `env` may be partly filled on
// failure, and decode_relay_record then returns the error in its place.
Err decode_into(std::string_view payload, L2Envelope& env) {
    MpackReader r(payload.data(), payload.size());
    Token top;
    const ReadStatus st = r.next(top);
    if (st != ReadStatus::ok) return status_error(st);
    if (top.type != MPACK_TOKEN_MAP) {
        return Error{fmt::format("invalid type: {}, expected a map", type_name(top))};
    }
    Record rec;
    TRY(rec.read(r, top.length));
    // One payload holds exactly one record, so bytes after the map are an error even if the map
    // itself was read without fault.
    if (r.remaining() != 0) return Error{"trailing bytes after the record"};
    TRY(rec.check_listed(std::array{Key::seq, Key::type}));
    TRY(rec.required(Key::seq, env.seq));
    if (rec.count(Key::type) == 0) return missing(Key::type);
    // The type is used as a view of the payload to choose the record, with no string copied.
    const Token& type = rec.token(Key::type);
    if (!is_text(type)) return wrong_type(Key::type, type, "a string");
    return build(type.bytes(), rec, payload.data() + payload.size(), env.record);
}

}  // namespace

Result<L2Envelope> decode_relay_record(std::string_view payload) {
    L2Envelope env;
    if (auto err = decode_into(payload, env)) return std::move(*err);
    return env;
}

Result<L2Envelope> decode_relay_record(std::span<const std::byte> payload) {
    // Viewing bytes as char is allowed by the aliasing rules, so both overloads share one decoder
    // without copying the payload.
    return decode_relay_record(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tessel
