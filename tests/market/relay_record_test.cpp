// The relay record decoder against the payloads in tests/fixtures/relay (written by an
// independent MessagePack encoder, see tests/fixtures/relay/gen), plus byte sequences that
// probe the tokenizer underneath: payloads that end inside a header, lying lengths, deep
// nesting.

#include "tessel/relay/relay_record.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using tessel::L2Envelope;
using testing::HasSubstr;

// TESSEL_FIXTURES_DIR is a macro supplied by the build; the trailing slash lets file names be
// appended directly.
const std::string kRelayDir = std::string(TESSEL_FIXTURES_DIR) + "/relay/";

// The payload in a heap block of exactly its size, so that a sanitizer build catches any
// read past its end.
class ExactBuffer {
  public:
    explicit ExactBuffer(std::string_view bytes)
        : size_(bytes.size()), data_(std::make_unique<std::byte[]>(bytes.size())) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
    }
    std::span<const std::byte> span() const { return {data_.get(), size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  private:
    std::size_t size_;
    std::unique_ptr<std::byte[]> data_;
};

// The buffer is freed on return, so the decoded record has to own its strings; a view into the
// payload would dangle here.
tessel::Result<L2Envelope> decode(std::string_view bytes) {
    const ExactBuffer buf(bytes);
    return tessel::decode_relay_record(buf.span());
}

// The cast brings each byte into 0 to 255 where char is signed, so each one prints as exactly two
// digits.
std::string hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

// ---------------------------------------------------------------------------------------
// A decoded envelope as one line per field, doubles in their shortest exact form, so that
// equal texts mean bit-equal values (NaN included) and a mismatch shows the field.

std::string text(const std::string& s) {
    // JSON quoting makes empty texts, trailing spaces and control characters visible. dump throws
    // on invalid UTF-8, so the strings given to it must be well formed.
    return json(s).dump();
}
std::string num(double d) {
    // The default format gives the shortest text that reads back as the same double, and it keeps
    // -0 apart from 0.
    return fmt::format("{}", d);
}

std::string describe(const tessel::SnapshotEntry& e) {
    return fmt::format("{{position={} side={} price={} size={} exchange={}}}", e.position,
                       text(e.side), num(e.price), e.size, text(e.exchange));
}

// Each entry gets its own indented line, and an empty list stays as "[]".
std::string describe(const std::vector<tessel::SnapshotEntry>& entries) {
    std::string out = "[";
    for (const auto& e : entries) out += "\n    " + describe(e);
    return out + "]";
}

std::string describe(const L2Envelope& env) {
    std::string out = fmt::format("seq={}\n", env.seq);
    std::visit(
        [&out](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // r arrives as a const reference, so R is the decayed type; without that none of these
            // comparisons would match.
            if constexpr (std::is_same_v<R, tessel::DepthRecord>) {
                out += fmt::format(
                    "type=depth\nsymbol={}\nposition={}\noperation={}\nside={}\nprice={}\n"
                    "size={}\nexchange={}\n",
                    text(r.symbol), r.position, r.operation, text(r.side), num(r.price), r.size,
                    text(r.exchange));
            } else if constexpr (std::is_same_v<R, tessel::TradeRecord>) {
                out += fmt::format(
                    "type=trade\nsymbol={}\ntime={}\nprice={}\nsize={}\nexchange={}\n",
                    text(r.symbol), text(r.time), num(r.price), r.size, text(r.exchange));
            } else if constexpr (std::is_same_v<R, tessel::RtVolumeRecord>) {
                out += fmt::format("type=rt_volume\nsymbol={}\ntotal_volume={}\nvwap={}\n",
                                   text(r.symbol), num(r.total_volume), num(r.vwap));
            } else if constexpr (std::is_same_v<R, tessel::ContractInfoRecord>) {
                out += fmt::format(
                    "type=contract_info\nsymbol={}\nlong_name={}\nindustry={}\ncategory={}\n",
                    text(r.symbol), text(r.long_name), text(r.industry), text(r.category));
            } else if constexpr (std::is_same_v<R, tessel::SnapshotRecord>) {
                out += fmt::format("type=snapshot\nsymbol={}\nbids={}\nasks={}\n", text(r.symbol),
                                   describe(r.bids), describe(r.asks));
            } else if constexpr (std::is_same_v<R, tessel::DepthStatusRecord>) {
                out += fmt::format("type=depth_status\nsymbol={}\nmessage={}\n", text(r.symbol),
                                   text(r.message));
            } else {
                // If the variant gains another alternative, this stops the build instead of
                // letting the new type be printed as a luld record.
                static_assert(std::is_same_v<R, tessel::LuldRecord>);
                // A missing indicator prints as bare null, whereas an indicator whose text is
                // "null" prints with quotes, so the two cannot be confused.
                out +=
                    fmt::format("type=luld\nsymbol={}\nlimit_up={}\nlimit_down={}\nindicator={}\n",
                                text(r.symbol), num(r.limit_up), num(r.limit_down),
                                r.indicator ? text(*r.indicator) : "null");
            }
        },
        env.record);
    return out;
}

// ---------------------------------------------------------------------------------------
// The manifest's expected envelope. Integers beyond 2^53 and non-finite floats are texts
// there, since JSON numbers cannot carry them exactly.

template <class Int>
Int integer(const json& v) {
    // from_chars takes no leading space or plus sign, and the check on end rejects leftovers such
    // as "12x", so the whole text must be the number. Values that do not fit Int fail through ec.
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        Int out{};
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc{} || end != s.data() + s.size()) {
            throw std::runtime_error("bad integer text in manifest: " + s);
        }
        return out;
    }
    // This test must precede is_number_integer, which is also true for unsigned values; reading
    // one above the int64 maximum as signed would change it. For Int = int32, 2147483648 is
    // refused here.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            throw std::runtime_error("integer out of range in manifest: " + v.dump());
        }
        return static_cast<Int>(u);
    }
    // Integers parsed from JSON text get here only when negative, since the parser stores the
    // others as unsigned. Both bounds are still checked, and the upper one is compared as unsigned
    // only once i is known to be positive.
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0 && !std::is_signed_v<Int>) throw std::runtime_error("negative: " + v.dump());
        if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) >
                          static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
            throw std::runtime_error("integer out of range in manifest: " + v.dump());
        }
        return static_cast<Int>(i);
    }
    // A number written with a fraction, such as 5.0, is a float to the parser and ends up here
    // instead of being rounded.
    throw std::runtime_error("not an integer in manifest: " + v.dump());
}

