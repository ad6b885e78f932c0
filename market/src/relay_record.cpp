/*
 * Decodes one MessagePack payload, which must be a single map, into an L2Envelope with a sequence
 * number and one of seven record kinds. A first pass walks the whole map and fills a table with
 * one slot per known key. Only then is "type" looked up, and the branch for that kind checks its
 * own keys for duplicates and converts them to typed fields. Snapshot arrays are read a second
 * time, from the byte position saved in the first pass, so the payload must stay in place until
 * decoding ends. The first failure ends decoding and is returned as an Error.
 */
#include "tessel/relay_record.hpp"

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

// Every key that any record kind lists. A record is read in one pass: each known key keeps
// its first value (scalars and blobs as tokens, containers as a byte offset) and how often it
// occurred, because which keys are listed is only known once "type" has been seen.
enum class Key : std::uint8_t {
    // The order must match key_names, since the numeric value indexes both that array and the slot
    // table. New keys go before count_, which sizes both.
    seq, type, symbol, position, operation, side, price, size, exchange, time, total_volume,
    vwap, long_name, industry, category, bids, asks, message, limit_up, limit_down, indicator,
    count_
};

// Entry i is the wire spelling of the Key with value i. A key added to the enum but not here would
// leave an empty name at the end, and an empty key on the wire would then match it.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::count_)> key_names = {
    "seq",      "type",         "symbol", "position",  "operation", "side",     "price",
    "size",     "exchange",     "time",   "total_volume", "vwap",   "long_name", "industry",
    "category", "bids",         "asks",   "message",   "limit_up",  "limit_down", "indicator"};

std::string_view name_of(Key k) { return key_names[static_cast<std::size_t>(k)]; }

// Returns the Key value as an int, or -1 for a name that no kind uses. The comparison is exact, so
// "Price" does not match "price".
int lookup_key(std::string_view name) {
    for (std::size_t i = 0; i < key_names.size(); ++i) {
        if (key_names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

struct Slot {
    // Counts every occurrence, while token and start describe only the first. Zero means the key
    // was absent and the other two fields hold nothing useful.
    std::uint32_t count = 0;
    Token token;
    const char* start = nullptr;  // where the value's bytes begin (for containers)
};

const char* type_name(const Token& t) {
    switch (t.type) {
        case MPACK_TOKEN_NIL: return "nil";
        case MPACK_TOKEN_BOOLEAN: return "boolean";
        case MPACK_TOKEN_UINT: return "unsigned integer";
        case MPACK_TOKEN_SINT: return "negative integer";
        case MPACK_TOKEN_FLOAT: return "float";
        case MPACK_TOKEN_ARRAY: return "array";
        case MPACK_TOKEN_MAP: return "map";
        case MPACK_TOKEN_BIN: return "bin";
        case MPACK_TOKEN_STR: return "string";
        case MPACK_TOKEN_EXT: return "ext";
        default: return "unknown";
    }
}

// Call only with a status other than ok: everything except invalid is reported as truncated input.
Error status_error(ReadStatus st) {
    if (st == ReadStatus::invalid) return Error{"invalid MessagePack marker byte"};
    return Error{"unexpected end of MessagePack data"};
}

Error wrong_type(Key k, const Token& t, std::string_view expected) {
    return Error{fmt::format("invalid type for `{}`: {}, expected {}", name_of(k), type_name(t),
                             expected)};
}

// Signed value of a negative integer token of 1, 2, 4 or 8 bytes.
std::int64_t negative_value(const Token& t) {
    const std::uint64_t bits = t.raw_bits();
    const unsigned width = t.length * 8;
    // Eight-byte values already fill the result, and shifting a 64-bit value by 64 would be
    // undefined, so they must leave before the shift below.
    if (width >= 64) return static_cast<std::int64_t>(bits);
    // Sets all bits above the encoded width. For example, the single byte 0xFE has width 8, is
    // ORed with 0xFFFFFFFFFFFFFF00 and becomes -2.
    const std::uint64_t sign_extended = bits | (~std::uint64_t{0} << width);
    return static_cast<std::int64_t>(sign_extended);
}

// Accepts only unsigned tokens; a negative integer or a float such as 5.0 is a type error and is
// not converted.
Result<std::uint64_t> as_u64(Key k, const Token& t) {
    if (t.type == MPACK_TOKEN_UINT) return t.raw_bits();
    return wrong_type(k, t, "u64");
}

Result<std::int64_t> as_i64(Key k, const Token& t) {
    if (t.type == MPACK_TOKEN_UINT) {
        const std::uint64_t v = t.raw_bits();
        // Larger values would turn negative in the cast below: 9223372036854775807 passes,
        // 9223372036854775808 is rejected.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Error{fmt::format("invalid value for `{}`: integer {} out of range for i64",
                                     name_of(k), v)};
        }
        return static_cast<std::int64_t>(v);
    }
    if (t.type == MPACK_TOKEN_SINT) return negative_value(t);
    return wrong_type(k, t, "i64");
}

