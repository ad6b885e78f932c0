#pragma once
// The framing of a relay record on a QUIC unidirectional stream: a 4-byte big-endian payload
// length, then that many bytes of one relay record. Pure functions over the bytes read so far,
// so the framing can be checked (and fuzzed) without a connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace tessel {

inline constexpr std::size_t kStreamRecordPrefix = 4;
// A larger announced payload drops the stream before any of it is read.
inline constexpr std::uint32_t kMaxStreamRecord = 1'000'000;

// The length the prefix announces, or nullopt while fewer than four bytes are there.
std::optional<std::uint32_t> stream_record_length(std::string_view received) noexcept;

namespace stream_record {
// `bytes` more must arrive before the record is complete (exactly that many: the prefix is
// read first, then the payload).
struct NeedMore {
    std::size_t bytes = 0;
    friend bool operator==(const NeedMore&, const NeedMore&) = default;
};
// The prefix announces more than kMaxStreamRecord bytes.
struct TooLarge {
    std::uint32_t length = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
// The whole record: `payload` points into the bytes given; `consumed` = prefix + payload.
// Bytes beyond it are not part of the record.
struct Complete {
    std::string_view payload;
    std::size_t consumed = 0;
    friend bool operator==(const Complete&, const Complete&) = default;
};
}  // namespace stream_record

using StreamRecordState =
    std::variant<stream_record::NeedMore, stream_record::TooLarge, stream_record::Complete>;

// Where a stream stands after `received`, the bytes read from its start so far.
StreamRecordState classify_stream_record(std::string_view received) noexcept;

}  // namespace tessel