// Only the three non-finite names are accepted as text. A number written as an integer is
// converted, so 5 and 5.0 mean the same price.
double real(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
        throw std::runtime_error("bad float text in manifest: " + s);
    }
    return v.get<double>();
}

std::string str(const json& v) {
    return v.get<std::string>();
}

// Lookups use at, which throws on a missing key, so an incomplete manifest entry cannot pass as a
// default value.
std::vector<tessel::SnapshotEntry> entries(const json& list) {
    std::vector<tessel::SnapshotEntry> out;
    for (const auto& e : list) {
        out.push_back({integer<std::int32_t>(e.at("position")), str(e.at("side")),
                       real(e.at("price")), integer<std::int64_t>(e.at("size")),
                       str(e.at("exchange"))});
    }
    return out;
}

// Builds the expected record from the manifest alone, without the decoder, so that a decoding
// mistake cannot appear on both sides of the comparison. Sequence and symbol are common to all
// types and are read before the branch.
L2Envelope expected_envelope(const json& j) {
    L2Envelope env;
    env.seq = integer<std::uint64_t>(j.at("seq"));
    const std::string type = str(j.at("type"));
    const std::string symbol = str(j.at("symbol"));
    if (type == "depth") {
        env.record = tessel::DepthRecord{symbol,
                                         integer<std::int32_t>(j.at("position")),
                                         integer<std::int32_t>(j.at("operation")),
                                         str(j.at("side")),
                                         real(j.at("price")),
                                         integer<std::int64_t>(j.at("size")),
                                         str(j.at("exchange"))};
    } else if (type == "trade") {
        env.record =
            tessel::TradeRecord{symbol, str(j.at("time")), real(j.at("price")),
                                integer<std::int64_t>(j.at("size")), str(j.at("exchange"))};
    } else if (type == "rt_volume") {
        env.record = tessel::RtVolumeRecord{symbol, real(j.at("total_volume")), real(j.at("vwap"))};
    } else if (type == "contract_info") {
        env.record = tessel::ContractInfoRecord{symbol, str(j.at("long_name")),
                                                str(j.at("industry")), str(j.at("category"))};
    } else if (type == "snapshot") {
        env.record = tessel::SnapshotRecord{symbol, entries(j.at("bids")), entries(j.at("asks"))};
    } else if (type == "depth_status") {
        env.record = tessel::DepthStatusRecord{symbol, str(j.at("message"))};
    } else if (type == "luld") {
        // The key has to be present even when there is no indicator; null stands for the absent
        // optional.
        const json& ind = j.at("indicator");
        env.record =
            tessel::LuldRecord{symbol, real(j.at("limit_up")), real(j.at("limit_down")),
                               ind.is_null() ? std::nullopt : std::optional<std::string>(str(ind))};
    } else {
        // Stopping here keeps a misspelled type from being compared as a default-constructed
        // record.
        throw std::runtime_error("unknown type in manifest: " + type);
    }
    return env;
}