Result<std::int32_t> as_i32(Key k, const Token& t) {
    // Checking the type first makes the message name i32 instead of i64. It also means that a
    // failure of as_i64 below can only be a range failure, so both cases can share one error.
    if (t.type != MPACK_TOKEN_UINT && t.type != MPACK_TOKEN_SINT) {
        return wrong_type(k, t, "i32");
    }
    auto v = as_i64(k, t);
    if (!v || *v > std::numeric_limits<std::int32_t>::max() ||
        *v < std::numeric_limits<std::int32_t>::min()) {
        return Error{fmt::format("invalid value for `{}`: integer out of range for i32",
                                 name_of(k))};
    }
    return static_cast<std::int32_t>(*v);
}

// Integers are accepted too, so a price sent as 10 reads as 10.0. Integers beyond 2^53 may be
// rounded. NaN and infinities pass through unchanged.
Result<double> as_f64(Key k, const Token& t) {
    switch (t.type) {
        case MPACK_TOKEN_UINT: return static_cast<double>(t.raw_bits());
        case MPACK_TOKEN_SINT: return static_cast<double>(negative_value(t));
        case MPACK_TOKEN_FLOAT:
            // A four-byte float must be rebuilt as a float and then widened: bits 0x3FC00000 give
            // 1.5, but read directly as a double they would give an unrelated number. memcpy
            // reinterprets the bits without breaking aliasing rules.
            if (t.length == 4) {
                float f;
                const std::uint32_t bits = t.value.lo;
                std::memcpy(&f, &bits, sizeof f);
                return static_cast<double>(f);
            } else {
                double d;
                const std::uint64_t bits = t.raw_bits();
                std::memcpy(&d, &bits, sizeof d);
                return d;
            }
        default: return wrong_type(k, t, "f64");
    }
}

// Takes str and bin alike, but either must hold valid UTF-8. The result is an owned copy.
Result<std::string> as_text(Key k, const Token& t) {
    if (t.type != MPACK_TOKEN_STR && t.type != MPACK_TOKEN_BIN) {
        return wrong_type(k, t, "a string");
    }
    if (!detail::valid_utf8(t.bytes)) {
        return Error{fmt::format("invalid value for `{}`: not valid UTF-8", name_of(k))};
    }
    return std::string(t.bytes);
}

// Reads a map of known keys (the top-level record or a snapshot entry map).
class KeyedValues {
public:
    // Reads `count` key/value pairs from `r`.
    std::optional<Error> read(MpackReader& r, std::uint64_t count) {
        Token key, value;
        for (std::uint64_t i = 0; i < count; ++i) {
            ReadStatus st = r.next(key);
            if (st != ReadStatus::ok) return status_error(st);
            // Stays -1 for unknown or non-text keys; their values are still consumed below but not
            // stored.
            int index = -1;
            if (key.type == MPACK_TOKEN_STR || key.type == MPACK_TOKEN_BIN) {
                index = lookup_key(key.bytes);
            } else if ((st = r.skip_rest(key)) != ReadStatus::ok) {
                return status_error(st);
            }
            // Taken before next() moves past the header, because read_entries parses the array
            // again from its header.
            const char* start = r.position();
            st = r.next(value);
            if (st != ReadStatus::ok) return status_error(st);
            // next() yields only the header of a container, so the contents are skipped to reach
            // the following key, even when the key is unknown.
            if (value.type == MPACK_TOKEN_ARRAY || value.type == MPACK_TOKEN_MAP) {
                if ((st = r.skip_rest(value)) != ReadStatus::ok) return status_error(st);
            }
            if (index >= 0) {
                Slot& s = slots_[static_cast<std::size_t>(index)];
                // Only the first occurrence is stored. With "price" sent twice, the slot keeps the
                // first value and count becomes 2, which check_listed reports if the kind lists
                // that key.
                if (s.count++ == 0) {
                    s.token = value;
                    s.start = start;
                }
            }
        }
        return std::nullopt;
    }

