// Feeds arbitrary bytes, as the content of one relay stream, through the stream record
// framing and, for a complete record, the relay record decoder. The bytes are taken the way
// the QUIC client takes them: exactly as many as the framing says are missing, the stream
// ending wherever the input does.
//
// Checked beyond "no crash, no sanitizer report": the framing agrees with the length prefix
// read independently here, never claims more bytes than it was given, refuses every length
// above the limit, and gives the same answer when it is handed the whole input at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "guarded_buffer.hpp"
#include "tessel/relay/relay_record.hpp"
#include "tessel/relay/stream_record.hpp"

namespace {

namespace sr = tessel::stream_record;

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t be32(std::string_view b) {
    const auto u = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(b[i])}; };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::fuzz::GuardedBuffer guarded(2 << 20);
    if (size > guarded.capacity()) return 0;
    const std::string stream(reinterpret_cast<const char*>(data), size);

    // The client's loop: read what is missing, until the record is complete, refused, or the
    // stream ends early.
    std::string received;
    std::size_t offset = 0;
    tessel::StreamRecordState state;
    for (;;) {
        state = tessel::classify_stream_record(guarded.place_text(received));
        const auto* need = std::get_if<sr::NeedMore>(&state);
        if (!need) break;
        check(need->bytes > 0);
        if (offset + need->bytes > stream.size()) break;  // finished early: dropped
        received.append(stream, offset, need->bytes);
        offset += need->bytes;
    }

    const bool has_prefix = stream.size() >= tessel::kStreamRecordPrefix;
    const std::uint32_t length = has_prefix ? be32(stream) : 0;
    if (auto* big = std::get_if<sr::TooLarge>(&state)) {
        check(has_prefix && big->length == length && length > tessel::kMaxStreamRecord);
        check(received.size() == tessel::kStreamRecordPrefix);  // nothing of the payload read
    } else if (auto* need = std::get_if<sr::NeedMore>(&state)) {
        // Only a stream too short for its own prefix or announced length.
        check(!has_prefix || (length <= tessel::kMaxStreamRecord &&
                              stream.size() < tessel::kStreamRecordPrefix + length));
        check(received.size() + need->bytes > stream.size());
    } else {
        const auto& done = std::get<sr::Complete>(state);
        check(has_prefix && length <= tessel::kMaxStreamRecord);
        check(done.consumed == tessel::kStreamRecordPrefix + length);
        check(done.consumed == received.size() && done.consumed <= stream.size());
        check(done.payload.size() == length);
        check(done.payload == std::string_view(stream).substr(tessel::kStreamRecordPrefix, length));
        // Decoded from its own guarded copy, ending where the payload ends.
        const std::string_view payload = std::string_view(received).substr(4);
        (void)tessel::decode_relay_record(guarded.place_text(payload));
    }

    // Handed everything at once (trailing bytes included), the framing must agree.
    const auto whole = tessel::classify_stream_record(guarded.place_text(stream));
    if (auto* done = std::get_if<sr::Complete>(&whole)) {
        const auto* before = std::get_if<sr::Complete>(&state);
        check(before && done->consumed == before->consumed &&
              done->payload == std::string_view(stream).substr(4, length));
    } else if (auto* big = std::get_if<sr::TooLarge>(&whole)) {
        check(std::holds_alternative<sr::TooLarge>(state) && big->length == length);
    } else {
        const auto& need = std::get<sr::NeedMore>(whole);
        check(std::holds_alternative<sr::NeedMore>(state));
        check(need.bytes == (has_prefix ? tessel::kStreamRecordPrefix + length - stream.size()
                                        : tessel::kStreamRecordPrefix - stream.size()));
    }
    return 0;
}
