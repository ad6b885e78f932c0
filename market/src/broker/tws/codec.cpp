/*
 * Translates between the client's structs and the text protocol of the TWS API, without keeping
 * state. After the hello, a frame is a four-byte big-endian length followed by fields that each
 * end in a NUL; encode_frame and split_fields are the two directions. Request builders list fields
 * in the fixed order the protocol expects, and decoders pick them by index after checking the
 * count. Missing fields give an Error, while unreadable numbers become 0 or NaN. request_id_of
 * finds the id by which the connection routes a message.
 */
#include "tessel/broker/tws/codec.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tessel::tws {

namespace {

// Shifts instead of copying memory, so the byte order does not depend on the host: 258 gives 0, 0,
// 1, 2.
void put_be32(std::string& out, std::uint32_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
}

// Adds twelve fields to the request. Position is the only thing that gives a field its meaning, so
// unused ones are still sent, as "0" or empty.
void add_contract(Fields& f, const Contract& c) {
    // conId, symbol, secType, expiry, strike, right, multiplier, exchange, primaryExchange,
    // currency, localSymbol, tradingClass. Unset ints go out as 0, as the official C++ client
    // sends them.
    f.insert(f.end(), {"0", c.symbol, c.sec_type, "", "0", "", "", c.exchange, c.primary_exchange,
                       c.currency, "", c.trading_class});
}

std::string flag(bool b) {
    return b ? "1" : "0";
}

Error too_short(std::string_view what, std::size_t n) {
    return Error{fmt::format("malformed {} message ({} fields)", what, n)};
}

// Writes one code point as one to four bytes: 0xE9 becomes C3 A9. unescape() passes nothing above
// 0x10FFFF and no surrogates, which have no valid UTF-8 form.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::optional<std::uint32_t> hex4(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end pointer has to show that all four were read.
    if (ec != std::errc{} || p != s.data() + 4) return std::nullopt;
    return v;
}

}  // namespace

std::string encode_hello() {
    const std::string range = fmt::format("v{}..{}", kMinClientVersion, kServerVersion);
    // The explicit length keeps the NUL, which would otherwise end the literal. The version range
    // that follows has a length but no NUL of its own.
    std::string out("API\0", 4);
    put_be32(out, static_cast<std::uint32_t>(range.size()));
    out += range;
    return out;
}