    // Checks the listed keys of one kind for duplicates.
    template <std::size_t N>
    std::optional<Error> check_listed(const std::array<Key, N>& listed) const {
        // Repeats of keys outside the list are tolerated: two "vwap" keys in a trade record do not
        // fail it. The first repeated key in list order is the one reported.
        for (Key k : listed) {
            if (slot(k).count > 1) return Error{fmt::format("duplicate field `{}`", name_of(k))};
        }
        return std::nullopt;
    }

    const Slot& slot(Key k) const { return slots_[static_cast<std::size_t>(k)]; }
    bool has(Key k) const { return slot(k).count > 0; }

    // Converts the stored token with one of the as_ functions and writes out only on success. A
    // nil value counts as present, so it fails as a wrong type and not as a missing field.
    template <class T, class F>
    std::optional<Error> required(Key k, T& out, F convert) const {
        if (!has(k)) return Error{fmt::format("missing field `{}`", name_of(k))};
        auto v = convert(k, slot(k).token);
        if (!v) return Error{v.error()};
        out = std::move(*v);
        return std::nullopt;
    }

    // Only absence gives an empty string; a key that is present with nil or a number is still an
    // error.
    std::optional<Error> text_or_empty(Key k, std::string& out) const {
        if (!has(k)) {
            out.clear();
            return std::nullopt;
        }
        return required(k, out, as_text);
    }

private:
    std::array<Slot, static_cast<std::size_t>(Key::count_)> slots_{};
};

// Leaves the enclosing function with the error, if there is one, so it fits only functions whose
// return type can be built from an Error. The do/while wrapper makes it a single statement, usable
// in an unbraced if.
#define TRY(expr)                          \
    do {                                   \
        if (auto err_ = (expr)) return *err_; \
    } while (0)

// The order is the element order of the array form of an entry and must agree with the switch in
// read_entry. The map form uses the same list for its duplicate check.
constexpr std::array entry_keys{Key::position, Key::side, Key::price, Key::size, Key::exchange};

// Reads one entry in either of two forms: an array with fields by position, or a map with fields
// by name. On success the reader stands at the start of the next entry.
Result<SnapshotEntry> read_entry(MpackReader& r) {
    Token t;
    ReadStatus st = r.next(t);
    if (st != ReadStatus::ok) return status_error(st);
    SnapshotEntry e;
    if (t.type == MPACK_TOKEN_ARRAY) {
        // Four elements omit the exchange, as in [0, "B", 10.5, 300], and leave that member at its
        // default. The upper limit also keeps the entry_keys index in range.
        if (t.length < 4 || t.length > 5) {
            return Error{fmt::format(
                "invalid length {}, expected struct SnapshotEntry with 5 elements", t.length)};
        }
        Token item;
        for (std::uint32_t i = 0; i < t.length; ++i) {
            if ((st = r.next(item)) != ReadStatus::ok) return status_error(st);
            // No field accepts a container, so after the skip the converter for this position
            // reports the wrong type.
            if (item.type == MPACK_TOKEN_ARRAY || item.type == MPACK_TOKEN_MAP) {
                if ((st = r.skip_rest(item)) != ReadStatus::ok) return status_error(st);
            }
            const Key k = entry_keys[i];
            std::optional<Error> err;
            switch (i) {
                case 0: {
                    auto v = as_i32(k, item);
                    if (!v) return Error{v.error()};
                    e.position = *v;
                    break;
                }
                case 1: {
                    auto v = as_text(k, item);
                    if (!v) return Error{v.error()};
                    e.side = std::move(*v);
                    break;
                }
                case 2: {
                    auto v = as_f64(k, item);
                    if (!v) return Error{v.error()};
                    e.price = *v;
                    break;
                }
                case 3: {
                    auto v = as_i64(k, item);
                    if (!v) return Error{v.error()};
                    e.size = *v;
                    break;
                }
                // Reached only with i equal to 4, since the length was limited to 5.
                default: {
                    auto v = as_text(k, item);
                    if (!v) return Error{v.error()};
                    e.exchange = std::move(*v);
                    break;
                }
            }
        }
        return e;
    }
    if (t.type != MPACK_TOKEN_MAP) {
        return Error{fmt::format("invalid type: {}, expected struct SnapshotEntry", type_name(t))};
    }
    // In the map form, keys may come in any order and unknown ones are ignored. This table is
    // separate from the record's, so "price" here does not clash with a top-level "price".
    KeyedValues kv;
    TRY(kv.read(r, t.length));
    TRY(kv.check_listed(entry_keys));
    TRY(kv.required(Key::position, e.position, as_i32));
    TRY(kv.required(Key::side, e.side, as_text));
    TRY(kv.required(Key::price, e.price, as_f64));
    TRY(kv.required(Key::size, e.size, as_i64));
    TRY(kv.text_or_empty(Key::exchange, e.exchange));
    return e;
}