// ---------------------------------------------------------------------------------------
// Fixture cases

struct FixtureCase {
    std::string name;
    std::string bytes;
    json entry;  // the case's manifest entry

    // Any value other than "ok" marks a case that must be rejected. Only accepted cases have their
    // "envelope" read, and "error_contains" is optional.
    bool accepted() const { return entry.at("expect") == "ok"; }
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its name and payload
// in hex.
void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.name << " [" << hex(c.bytes) << "]";
}

std::string read_file(const std::string& path) {
    // Binary mode prevents newline translation, which could alter payload bytes such as 0x0a on
    // some platforms.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // Stream buffer iterators read raw bytes; formatted extraction would skip those that look like
    // white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<FixtureCase> load_cases() {
    std::ifstream in(kRelayDir + "cases.json");
    // A missing manifest gives an empty list instead of an exception, because this runs while
    // tests are being registered, outside any test that could report it. A payload file that is
    // listed but missing still throws.
    if (!in) return {};
    std::vector<FixtureCase> out;
    // The range-for keeps the parsed temporary alive for the whole loop, and each case stores its
    // own copy of its entry.
    for (auto& c : json::parse(in)) {
        out.push_back(
            {c.at("name").get<std::string>(), read_file(kRelayDir + str(c.at("file"))), c});
    }
    return out;
}

const std::vector<FixtureCase>& fixture_cases() {
    // Loaded on the first call and then shared, so the parameterized suite and the framing tests
    // walk the same list without reading the files again.
    static const std::vector<FixtureCase> cases = load_cases();
    return cases;
}

// With no cases, ValuesIn would generate no tests and the framing loops would pass without
// checking a thing; this turns that into a failure.
TEST(RelayFixtureManifest, IsPresent) {
    ASSERT_FALSE(fixture_cases().empty()) << "no cases in " << kRelayDir << "cases.json";
}

class RelayFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(RelayFixture, DecodesAsListed) {
    const FixtureCase& c = GetParam();
    const ExactBuffer buf(c.bytes);
    // The decoder takes bytes or text, and both calls must agree: equal envelopes for accepted
    // payloads, an error from each for rejected ones.
    const auto got = tessel::decode_relay_record(buf.span());
    const auto got_text = tessel::decode_relay_record(buf.view());
    if (c.accepted()) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(describe(*got), describe(expected_envelope(c.entry.at("envelope"))));
        ASSERT_TRUE(got_text.has_value()) << got_text.error();
        EXPECT_EQ(describe(*got_text), describe(*got));
    } else {
        // The streamed text is evaluated only when the assertion fails, that is, when got does
        // hold a value to describe.
        ASSERT_FALSE(got.has_value()) << "accepted as:\n" << describe(*got);
        EXPECT_FALSE(got.error().empty());
        // The wording is compared only where the manifest asks for it; otherwise any non-empty
        // error will do.
        if (c.entry.contains("error_contains")) {
            EXPECT_THAT(got.error(), HasSubstr(str(c.entry.at("error_contains"))));
        }
        EXPECT_FALSE(got_text.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayFixture, testing::ValuesIn(fixture_cases()),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                             // The name becomes part of the test's name, so manifest names must be
                             // unique and made of letters, digits and underscores.
                             return info.param.name;
                         });

