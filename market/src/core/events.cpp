/*
 * Turns a side's text and an operation's numeric code into enum values; unrecognised input becomes
 * Ask or Update rather than an error.
 */
#include "tessel/core/events.hpp"

namespace tessel {

Side side_from_text(std::string_view text) noexcept {
    return text == "bid" ? Side::Bid : Side::Ask;
}

DepthOperation operation_from_code(std::int32_t code) noexcept {
    switch (code) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

}  // namespace tessel
