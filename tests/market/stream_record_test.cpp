// The framing of relay records on QUIC streams: the length prefix, the size limit, and reading
// a record the way the QUIC client does (exactly the bytes still missing, then the payload).

#include "tessel/relay/stream_record.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "tessel/relay/relay_record.hpp"

namespace {

using tessel::classify_stream_record;
using tessel::StreamRecordState;
namespace sr = tessel::stream_record;

// Writes the length as four bytes, highest first: 1'000'001 becomes 00 0F 42 41. The braces build
// the string from a list of characters, so zero bytes are kept.
std::string prefix(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// Makes failure messages readable. It gives the size of a payload and not its bytes, since one
// case holds a million of them.
std::string describe(const StreamRecordState& s) {
    if (auto* m = std::get_if<sr::NeedMore>(&s)) return "NeedMore " + std::to_string(m->bytes);
    if (auto* t = std::get_if<sr::TooLarge>(&s)) return "TooLarge " + std::to_string(t->length);
    const auto& c = std::get<sr::Complete>(s);
    return "Complete " + std::to_string(c.payload.size()) + " bytes, consumed " +
           std::to_string(c.consumed);
}

TEST(StreamRecord, ClassifiesWhatHasArrived) {
    // Has to outlive the cases, because the expected Complete holds a view into it.
    const std::string big(1'000'000, 'x');
    const std::string bytes_1m = prefix(1'000'000) + big;
    struct Case {
        std::string name;
        std::string received;
        StreamRecordState want;
    };
    // NeedMore counts only up to the next boundary: three bytes of prefix ask for 1 more, and a
    // prefix of 5 followed by "ab" asks for 3. The consumed count includes the prefix, so "abc"
    // gives 7. Inputs with zero bytes need an explicit length, as a plain literal would end at the
    // first zero.
    const Case cases[] = {
        {"nothing yet", "", sr::NeedMore{4}},
        {"truncated prefix", std::string("\0\0\0", 3), sr::NeedMore{1}},
        {"prefix only", prefix(5), sr::NeedMore{5}},
        {"part of the payload", prefix(5) + "ab", sr::NeedMore{3}},
        {"empty record", prefix(0), sr::Complete{"", 4}},
        {"whole record", prefix(3) + "abc", sr::Complete{"abc", 7}},
        {"trailing bytes ignored", prefix(3) + "abcXYZ", sr::Complete{"abc", 7}},
        {"limit, prefix only", prefix(1'000'000), sr::NeedMore{1'000'000}},
        {"limit, whole record", bytes_1m, sr::Complete{big, 1'000'004}},
        {"one past the limit", prefix(1'000'001), sr::TooLarge{1'000'001}},
        {"one past the limit, payload present", prefix(1'000'001) + big + "x",
         sr::TooLarge{1'000'001}},
        {"high byte set", "\xff\xff\xff\xff", sr::TooLarge{0xFFFFFFFF}},
        {"bytes above 0x7f read unsigned", std::string("\x00\x00\x80\x01", 4),
         sr::NeedMore{0x8001}},
    };
    for (const auto& c : cases) {
        const auto got = classify_stream_record(c.received);
        EXPECT_EQ(got, c.want) << c.name << ": got " << describe(got) << ", want "
                               << describe(c.want);
        if (auto* done = std::get_if<sr::Complete>(&got)) {
            // A view into the input, not a copy.
            EXPECT_EQ(done->payload.data(), c.received.data() + 4) << c.name;
        }
    }
    // With fewer than four bytes there is no length yet. The next check uses four different bytes,
    // so a wrong byte order would show.
    EXPECT_EQ(tessel::stream_record_length(std::string_view("\x01\x02\x03", 3)), std::nullopt);
    EXPECT_EQ(tessel::stream_record_length("\x01\x02\x03\x04"), 0x01020304u);
}

// The client reads exactly the bytes a NeedMore asks for; a record written by an independent
// MessagePack encoder comes out whole and decodes.
TEST(StreamRecord, ReadingExactlyWhatIsMissingYieldsTheRecord) {
    std::ifstream in(std::filesystem::path(TESSEL_FIXTURES_DIR) / "relay/cases/ok_depth.msgpack",
                     std::ios::binary);
    // A file that failed to open would read as an empty record, so the test stops here instead.
    ASSERT_TRUE(in);
    const std::string record{std::istreambuf_iterator<char>(in), {}};
    // The tail stands for whatever follows on the stream; none of it may be read.
    const std::string stream = prefix(static_cast<std::uint32_t>(record.size())) + record + "tail";

    std::string received;
    std::size_t offset = 0;
    int reads = 0;
    for (;;) {
        // Everything received so far is classified afresh on each pass, starting from nothing,
        // which asks for the 4 bytes of the prefix.
        const auto state = classify_stream_record(received);
        ASSERT_FALSE(std::holds_alternative<sr::TooLarge>(state));
        if (auto* need = std::get_if<sr::NeedMore>(&state)) {
            // append() would silently copy fewer bytes if asked for more than remain, so a request
            // past the end has to fail here.
            ASSERT_LE(offset + need->bytes, stream.size());
            // Growing the string may move its buffer, which is harmless here because NeedMore
            // holds a count and no view.
            received.append(stream, offset, need->bytes);
            offset += need->bytes;
            ++reads;
            continue;
        }
        const auto& done = std::get<sr::Complete>(state);
        EXPECT_EQ(reads, 2);  // the prefix, then the payload
        // Equal sizes show that the reads stopped exactly at the end of the record.
        EXPECT_EQ(done.consumed, received.size());
        auto env = tessel::decode_relay_record(done.payload);
        ASSERT_TRUE(env) << env.error();
        EXPECT_EQ(env->seq, 1u);
        const auto* depth = std::get_if<tessel::DepthRecord>(&env->record);
        // Stops the test before the null pointer is used, should the record decode as another
        // type.
        ASSERT_NE(depth, nullptr);
        EXPECT_EQ(depth->symbol, "AAPL");
        EXPECT_EQ(depth->price, 187.25);
        break;
    }
}

}  // namespace