// Decodes the array stored under k by reading its bytes again. An empty array gives an empty
// vector, while a missing key is an error.
Result<std::vector<SnapshotEntry>> read_entries(const KeyedValues& kv, Key k, const char* end) {
    if (!kv.has(k)) return Error{fmt::format("missing field `{}`", name_of(k))};
    const Slot& s = kv.slot(k);
    if (s.token.type != MPACK_TOKEN_ARRAY) return wrong_type(k, s.token, "a sequence");
    // The range runs to the end of the payload, not of the array, so it is header.length that
    // stops the loop.
    MpackReader r(s.start, static_cast<std::size_t>(end - s.start));
    Token header;
    (void)r.next(header);  // already validated by the first pass
    std::vector<SnapshotEntry> out;
    // The first pass already walked the array to its end, so this length counts elements that are
    // really present, each at least one byte long.
    out.reserve(header.length);
    for (std::uint32_t i = 0; i < header.length; ++i) {
        auto e = read_entry(r);
        // One bad entry fails the whole record; no partial list is returned.
        if (!e) return Error{e.error()};
        out.push_back(std::move(*e));
    }
    return out;
}

// Each branch checks duplicates first and then converts its fields in order, so a duplicate is
// reported before a missing or mistyped field. Known keys that belong to other kinds are ignored.
// The end pointer is needed only for snapshots.
Result<RelayRecord> build(std::string_view type, const KeyedValues& kv, const char* end) {
    if (type == "depth") {
        TRY(kv.check_listed(std::array{Key::symbol, Key::position, Key::operation, Key::side,
                                       Key::price, Key::size, Key::exchange}));
        DepthRecord d;
        TRY(kv.required(Key::symbol, d.symbol, as_text));
        TRY(kv.required(Key::position, d.position, as_i32));
        TRY(kv.required(Key::operation, d.operation, as_i32));
        TRY(kv.required(Key::side, d.side, as_text));
        TRY(kv.required(Key::price, d.price, as_f64));
        TRY(kv.required(Key::size, d.size, as_i64));
        TRY(kv.text_or_empty(Key::exchange, d.exchange));
        return RelayRecord(std::move(d));
    }
    if (type == "trade") {
        // The time is kept as the text received; it is checked for UTF-8 but not parsed.
        TRY(kv.check_listed(
            std::array{Key::symbol, Key::time, Key::price, Key::size, Key::exchange}));
        TradeRecord t;
        TRY(kv.required(Key::symbol, t.symbol, as_text));
        TRY(kv.required(Key::time, t.time, as_text));
        TRY(kv.required(Key::price, t.price, as_f64));
        TRY(kv.required(Key::size, t.size, as_i64));
        TRY(kv.text_or_empty(Key::exchange, t.exchange));
        return RelayRecord(std::move(t));
    }
    if (type == "rt_volume") {
        TRY(kv.check_listed(std::array{Key::symbol, Key::total_volume, Key::vwap}));
        RtVolumeRecord v;
        TRY(kv.required(Key::symbol, v.symbol, as_text));
        // Read as a floating-point number, so the sender may encode the volume as an integer or a
        // float.
        TRY(kv.required(Key::total_volume, v.total_volume, as_f64));
        TRY(kv.required(Key::vwap, v.vwap, as_f64));
        return RelayRecord(std::move(v));
    }
    if (type == "contract_info") {
        // All four texts must be present, though an empty string is accepted.
        TRY(kv.check_listed(std::array{Key::symbol, Key::long_name, Key::industry, Key::category}));
        ContractInfoRecord c;
        TRY(kv.required(Key::symbol, c.symbol, as_text));
        TRY(kv.required(Key::long_name, c.long_name, as_text));
        TRY(kv.required(Key::industry, c.industry, as_text));
        TRY(kv.required(Key::category, c.category, as_text));
        return RelayRecord(std::move(c));
    }
    if (type == "snapshot") {
        TRY(kv.check_listed(std::array{Key::symbol, Key::bids, Key::asks}));
        SnapshotRecord s;
        TRY(kv.required(Key::symbol, s.symbol, as_text));
        // The slots hold only array headers, so the entries are decoded here. If both sides are
        // bad, the error from the bids is returned.
        auto bids = read_entries(kv, Key::bids, end);
        if (!bids) return Error{bids.error()};
        auto asks = read_entries(kv, Key::asks, end);
        if (!asks) return Error{asks.error()};
        s.bids = std::move(*bids);
        s.asks = std::move(*asks);
        return RelayRecord(std::move(s));
    }
    if (type == "depth_status") {
        TRY(kv.check_listed(std::array{Key::symbol, Key::message}));
        DepthStatusRecord d;
        TRY(kv.required(Key::symbol, d.symbol, as_text));
        TRY(kv.required(Key::message, d.message, as_text));
        return RelayRecord(std::move(d));
    }
    if (type == "luld") {
        TRY(kv.check_listed(std::array{Key::symbol, Key::limit_up, Key::limit_down, Key::indicator}));
        LuldRecord l;
        TRY(kv.required(Key::symbol, l.symbol, as_text));
        TRY(kv.required(Key::limit_up, l.limit_up, as_f64));
        TRY(kv.required(Key::limit_down, l.limit_down, as_f64));
        // Absent and nil are treated alike and leave the indicator at its default. The nil test
        // must come before required(), which would reject nil as a wrong type.
        if (kv.has(Key::indicator) && kv.slot(Key::indicator).token.type != MPACK_TOKEN_NIL) {
            std::string ind;
            TRY(kv.required(Key::indicator, ind, as_text));
            l.indicator = std::move(ind);
        }
        return RelayRecord(std::move(l));
    }
    // The message spells out the accepted names by hand, so a new branch above also needs its name
    // added here.
    return Error{fmt::format(
        "unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
        "`snapshot`, `depth_status`, `luld`",
        type)};
}

}  // namespace