// A record is one complete map: no prefix of an accepted payload is one, and nothing may
// follow it.
TEST(RelayRecordFraming, EveryStrictPrefixOfAnAcceptedPayloadIsRejected) {
    for (const auto& c : fixture_cases()) {
        if (!c.accepted()) continue;
        // Starts at the empty payload and stops one byte short of the full one. decode copies each
        // cut into its own block, so reading past the cut leaves the allocation instead of finding
        // the rest of the payload.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            const auto got = decode(std::string_view(c.bytes).substr(0, n));
            EXPECT_FALSE(got.has_value()) << c.name << " cut to " << n << " bytes";
        }
    }
}

TEST(RelayRecordFraming, AnyByteAfterAnAcceptedPayloadIsRejected) {
    for (const auto& c : fixture_cases()) {
        if (!c.accepted()) continue;
        // In MessagePack these are the integer 0, nil, an empty map and the one byte the format
        // never uses, so both valid and invalid followers are tried.
        for (const char extra : {'\x00', '\xc0', '\x80', '\xc1'}) {
            // The extra byte is added as a char, not as a C string, so the zero byte really
            // lengthens the payload.
            EXPECT_FALSE(decode(c.bytes + extra).has_value())
                << c.name << " followed by " << hex({&extra, 1});
        }
    }
}

// ---------------------------------------------------------------------------------------
// Hand-written byte sequences

std::string bytes(std::initializer_list<int> v) {
    // Takes ints because values above 0x7f would be a narrowing error in a list of signed chars.
    // Appending one char at a time also keeps zero bytes, which a string literal passed as a
    // pointer would end at.
    std::string out;
    for (const int b : v) out += static_cast<char>(b);
    return out;
}

// fixmap with `pairs` pairs, then "seq": 1, "type": "depth".
std::string record_start(int pairs) {
    // The count sits in the low four bits of the header, so pairs must be 0 to 15, and it includes
    // the two pairs written here: 8 gives 0x88. The literal is split before "depth" because a hex
    // escape takes in every hex digit after it, and d and e would join \xa5.
    return bytes({0x80 | pairs}) +
           "\xa3seq\x01\xa4type\xa5"
           "depth";
}

// Six pairs, which with the two from record_start make 8. The float64 case in the table cuts 15
// bytes off the end, namely the price pair (7 bytes) and the size pair (8 bytes), so the order and
// encoding of those two must not change without adjusting that cut.
const std::string kDepthFields =
    "\xa6symbol\xa4"
    "AAPL\xa8position\x03\xa9operation\x01\xa4side\xa3"
    "bid"
    "\xa5price\x05\xa4size\xcd\x01\x2c";

struct ByteCase {
    // Free text with spaces, so it cannot serve as a test name; the suite names its cases by
    // index, and PrintTo shows this text.
    const char* what;
    std::string bytes;
};

void PrintTo(const ByteCase& c, std::ostream* os) {
    *os << c.what << " [" << hex(c.bytes) << "]";
}

class RelayRecordTruncatedTokens : public testing::TestWithParam<ByteCase> {};

TEST_P(RelayRecordTruncatedTokens, AreRejected) {
    // Only the rejection counts here, since the wording may differ with the place where the input
    // stops.
    EXPECT_FALSE(decode(GetParam().bytes).has_value());
}