// The length counts each field plus its NUL but not the four header bytes: {"49", "1"} gives 5,
// followed by 49, NUL, 1, NUL. An empty field still takes one byte and so keeps its position.
std::string encode_frame(const Fields& fields) {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.size() + 1;
    std::string out;
    out.reserve(4 + n);
    put_be32(out, static_cast<std::uint32_t>(n));
    for (const auto& f : fields) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

Result<Fields> split_fields(std::string_view payload) {
    // With a NUL at the very end, the search below finds one for every field. "49", NUL, NUL gives
    // two fields, the second one empty.
    if (payload.empty() || payload.back() != '\0') {
        return Error{"malformed frame: payload does not end with a NUL"};
    }
    Fields out;
    std::size_t start = 0;
    while (start < payload.size()) {
        const auto nul = payload.find('\0', start);
        out.emplace_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

Result<std::size_t> frame_length(const unsigned char header[4]) {
    // The bytes are widened before the shift; as plain int, a high first byte would be shifted
    // into the sign bit.
    const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (n == 0 || n > kMaxFrame) return Error{fmt::format("bad message length {}", n)};
    return n;
}

// The whole text must be a number in range: "12x", "1.5", an empty field and an overflow all give
// 0, so a caller cannot tell them from a real zero.
std::int64_t parse_int(std::string_view text) noexcept {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return 0;
    return v;
}

double parse_double(std::string_view text) noexcept {
    if (text.empty()) return 0.0;
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    double v = 0.0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return 0.0;
    return v;
}

// For sizes, where unset must stay distinct from zero: empty text, the listed integer limits and
// unreadable text give NaN, where parse_double gives 0.
double parse_decimal(std::string_view text) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (text.empty() || text == "2147483647" || text == "9223372036854775807" ||
        text == "-9223372036854775808") {
        return nan;
    }
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    double v = 0.0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value too large for a double is still a size; the caller saturates it.
    if (ec == std::errc::result_out_of_range && p == text.data() + text.size()) {
        return text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc{} || p != text.data() + text.size()) return nan;
    if (v == DBL_MAX) return nan;  // the C++ client's unset double
    return v;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == 'u') {
                // i + 2 is at most the size here, so substr cannot throw. Without four hex digits
                // the sequence is copied as it stands.
                if (auto cp = hex4(text.substr(i + 2))) {
                    std::uint32_t code = *cp;
                    std::size_t used = 6;
                    // A surrogate pair spells one code point above the basic plane.
                    if (code >= 0xD800 && code < 0xDC00 && text.substr(i + 6, 2) == "\\u") {
                        if (auto lo = hex4(text.substr(i + 8));
                            lo && *lo >= 0xDC00 && *lo < 0xE000) {
                            // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                            // 0x200 = 0x1F600. used grows from 6 to 12 to cover both escapes.
                            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                            used = 12;
                        }
                    }
                    // A surrogate without its partner cannot be written as UTF-8, so the
                    // replacement character takes its place.
                    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
                    append_utf8(out, code);
                    // One less than the length used, because the loop adds the last step itself.
                    i += used - 1;
                    continue;
                }
            } else if (text[i + 1] == '\\') {
                // Both backslashes are consumed together, so a u after them is plain text and does
                // not start an escape.
                out.push_back('\\');
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string format_double(double value) {
    if (std::isinf(value) && value > 0) return "Infinity";
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc{}) return "0";
    return std::string(buf, p);
}

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    return c;
}

Fields start_api(std::int32_t client_id) {
    return {"71", "2", std::to_string(client_id), ""};
}

// The contract sits between the request id and the options, so a field added to add_contract()
// shifts the options of every request that uses it.
Fields req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth) {
    Fields f{"10", "5", std::to_string(req_id)};
    add_contract(f, c);
    f.insert(f.end(), {std::to_string(rows), flag(smart_depth), ""});
    return f;
}

Fields cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
    return {"11", "1", std::to_string(req_id), flag(smart_depth)};
}

// The request id comes second here, not third as in the depth and market data requests.
Fields req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                        std::int32_t number_of_ticks, bool ignore_size) {
    Fields f{"97", std::to_string(req_id)};
    add_contract(f, c);
    f.insert(f.end(), {std::string(tick_type), std::to_string(number_of_ticks), flag(ignore_size)});
    return f;
}

Fields cancel_tick_by_tick(std::int32_t req_id) {
    return {"98", std::to_string(req_id)};
}

Fields req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks,
                    bool snapshot, bool regulatory_snapshot) {
    Fields f{"1", "11", std::to_string(req_id)};
    add_contract(f, c);
    f.insert(f.end(),
             {"0", std::string(generic_ticks), flag(snapshot), flag(regulatory_snapshot), ""});
    return f;
}

Fields cancel_mkt_data(std::int32_t req_id) {
    return {"2", "2", std::to_string(req_id)};
}

Fields req_contract_details(std::int32_t req_id, const Contract& c) {
    Fields f{"9", "8", std::to_string(req_id)};
    add_contract(f, c);
    f.insert(f.end(), {"0", "", "", ""});
    return f;
}

Fields req_current_time() {
    return {"49", "1"};
}

// An empty message or a first field that is not a number gives 0, which request_id_of() does not
// route.
std::int32_t message_id(const Fields& f) noexcept {
    return f.empty() ? 0 : static_cast<std::int32_t>(parse_int(f[0]));
}

// Id, code and text sit at positions 2, 3 and 4; the dispatcher reads the code from position 3 as
// well, so the two must agree.
Result<ErrorMessage> decode_error(const Fields& f) {
    if (f.size() < 5) return too_short("error", f.size());
    return ErrorMessage{parse_int(f[2]), static_cast<std::int32_t>(parse_int(f[3])),
                        unescape(f[4])};
}

