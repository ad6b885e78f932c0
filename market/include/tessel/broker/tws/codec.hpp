#pragma once
// The TWS API wire format at server version 187: the hello, length-prefixed frames of
// NUL-terminated ASCII fields, the value encodings, and the layouts of the messages we send and
// read. Pure functions only; the connection lives in tws/client.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/result.hpp"

namespace tessel::tws {

// We advertise one range and speak only its top: above 200 the protocol turns binary, and
// below 187 some layouts differ from the ones below.
inline constexpr int kMinClientVersion = 100;
inline constexpr int kServerVersion = 187;
inline constexpr std::size_t kMaxFrame = 0xFFFFFF;

using Fields = std::vector<std::string>;

namespace msg_in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kErrMsg = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickByTick = 99;
}  // namespace msg_in

// "API\0", then the length-prefixed version range without a trailing NUL.
std::string encode_hello();
// A frame: 4-byte big-endian payload length, then every field followed by one NUL.
std::string encode_frame(const Fields& fields);
// Splits a payload into its fields; the payload must end with a NUL.
Result<Fields> split_fields(std::string_view payload);
// The payload length from a 4-byte big-endian header, or an error for 0 or above kMaxFrame.
Result<std::size_t> frame_length(const unsigned char header[4]);

// Value decoding as the official decoders do it: an empty or malformed int is 0; a bool is
// false for "" and "0"; "Infinity" is +inf.
std::int64_t parse_int(std::string_view text) noexcept;
double parse_double(std::string_view text) noexcept;
// Sizes may be fractional. Unset (empty or one of the sentinel values) and unparsable texts
// give NaN, which the callers turn into 0.
double parse_decimal(std::string_view text) noexcept;
// Turns the \uXXXX (and \\) escapes the server puts into texts back into UTF-8.
std::string unescape(std::string_view text);
// Outgoing double: "Infinity" for +inf, otherwise the shortest text that reads back the same.
std::string format_double(double value);

// The only contract we ask about: a US stock routed through SMART.
struct Contract {
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string trading_class;
    friend bool operator==(const Contract&, const Contract&) = default;
};
Contract stock_contract(std::string symbol);

// Outgoing messages, as field lists.
Fields start_api(std::int32_t client_id);
Fields req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth);
Fields cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
Fields req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                        std::int32_t number_of_ticks, bool ignore_size);
Fields cancel_tick_by_tick(std::int32_t req_id);
Fields req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks,
                    bool snapshot, bool regulatory_snapshot);
Fields cancel_mkt_data(std::int32_t req_id);
Fields req_contract_details(std::int32_t req_id, const Contract& c);
// The gateway's clock; it belongs to no request, so one answer matches the oldest question.
Fields req_current_time();

// Incoming messages we use. Every decoder takes the whole field list (id included) and fails
// on a list too short for its layout.
struct ErrorMessage {
    std::int64_t id = -1;  // -1: about the connection, otherwise the request id
    std::int32_t code = 0;
    std::string message;
};
struct DepthRow {
    std::int64_t req_id = 0;
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 1 bid, 0 ask
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> market_maker;  // MARKET_DEPTH_L2 only
    bool smart_depth = false;
};
struct TradeTick {
    std::int64_t req_id = 0;
    std::int64_t time = 0;  // Unix seconds, UTC
    double price = 0.0;
    double size = 0.0;
    std::string exchange;
};
struct SizeTick {
    std::int64_t req_id = 0;
    std::int32_t tick_type = 0;
    double size = 0.0;
};
struct StringTick {
    std::int64_t req_id = 0;
    std::int32_t tick_type = 0;
    std::string value;
};
struct ContractDetails {
    std::int64_t req_id = 0;
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
};

std::int32_t message_id(const Fields& f) noexcept;
Result<ErrorMessage> decode_error(const Fields& f);
Result<DepthRow> decode_depth(const Fields& f);   // MARKET_DEPTH or MARKET_DEPTH_L2
Result<TradeTick> decode_trade(const Fields& f);  // TICK_BY_TICK Last/AllLast only
Result<SizeTick> decode_tick_size(const Fields& f);
Result<StringTick> decode_tick_string(const Fields& f);
Result<ContractDetails> decode_contract_data(const Fields& f);
// CURRENT_TIME: the gateway's clock in Unix seconds.
Result<std::int64_t> decode_current_time(const Fields& f);
// The request id of any message that belongs to one, or nullopt.
std::optional<std::int64_t> request_id_of(const Fields& f) noexcept;

}  // namespace tessel::tws
