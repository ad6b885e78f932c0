// The wire codec against the byte examples and message layouts of the TWS API protocol.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/broker/tws/codec.hpp"

namespace tessel::tws {
namespace {

// Values above 0x7f, such as 0xFF, keep their bit pattern through the cast to char. Appending one
// by one also keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// "a|b||" -> {"a","b","",""}: the sheet writes payloads with NULs shown as "|".
Fields bars(std::string_view s) {
    Fields f;
    std::size_t start = 0;
    // Each pass adds one field and stops only after adding the piece behind the last bar. So
    // "98|7" gives two fields, "71|2|1100|" gives four with an empty last one, and an empty text
    // gives one empty field.
    for (;;) {
        auto bar = s.find('|', start);
        // On the last piece bar is npos, so the count is huge and substr cuts it at the end of the
        // text.
        f.emplace_back(s.substr(start, bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return f;
}

TEST(TwsCodec, FramesMatchTheByteExamples) {
    // The four bytes 0, 0, 0, 9 are a big-endian count of the nine bytes after them; the four
    // bytes ahead of the count are not included in it.
    EXPECT_EQ(encode_hello(), bytes({0x41, 0x50, 0x49, 0x00, 0x00, 0x00, 0x00, 0x09, 0x76, 0x31,
                                     0x30, 0x30, 0x2e, 0x2e, 0x31, 0x38, 0x37}));
    // Each field ends in its own NUL, and so does an empty one: "71", "2", "7" and "" take 3 + 2 +
    // 2 + 1 = 8 bytes, the length in the header.
    EXPECT_EQ(encode_frame(start_api(7)),
              bytes({0x00, 0x00, 0x00, 0x08, 0x37, 0x31, 0x00, 0x32, 0x00, 0x37, 0x00, 0x00}));
    // The gateway's side, as the fake gateway writes it.
    EXPECT_EQ(encode_frame({"187", "20250425 15:23:54 EST"}),
              bytes({0x00, 0x00, 0x00, 0x1a}) + std::string("187\0"
                                                            "20250425 15:23:54 EST\0",
                                                            26));
    // The length 15 is passed by hand because the text holds NULs; without it std::string would
    // stop after "15". It is also the payload size, 3 + 2 + 10.
    EXPECT_EQ(encode_frame({"15", "1", "DU1234567"}),
              bytes({0x00, 0x00, 0x00, 0x0f}) + std::string("15\0"
                                                            "1\0"
                                                            "DU1234567\0",
                                                            15));
    EXPECT_EQ(encode_frame({"9", "1", "1"}), bytes({0, 0, 0, 6, 0x39, 0, 0x31, 0, 0x31, 0}));
    // Only the header is compared here: 2 + 2 + 3 + 5 + 41 + 1 = 54 bytes, or 0x36, where the last
    // 1 is the empty field's NUL.
    EXPECT_EQ(encode_frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""})
                  .substr(0, 4),
              bytes({0, 0, 0, 0x36}));
}

// One frame goes through the whole receiving path in order: header to length, payload to fields,
// fields to row. It is also encoded again, so the two directions cannot drift apart.
TEST(TwsCodec, DecodesTheMarketDepthL2Example) {
    const auto frame =
        bytes({0x00, 0x00, 0x00, 0x22, 0x31, 0x33, 0x00, 0x31, 0x00, 0x31, 0x30, 0x30, 0x31,
               0x00, 0x30, 0x00, 0x41, 0x52, 0x43, 0x41, 0x00, 0x30, 0x00, 0x31, 0x00, 0x31,
               0x38, 0x35, 0x2e, 0x32, 0x35, 0x00, 0x33, 0x30, 0x30, 0x00, 0x31, 0x00});
    auto len = frame_length(reinterpret_cast<const unsigned char*>(frame.data()));
    ASSERT_TRUE(len.has_value());
    // The length counts the payload alone, 34 of the 38 bytes, so a reader takes four bytes first
    // and then exactly this many.
    ASSERT_EQ(len.value(), frame.size() - 4);
    auto fields = split_fields(std::string_view(frame).substr(4));
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields.value(),
              (Fields{"13", "1", "1001", "0", "ARCA", "0", "1", "185.25", "300", "1"}));
    EXPECT_EQ(encode_frame(fields.value()), frame);
    auto row = decode_depth(fields.value());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->req_id, 1001);
    EXPECT_EQ(row->position, 0);
    EXPECT_EQ(row->market_maker, "ARCA");
    EXPECT_EQ(row->operation, 0);
    EXPECT_EQ(row->side, 1);
    EXPECT_EQ(row->price, 185.25);
    EXPECT_EQ(row->size, 300.0);
    EXPECT_TRUE(row->smart_depth);
    // The id is found without decoding the row, from the message type in the first field; for this
    // type it is the third field.
    EXPECT_EQ(request_id_of(fields.value()), 1001);