Result<DepthRow> decode_depth(const Fields& f) {
    DepthRow r;
    // This form has the market maker at position 4, which moves operation, side, price and size
    // one place along. The request id and the position are in the same place in both forms.
    if (message_id(f) == msg_in::kMarketDepthL2) {
        if (f.size() < 9) return too_short("market depth", f.size());
        r.market_maker = f[4];
        r.operation = static_cast<std::int32_t>(parse_int(f[5]));
        r.side = static_cast<std::int32_t>(parse_int(f[6]));
        r.price = parse_double(f[7]);
        r.size = parse_decimal(f[8]);
        // An absent, empty or "0" field counts as false.
        r.smart_depth = f.size() > 9 && !f[9].empty() && f[9] != "0";
    } else {
        if (f.size() < 8) return too_short("market depth", f.size());
        r.operation = static_cast<std::int32_t>(parse_int(f[4]));
        r.side = static_cast<std::int32_t>(parse_int(f[5]));
        r.price = parse_double(f[6]);
        r.size = parse_decimal(f[7]);
    }
    r.req_id = parse_int(f[2]);
    r.position = static_cast<std::int32_t>(parse_int(f[3]));
    return r;
}

Result<TradeTick> decode_trade(const Fields& f) {
    if (f.size() < 8) return too_short("tick-by-tick", f.size());
    const auto type = parse_int(f[2]);
    // Other tick types have a different layout after the time, so reading them as trades would
    // give wrong numbers.
    if (type != 1 && type != 2)
        return Error{fmt::format("tick-by-tick type {} is not a trade", type)};
    return TradeTick{parse_int(f[1]), parse_int(f[3]), parse_double(f[4]), parse_decimal(f[5]),
                     f[7]};
}

Result<SizeTick> decode_tick_size(const Fields& f) {
    if (f.size() < 5) return too_short("tick size", f.size());
    return SizeTick{parse_int(f[2]), static_cast<std::int32_t>(parse_int(f[3])),
                    parse_decimal(f[4])};
}

Result<StringTick> decode_tick_string(const Fields& f) {
    if (f.size() < 5) return too_short("tick string", f.size());
    return StringTick{parse_int(f[2]), static_cast<std::int32_t>(parse_int(f[3])), f[4]};
}

Result<ContractDetails> decode_contract_data(const Fields& f) {
    // No version field at this server version; the long name and the classification sit at
    // fixed positions ahead of the variable part.
    if (f.size() < 25) return too_short("contract data", f.size());
    // Position 24 is the highest one read, hence the minimum of 25 fields above. Only the long
    // name is unescaped.
    return ContractDetails{parse_int(f[1]), f[2], unescape(f[20]), f[23], f[24]};
}

// Only a missing field is an Error; a time that is not a number comes back as 0.
Result<std::int64_t> decode_current_time(const Fields& f) {
    if (f.size() < 3) return too_short("current time", f.size());
    return parse_int(f[2]);
}

// A message type that is missing here never reaches its Stream, because the dispatcher drops
// messages without an id. The first group has the id at position 2, the second at position 1. A
// message too short to hold it is treated as having none.
std::optional<std::int64_t> request_id_of(const Fields& f) noexcept {
    switch (message_id(f)) {
        case msg_in::kTickPrice:
        case msg_in::kTickSize:
        case msg_in::kErrMsg:
        case msg_in::kMarketDepth:
        case msg_in::kMarketDepthL2:
        case msg_in::kTickGeneric:
        case msg_in::kTickString:
        case msg_in::kContractDataEnd:
        case 57:  // tick snapshot end
        case 58:  // market data type
            if (f.size() > 2) return parse_int(f[2]);
            return std::nullopt;
        case msg_in::kContractData:
        case msg_in::kTickByTick:
        case 81:  // tick request parameters
            if (f.size() > 1) return parse_int(f[1]);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace tessel::tws
