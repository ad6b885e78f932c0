#pragma once
// The six market events every source delivers, each kind on a channel of its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

// Clear never comes off the wire: a source sends it when the connection its rows came from is
// gone, so that no row of an earlier connection is shown beside the new one's.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2, Clear = 3 };

// Only the exact lower-case text "bid" is a bid; every other text is an ask.
Side side_from_text(std::string_view text) noexcept;
// 0 is Insert, 2 is Delete, anything else (negative values included) is Update.
DepthOperation operation_from_code(std::int32_t code) noexcept;

struct DepthEvent {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    Side side = Side::Bid;
    DepthOperation operation = DepthOperation::Insert;
    friend bool operator==(const DepthEvent&, const DepthEvent&) = default;
};

struct TradeEvent {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const TradeEvent&, const TradeEvent&) = default;
};

struct VolumeEvent {
    double total_volume = 0.0;
    double vwap = 0.0;
    friend bool operator==(const VolumeEvent&, const VolumeEvent&) = default;
};

struct ContractInfoEvent {
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const ContractInfoEvent&, const ContractInfoEvent&) = default;
};

struct DepthStatusEvent {
    std::string message;
    friend bool operator==(const DepthStatusEvent&, const DepthStatusEvent&) = default;
};

struct LuldBandEvent {
    double limit_up = 0.0;
    double limit_down = 0.0;
    friend bool operator==(const LuldBandEvent&, const LuldBandEvent&) = default;
};

}  // namespace tessel
