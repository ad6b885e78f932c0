/*
 * Cuts a byte stream into records that start with a four-byte big-endian length. The caller learns
 * how many bytes are still needed, that the length is too large, or where the payload lies and how
 * much to consume.
 */
#include "tessel/relay/stream_record.hpp"

namespace tessel {

std::optional<std::uint32_t> stream_record_length(std::string_view received) noexcept {
    if (received.size() < kStreamRecordPrefix) return std::nullopt;
    const auto byte = [&](std::size_t i) {
        // Without the unsigned step, bytes from 0x80 up could turn negative.
        return std::uint32_t{static_cast<unsigned char>(received[i])};
    };
    // Bytes 00 00 01 02 give 258.
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

StreamRecordState classify_stream_record(std::string_view received) noexcept {
    const auto length = stream_record_length(received);
    if (!length) return stream_record::NeedMore{kStreamRecordPrefix - received.size()};
    // Judged on the prefix alone, so an oversized record is refused before it is buffered.
    if (*length > kMaxStreamRecord) return stream_record::TooLarge{*length};
    const std::size_t end = kStreamRecordPrefix + *length;
    if (received.size() < end) return stream_record::NeedMore{end - received.size()};
    return stream_record::Complete{received.substr(kStreamRecordPrefix, *length), end};
}

}  // namespace tessel