// Entry point for a payload given as characters. The slots keep positions within the payload,
// which must remain valid until this call returns.
Result<L2Envelope> decode_relay_record(std::string_view payload) {
    MpackReader r(payload.data(), payload.size());
    Token top;
    ReadStatus st = r.next(top);
    if (st != ReadStatus::ok) return status_error(st);
    if (top.type != MPACK_TOKEN_MAP) {
        return Error{fmt::format("invalid type: {}, expected a map", type_name(top))};
    }
    KeyedValues kv;
    TRY(kv.read(r, top.length));
    // The payload must hold exactly one record; bytes after the map are rejected before any field
    // is interpreted.
    if (r.remaining() != 0) return Error{"trailing bytes after the record"};

    // These two keys belong to every kind, so they are checked here and the lists in build leave
    // them out.
    TRY(kv.check_listed(std::array{Key::seq, Key::type}));
    L2Envelope env;
    TRY(kv.required(Key::seq, env.seq, as_u64));
    std::string type;
    TRY(kv.required(Key::type, type, as_text));
    // Must follow the full read, because "type" may come after the fields it governs.
    auto record = build(type, kv, payload.data() + payload.size());
    if (!record) return Error{record.error()};
    env.record = std::move(*record);
    return env;
}

Result<L2Envelope> decode_relay_record(std::span<const std::byte> payload) {
    // Views the same bytes as characters without copying, which the language allows for char
    // pointers.
    return decode_relay_record(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tessel
