#pragma once
// The relay record (L2Envelope): one MessagePack map per binary payload, holding "seq",
// "type" and the flat fields of its kind. decode_relay_record() accepts exactly the inputs
// the relay services may send and nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/result.hpp"

namespace tessel {

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct DepthRecord {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const DepthRecord&, const DepthRecord&) = default;
};

struct TradeRecord {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const TradeRecord&, const TradeRecord&) = default;
};

struct RtVolumeRecord {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
    friend bool operator==(const RtVolumeRecord&, const RtVolumeRecord&) = default;
};

struct ContractInfoRecord {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const ContractInfoRecord&, const ContractInfoRecord&) = default;
};

struct SnapshotRecord {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
    friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};

struct DepthStatusRecord {
    std::string symbol;
    std::string message;
    friend bool operator==(const DepthStatusRecord&, const DepthStatusRecord&) = default;
};

struct LuldRecord {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
    friend bool operator==(const LuldRecord&, const LuldRecord&) = default;
};

using RelayRecord = std::variant<DepthRecord, TradeRecord, RtVolumeRecord, ContractInfoRecord,
                                 SnapshotRecord, DepthStatusRecord, LuldRecord>;

struct L2Envelope {
    std::uint64_t seq = 0;
    RelayRecord record;
    friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

// Decodes one binary payload. The error text only feeds the relay clients' debug log.
Result<L2Envelope> decode_relay_record(std::span<const std::byte> payload);
Result<L2Envelope> decode_relay_record(std::string_view payload);

}  // namespace tessel
