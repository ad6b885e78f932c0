// The recording format: what the writer puts down comes back unchanged, and a damaged file is
// read up to its damage and no further, with the damage's offset and reason.

#include "recording.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/crc.hpp>
#include "tessel/relay/relay_record.hpp"

namespace {

namespace rec = tessel::recording;
using testing::HasSubstr;

rec::Header sample_header() {
    return rec::Header{"AAPL", rec::Transport::quic, true, 1'765'000'000'123'456'789ULL,
                       "tessel-record test"};
}

// The result depends on n alone, so a test can call this again with the same n to get the expected
// records instead of keeping the ones it wrote.
std::vector<rec::Record> sample_records(int n) {
    std::vector<rec::Record> out;
    for (int i = 0; i < n; ++i) {
        rec::Record r;
        r.receive_time_ns = 1'765'000'000'000'000'000ULL + static_cast<std::uint64_t>(i) * 1000;
        r.delivery = static_cast<rec::Delivery>(i % 3);
        // Binary payloads of varying length, the empty one included.
        r.payload.assign(static_cast<std::size_t>(i % 50), static_cast<char>(0x80 + i % 100));
        // The length 3 is given because the literal starts with a NUL, which would otherwise end
        // it. Index 0 gets these bytes too, so the first payload that is really empty is at index
        // 50 (50 % 50 is 0, 50 % 7 is 1); shorter samples hold none.
        if (i % 7 == 0) r.payload += std::string("\0\xff\x01", 3);
        out.push_back(std::move(r));
    }
    return out;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "recording-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a string that
        // is not const.
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

struct ReadBack {
    std::vector<rec::Record> records;
    std::optional<rec::Damage> damage;
};

// Reads with EXPECT rather than ASSERT, since ASSERT needs a function returning void; if the bytes
// do not open, the test is marked failed and the caller gets an empty result. The damage is asked
// for only once next() has returned null, when the reader has met it or the end.
ReadBack read_all(std::string_view bytes) {
    auto reader = rec::Reader::open(bytes);
    EXPECT_TRUE(reader) << reader.error();
    ReadBack out;
    if (!reader) return out;
    while (const auto* r = reader->next()) out.records.push_back(*r);
    out.damage = reader->damage();
    // Asking again after the end or the damage serves nothing more.
    EXPECT_EQ(reader->next(), nullptr);
    return out;
}

TEST(Recording, WriterOutputReadsBackRecordForRecordAcrossFrames) {
    TempDir dir;
    const auto path = dir.path / "round.tsrec";
    const auto records = sample_records(500);
    {
        // The payloads alone come to about 12 KB, so a frame size of 1000 spreads the records over
        // many frames.
        auto writer = rec::Writer::create(path, sample_header(), {.frame_bytes = 1000});
        ASSERT_TRUE(writer) << writer.error();
        for (const auto& r : records) ASSERT_TRUE(writer->append(r));
        EXPECT_EQ(writer->records(), 500u);
        ASSERT_TRUE(writer->close());
    }
    auto bytes = rec::read_file(path);
    ASSERT_TRUE(bytes) << bytes.error();
    auto reader = rec::Reader::open(*bytes);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->header(), sample_header());
    // This opens a second reader over the same bytes; the first one served only for the header.
    const auto back = read_all(*bytes);
    EXPECT_EQ(back.records, records);
    EXPECT_FALSE(back.damage);
}

TEST(Recording, DestroyingTheWriterClosesTheFileWithItsPendingFrame) {
    TempDir dir;
    const auto path = dir.path / "dtor.tsrec";
    {
        auto writer = rec::Writer::create(path, sample_header());
        ASSERT_TRUE(writer);
        // There is no close() after this on purpose: the end of the scope has to put the three
        // records on disk before the file is read below.
        for (const auto& r : sample_records(3)) ASSERT_TRUE(writer->append(r));
    }
    auto bytes = rec::read_file(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(read_all(*bytes).records, sample_records(3));
}

// A write that fails part-way (here at the process's file-size limit, as at a full disk) cuts
// the file back to its last whole frame: the reader takes it to its end with no damage, and the
// writer counts only what the file holds and takes nothing more.
TEST(Recording, AWriteThatFailsPartWayLeavesTheLastWholeFrame) {
    TempDir dir;
    const auto path = dir.path / "limited.tsrec";
    // Payloads zstd cannot shrink, four to a frame: each frame is about 4 KB on disk, so the
    // limit falls inside the third.
    std::mt19937 noise(7);
    // Only the times and deliveries of these records are kept; the loop below replaces the
    // payloads. The fixed seed makes the noise the same on every run.
    std::vector<rec::Record> records = sample_records(40);
    for (auto& r : records) {
        r.payload.resize(1000);
        for (auto& c : r.payload) c = static_cast<char>(noise());
    }
    // A record takes 13 bytes besides its payload, so a frame holds 4 * 1013 = 4052 bytes before
    // packing. Two frames end a little above 8 KB and a third would end above 12 KB, so 10,000
    // cuts into the third. Changing the payload size, the frame size or this limit changes the
    // count of 8 expected below.
    constexpr rlim_t limit = 10'000;
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
    // instead, which is the error the writer has to report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit lower = old_limit;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    lower.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    // The limit and the signal handler belong to the whole process, so what happens under them is
    // stored here and checked after both are restored. An ASSERT in between would return early and
    // leave them changed for later tests.
    std::optional<std::string> failure;
    std::optional<rec::Writer> writer;
    {
        auto created = rec::Writer::create(path, sample_header(), {.frame_bytes = 4000});
        if (created) writer.emplace(std::move(*created));
    }
    std::size_t appended = 0;
    while (writer && !failure && appended < records.size()) {
        if (auto ok = writer->append(records[appended++]); !ok) failure = ok.error();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(failure) << "the limit was never reached";
    EXPECT_EQ(*failure, "cannot write " + path.string() + ": File too large");

    const auto size = std::filesystem::file_size(path);
    // A write cut short by the limit would fill the file to exactly 10,000 bytes, so a smaller
    // size shows that the partial frame was removed.
    EXPECT_LT(size, limit);
    EXPECT_EQ(size, writer->file_bytes());
    auto bytes = rec::read_file(path);
    ASSERT_TRUE(bytes);
    const auto back = read_all(*bytes);
    EXPECT_FALSE(back.damage) << back.damage->text();
    EXPECT_EQ(back.records.size(), 8u) << "two whole frames";
    EXPECT_EQ(writer->records(), back.records.size());
    EXPECT_TRUE(std::equal(back.records.begin(), back.records.end(), records.begin()));

    // After the failure the writer refuses a record that would be fine by itself, and close()
    // reports failure too; neither may change the file.
    EXPECT_FALSE(writer->append(records.front()));
    EXPECT_FALSE(writer->close());
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// A file of three frames of 4 records each, and where each frame starts.
struct ThreeFrames {
    std::string bytes;
    std::vector<std::size_t> frame_at;
    std::vector<rec::Record> records = sample_records(12);

    // Encodes the frames directly rather than through a Writer, so that the test decides where
    // each one starts. Frame 1, for example, holds records 4 to 7.
    ThreeFrames() {
        bytes = rec::encode_header(sample_header());
        for (int f = 0; f < 3; ++f) {
            frame_at.push_back(bytes.size());
            bytes += rec::encode_frame(std::span(records).subspan(4 * f, 4));
        }
    }
};

// A frame whose checksum is right around the given uncompressed bytes, so the reader has to
// find the fault in the records themselves.
std::string frame_around(const std::string& raw, std::uint32_t count) {
    // The buffer starts at zstd's worst-case size and is then cut to the length the compressor
    // returns.
    std::string packed(ZSTD_compressBound(raw.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 1));
    std::string sizes;
    for (std::uint32_t v : {static_cast<std::uint32_t>(raw.size()),
                            static_cast<std::uint32_t>(packed.size()), count}) {
        // Each number goes out lowest byte first: a raw size of 16 becomes 10 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) sizes.push_back(static_cast<char>(v >> (8 * i)));
    }
    // The checksum covers the three sizes and the packed data but not the magic, so a changed
    // record count shows as a checksum mismatch and a changed magic is reported as such.
    boost::crc_32_type crc;
    crc.process_bytes(sizes.data(), sizes.size());
    crc.process_bytes(packed.data(), packed.size());
    std::string out(rec::frame_magic);
    out += sizes;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc.checksum() >> (8 * i)));
    return out + packed;
}

struct DamageCase {
    const char* name;
    // Damages the file; returns the offset the reader must report.
    std::function<std::size_t(ThreeFrames&)> damage;
    // This is a multiple of 4 in each case, because a damaged frame serves none of its records,
    // not even those ahead of the fault.
    std::size_t served;  // records read before the damage
    const char* reason;
};

TEST(Recording, DamageStopsTheReaderAtItsOffsetWithNothingServedPastIt) {
    const std::vector<DamageCase> cases = {
        {"truncated mid-record",
         [](ThreeFrames& f) {
             f.bytes.resize(f.bytes.size() - 3);
             return f.frame_at[2];
         },
         8, "truncated frame"},
        {"truncated inside a frame header",
         [](ThreeFrames& f) {
             f.bytes.resize(f.frame_at[2] + 7);
             return f.frame_at[2];
         },
         8, "truncated frame header"},
        {"flipped byte in the second frame's data",
         [](ThreeFrames& f) {
             // A frame header takes 20 bytes (magic, three sizes, checksum, 4 each), so offset 25
             // is the sixth byte of the packed data.
             f.bytes[f.frame_at[1] + 25] ^= 0x10;
             return f.frame_at[1];
         },
         4, "checksum mismatch"},
        {"flipped byte in the first frame's record count",
         [](ThreeFrames& f) {
             // Offset 12 is past the magic and the two sizes, at the low byte of the count.
             f.bytes[f.frame_at[0] + 12] ^= 0x01;
             return f.frame_at[0];
         },
         0, "checksum mismatch"},
        {"garbage where the third frame starts",
         [](ThreeFrames& f) {
             f.bytes[f.frame_at[2]] = 'X';
             return f.frame_at[2];
         },
         8, "bad frame magic"},
        {"a record longer than its frame",
         [](ThreeFrames& f) {
             // A record is a 4-byte length, an 8-byte time, a delivery byte and the payload. This
             // length claims 255 bytes where only the three of "abc" follow.
             std::string raw("\xff\x00\x00\x00", 4);
             raw += std::string(9, '\0') + "abc";
             f.bytes.resize(f.frame_at[2]);
             f.bytes += frame_around(raw, 1);
             return f.frame_at[2];
         },
         8, "overruns its frame"},
        {"bytes left over after the counted records",
         [](ThreeFrames& f) {
             // The length is 1, so the record ends after "a" and the "b" is left over.
             std::string raw("\x01\x00\x00\x00", 4);
             raw += std::string(9, '\0') + "ab";
             f.bytes.resize(f.frame_at[1]);
             f.bytes += frame_around(raw, 1);
             return f.frame_at[1];
         },
         4, "after its 1 records"},
        {"an unknown delivery",
         [](ThreeFrames& f) {
             std::string raw("\x00\x00\x00\x00", 4);
             raw += std::string(8, '\0') + "\x09";
             f.bytes.resize(f.frame_at[1]);
             f.bytes += frame_around(raw, 1);
             return f.frame_at[1];
         },
         4, "unknown delivery 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the damage is done in place.
        ThreeFrames file;
        const auto offset = c.damage(file);
        const auto back = read_all(file.bytes);
        ASSERT_TRUE(back.damage);
        EXPECT_EQ(back.damage->offset, offset);
        EXPECT_THAT(back.damage->reason, HasSubstr(c.reason));
        EXPECT_THAT(back.damage->text(), HasSubstr("offset " + std::to_string(offset)));
        const std::vector<rec::Record> expected(file.records.begin(),
                                                file.records.begin() + c.served);
        EXPECT_EQ(back.records, expected);
    }
}

TEST(Recording, AFileThatIsNoRecordingOrTooNewIsRefusedAtTheHeader) {
    const auto header = rec::encode_header(sample_header());
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    auto newer = header;
    // The header checksum is not redone, so the reader has to refuse the version before it
    // compares checksums.
    newer[8] = 2;  // version 2, little-endian
    auto flipped = header;
    flipped[header.size() - 6] ^= 0x20;  // inside the writer version text
    const std::vector<Case> cases = {
        {"wrong magic", "PK\x03\x04" + header.substr(4), "offset 0: not a recording"},
        {"empty file", "", "offset 0: not a recording"},
        {"newer format version", newer, "offset 8: format version 2 is newer"},
        {"flipped header byte", flipped, "offset 8: header checksum mismatch"},
        {"truncated header", header.substr(0, header.size() - 1), "truncated header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = rec::Reader::open(c.bytes);
        ASSERT_FALSE(reader);
        EXPECT_THAT(reader.error(), HasSubstr(c.error));
    }
}

}  // namespace

namespace {

// The committed sample (a minute of the simulator over QUIC, with the LULD band) that the demo
// replays: it must stay readable whole, and every record in it must be one the viewer decodes.
TEST(Recording, TheCommittedSampleIsAWholeMinuteOfDecodableRecords) {
    auto bytes = rec::read_file(std::string(TESSEL_FIXTURES_DIR) + "/recordings/sample.tsrec");
    ASSERT_TRUE(bytes) << bytes.error();
    auto reader = rec::Reader::open(*bytes);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->header().symbol, "DEMO");
    EXPECT_EQ(reader->header().transport, rec::Transport::quic);
    EXPECT_TRUE(reader->header().luld);
    std::size_t n = 0;
    std::size_t luld = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    while (const auto* r = reader->next()) {
        // From here on n counts from one, which is how the failure message below numbers the
        // records.
        if (n++ == 0) first = r->receive_time_ns;
        EXPECT_GE(r->receive_time_ns, last);
        last = r->receive_time_ns;
        const auto env = tessel::decode_relay_record(r->payload);
        ASSERT_TRUE(env) << "record " << n << ": " << env.error();
        luld += std::holds_alternative<tessel::LuldRecord>(env->record);
    }
    EXPECT_FALSE(reader->damage());
    EXPECT_GT(n, 5000u);
    EXPECT_GT(luld, 0u);
    // In nanoseconds this is 55 seconds, which leaves some slack below the full minute.
    EXPECT_GE(last - first, 55'000'000'000ULL);
}

}  // namespace