    // MARKET_DEPTH (12) has no market maker and puts operation and side one field earlier.
    auto plain = decode_depth({"12", "1", "5", "3", "2", "0", "10.5", "0.5"});
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->market_maker.has_value());
    EXPECT_EQ(plain->position, 3);
    EXPECT_EQ(plain->operation, 2);
    EXPECT_EQ(plain->side, 0);
    // A fractional size survives decoding. It is cut to a whole number only when the row becomes a
    // market event.
    EXPECT_EQ(plain->size, 0.5);
    // The fields end after the side, so price and size are absent and the row is refused instead
    // of being filled with zeros.
    EXPECT_FALSE(decode_depth({"13", "1", "5", "3", "MM", "2", "0"}).has_value());
}

TEST(TwsCodec, RequestLayoutsFieldByField) {
    const auto aapl = stock_contract("AAPL");
    // The sheet's own example, then each request's layout at server version 187.
    const auto depth = req_mkt_depth(1001, aapl, 10, true);
    EXPECT_EQ(depth, bars("10|5|1001|0|AAPL|STK||0|||SMART||USD|||10|1|"));
    // 0x2d is 45: 27 characters in the 18 fields plus 18 NULs.
    EXPECT_EQ(encode_frame(depth).substr(0, 4), bytes({0, 0, 0, 0x2d}));

    // The count is written out apart from the wanted text, so a bar too many or too few in that
    // text cannot pass unnoticed along with the same slip in the encoder.
    struct Case {
        Fields got;
        std::size_t count;
        Fields want;
    };
    // The second field is the message's version except in 97 and 98, where the request id follows
    // the type directly. Empty fields still hold their place, since the receiver knows a field
    // only by its position.
    const Case cases[] = {
        {depth, 18, bars("10|5|1001|0|AAPL|STK||0|||SMART||USD|||10|1|")},
        {req_tick_by_tick(7, aapl, "AllLast", 0, false), 17,
         bars("97|7|0|AAPL|STK||0|||SMART||USD|||AllLast|0|0")},
        {req_mkt_data(8, aapl, "233", false, false), 20,
         bars("1|11|8|0|AAPL|STK||0|||SMART||USD|||0|233|0|0|")},
        {req_contract_details(9, aapl), 19, bars("9|8|9|0|AAPL|STK||0|||SMART||USD|||0|||")},
        {cancel_mkt_depth(1001, true), 4, bars("11|1|1001|1")},
        {cancel_tick_by_tick(7), 2, bars("98|7")},
        {cancel_mkt_data(8), 3, bars("2|2|8")},
        {start_api(1100), 4, bars("71|2|1100|")},
        {req_current_time(), 2, bars("49|1")},
    };
    for (const auto& c : cases) {
        // The first wanted field is the message type, which tells the failing case apart in the
        // output.
        EXPECT_EQ(c.got.size(), c.count) << c.want[0];
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(TwsCodec, DecimalSizes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double want;
    };
    // NaN means "no size". It comes from empty or malformed text, from text with a tail such as
    // "12x", and from the extreme int32, int64 and double values listed here. A number too large
    // for a double, such as 1e400, becomes infinity instead.
    const Case cases[] = {
        {"300", 300.0},
        {"0.5", 0.5},
        {"150.7", 150.7},
        {"-3", -3.0},
        {"1e30", 1e30},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e400", inf},
        {"Infinity", inf},
        {"", nan},
        {"2147483647", nan},
        {"9223372036854775807", nan},
        {"-9223372036854775808", nan},
        {"1.7976931348623157E308", nan},
        {"abc", nan},
        {"12x", nan},
    };
    for (const auto& c : cases) {
        const double got = parse_decimal(c.text);
        // NaN is unequal to itself, so EXPECT_EQ would fail even on the right answer.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.text << " -> " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
}

TEST(TwsCodec, PlainValues) {
    // Unlike parse_decimal, these parsers turn empty text into 0, and parse_int does the same with
    // "x", so a caller cannot tell such a field from a real zero.
    EXPECT_EQ(parse_int(""), 0);
    EXPECT_EQ(parse_int("-1"), -1);
    EXPECT_EQ(parse_int("x"), 0);
    EXPECT_EQ(parse_double("185.25"), 185.25);
    EXPECT_EQ(parse_double(""), 0.0);
    EXPECT_EQ(parse_double("Infinity"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "Infinity");
    EXPECT_EQ(format_double(185.25), "185.25");
    // Covers a plain escape, a doubled backslash that becomes one, a surrogate pair that must join
    // into a single four-byte UTF-8 character, and a cut-off escape that stays as it was.
    EXPECT_EQ(unescape("Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale \\\\ \\uD83D\\uDE00 \\u12"),
              "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale \\ \xF0\x9F\x98\x80 \\u12");
}

TEST(TwsCodec, BrokenFramesAreRefused) {
    const unsigned char zero[4] = {0, 0, 0, 0};
    // 0x01000000 is one more than the largest accepted length, 0x00FFFFFF, so this pair pins the
    // limit from both sides. A length of zero is refused too.
    const unsigned char too_big[4] = {0x01, 0x00, 0x00, 0x00};
    const unsigned char max[4] = {0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(frame_length(zero).has_value());
    EXPECT_FALSE(frame_length(too_big).has_value());
    EXPECT_EQ(frame_length(max).value(), kMaxFrame);
    // The last field has no closing NUL, so the whole payload is refused rather than yielding "1"
    // as a field.
    EXPECT_FALSE(split_fields(std::string_view("9\0"
                                               "1",
                                               3))
                     .has_value());
    // Two NULs are two empty fields, not three: a NUL ends a field and does not separate two.
    EXPECT_EQ(split_fields(std::string_view("\0\0", 2)).value(), (Fields{"", ""}));
}

TEST(TwsCodec, IncomingMessages) {
    auto err = decode_error({"4", "2", "1001", "317", "Market depth data has been RESET", ""});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->id, 1001);
    EXPECT_EQ(err->code, 317);
    EXPECT_EQ(err->message, "Market depth data has been RESET");

    auto trade = decode_trade({"99", "4", "2", "1700000000", "185.25", "100", "1", "NASDAQ", ""});
    ASSERT_TRUE(trade.has_value());
    EXPECT_EQ(trade->req_id, 4);
    EXPECT_EQ(trade->time, 1700000000);
    EXPECT_EQ(trade->size, 100.0);
    EXPECT_EQ(trade->exchange, "NASDAQ");
    // The tick type in the third field decides: 2 was a trade above, while 3 is refused although
    // the message has as many fields.
    EXPECT_FALSE(decode_trade({"99", "4", "3", "1700000000", "1", "2", "3", "4", "0"}).has_value());

    auto size = decode_tick_size({"2", "6", "8", "8", "1234567"});
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->tick_type, 8);
    EXPECT_EQ(size->size, 1234567.0);
    // The value stays one undivided string here; splitting it at the semicolons is left to the
    // conversion step.
    auto text = decode_tick_string({"46", "6", "8", "48", "1;2;3;4;5;true"});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->value, "1;2;3;4;5;true");

    // CONTRACT_DATA at 187: no version; long name at 20, industry 23, category 24.
    Fields cd(40, "");
    cd[0] = "10";
    cd[1] = "3";
    cd[2] = "AAPL";
    // The escape must come out as UTF-8 in long_name, so decoding this message includes
    // unescaping.
    cd[20] = "APPLE \\u00c9";
    cd[23] = "Technology";
    cd[24] = "Computers";
    auto details = decode_contract_data(cd);
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->req_id, 3);
    EXPECT_EQ(details->long_name, "APPLE \xC3\x89");
    EXPECT_EQ(details->industry, "Technology");
    EXPECT_EQ(details->category, "Computers");
    // With 24 fields the last index is 23, one short of the category at 24.
    EXPECT_FALSE(decode_contract_data(Fields(24, "")).has_value());

    auto time = decode_current_time({"49", "1", "1745594634"});
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(*time, 1745594634);
    EXPECT_FALSE(decode_current_time({"49", "1"}).has_value());
    // The answer belongs to no request: it is never routed by a request id.
    EXPECT_EQ(request_id_of({"49", "1", "1745594634"}), std::nullopt);
}

}  // namespace
}  // namespace tessel::tws