// The tokenizer keeps a partial header across calls; each of these ends inside one.
INSTANTIATE_TEST_SUITE_P(
    HandWritten, RelayRecordTruncatedTokens,
    testing::Values(
        ByteCase{"only a map16 header byte", bytes({0xde})},
        ByteCase{"map16 header missing its second length byte", bytes({0xde, 0x00})},
        ByteCase{"map32 header with two length bytes", bytes({0xdf, 0x00, 0x00})},
        ByteCase{"key ends after its str8 header byte", bytes({0x81, 0xd9})},
        ByteCase{"key ends after its str8 length", bytes({0x81, 0xd9, 0x03})},
        ByteCase{"key str16 with one length byte", bytes({0x81, 0xda, 0x00})},
        ByteCase{"seq ends after the uint64 header byte", bytes({0x81, 0xa3, 's', 'e', 'q', 0xcf})},
        ByteCase{"seq uint64 with three of eight bytes",
                 bytes({0x81, 0xa3, 's', 'e', 'q', 0xcf, 0x00, 0x00, 0x00})},
        ByteCase{"price float64 with seven of eight bytes",
                 record_start(8) + kDepthFields.substr(0, kDepthFields.size() - 15) + "\xa5price" +
                     bytes({0xcb, 0x40, 0x67, 0x68, 0x00, 0x00, 0x00, 0x00})},
        ByteCase{"value ends after a str8 header byte",
                 record_start(3) + "\xa6symbol" + bytes({0xd9})},
        ByteCase{"value ends after a bin32 header byte and two length bytes",
                 record_start(3) + "\xa6symbol" + bytes({0xc6, 0x00, 0x00})},
        ByteCase{"unknown value ends after an ext32 header claiming 4 GB",
                 record_start(3) + "\xa1x" + bytes({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01})},
        ByteCase{"unknown value ends after a fixext8 type byte",
                 record_start(3) + "\xa1x" + bytes({0xd7, 0x01, 0x00})},
        ByteCase{"unknown array16 claims 65535 items, holds two",
                 record_start(3) + "\xa1x" + bytes({0xdc, 0xff, 0xff, 0xc0, 0xc0})},
        ByteCase{"unknown map32 claims 2^32-1 pairs, holds none",
                 record_start(3) + "\xa1x" + bytes({0xdf, 0xff, 0xff, 0xff, 0xff})},
        ByteCase{"all fields present, last value's int16 cut",
                 record_start(9) + kDepthFields + "\xa1x" + bytes({0xd1, 0x00})}),
    [](const testing::TestParamInfo<ByteCase>& info) { return std::to_string(info.index); });

TEST(RelayRecordHandWritten, TheFieldsUsedAboveFormAnAcceptedRecord) {
    // Guards the truncation table: each of its cases is a cut of this well-formed record.
    const auto got = decode(record_start(8) + kDepthFields);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The price is encoded as the integer 5 and must come out as 5.0. The size bytes 0x01 0x2c are
    // 256 + 44 = 300, and the exchange, which the payload leaves out, becomes an empty text.
    EXPECT_EQ(describe(*got),
              describe(L2Envelope{1, tessel::DepthRecord{"AAPL", 3, 1, "bid", 5.0, 300, ""}}));
}

TEST(RelayRecordHandWritten, NestedUnknownValuesAreSkippedWithoutRecursionLimitsBreakingIt) {
    constexpr int kModerate = 64;
    constexpr int kDeep = 200000;
    // Adds a ninth pair, with a key the record does not know, whose value each payload below
    // supplies; hence record_start(9).
    const std::string fields = kDepthFields + "\xa1x";

    // A nested value of ordinary depth is skipped like any other.
    const auto moderate =
        decode(record_start(9) + fields + std::string(kModerate, '\x91') + "\xc0");
    ASSERT_TRUE(moderate.has_value()) << moderate.error();
    // The known fields must come through unchanged although an unknown value was skipped.
    EXPECT_EQ(std::get<tessel::DepthRecord>(moderate->record).size, 300);

    // Very deep nesting must come back with an answer, not exhaust the stack; without its
    // innermost value it is incomplete and must fail.
    (void)decode(record_start(9) + fields + std::string(kDeep, '\x91') + "\xc0");
    EXPECT_FALSE(decode(record_start(9) + fields + std::string(kDeep, '\x91')).has_value());
    // 0x81 opens a map of one pair, so each following map is the key of the one before it. This
    // takes the nesting through keys, where the line above takes it through array items.
    EXPECT_FALSE(decode(record_start(9) + fields + std::string(kDeep, '\x81')).has_value());
}

}  // namespace
