/*
 * Runs QUIC URLs through tables of parameterised cases, plus one separate failed lookup.
 * parse_quic_url is checked for its exact error text and, on success, for the address, port and
 * server name it gives. read_quic_url returns a variant, from which the kind of fault and the host
 * are taken. The fault cases go through both functions, so the two must agree on the wording.
 * Cases with a .invalid name or localhost depend on the system's resolver.
 */
#include "tessel/relay/quic_url.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

struct UrlError {
    const char* url;
    const char* error;
};

class QuicUrlErrors : public testing::TestWithParam<UrlError> {};

TEST_P(QuicUrlErrors, ReportTheirText) {
    const auto result = parse_quic_url(GetParam().url);
    // Must end the test here: a result that holds a value has no error to compare.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
}

// A sign is judged as part of the number: "-1" is a bad digit, not out of range, and a lone "+"
// fails although "+4433" is accepted further down. 65536 is one past the largest 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicUrlErrors,
    testing::Values(
        UrlError{"udp://relay.example:4433", "QUIC URL must start with quic://"},
        UrlError{"QUIC://relay.example:4433", "QUIC URL must start with quic://"},
        UrlError{"quic://relay.example", "QUIC URL must include port: relay.example"},
        UrlError{"quic://", "QUIC URL must include port: "},
        UrlError{"quic://relay.example:44x3", "Invalid port '44x3': invalid digit found in string"},
        UrlError{"quic://relay.example:",
                 "Invalid port '': cannot parse integer from empty string"},
        UrlError{"quic://relay.example:-1", "Invalid port '-1': invalid digit found in string"},
        UrlError{"quic://relay.example:+", "Invalid port '+': invalid digit found in string"},
        UrlError{"quic://relay.example:65536",
                 "Invalid port '65536': number too large to fit in target type"},
        // Anything after the port belongs to it.
        UrlError{"quic://relay.example:4433/l2",
                 "Invalid port '4433/l2': invalid digit found in string"},
        UrlError{"quic://127.0.0.1:4433?x=1",
                 "Invalid port '4433?x=1': invalid digit found in string"}));

// The .invalid domain is reserved and never resolves, so the lookup fails with or without a
// network.
TEST(QuicUrl, FailedLookupNamesTheHost) {
    const auto result = parse_quic_url("quic://no-such-host.invalid:4433");
    ASSERT_FALSE(result.has_value());
    // Only the prefix is fixed; the size check below makes sure that some reason follows it.
    EXPECT_TRUE(result.error().starts_with("DNS resolution failed for 'no-such-host.invalid': "))
        << result.error();
    EXPECT_GT(result.error().size(),
              std::string("DNS resolution failed for 'no-such-host.invalid': ").size());
}

// What kind of fault an error is decides whether the client tries again.
struct UrlFault {
    const char* url;
    QuicUrlError::Kind kind;
    const char* host;  // host_not_found: the name looked up
};

class QuicUrlFaults : public testing::TestWithParam<UrlFault> {};

TEST_P(QuicUrlFaults, AreTold) {
    const auto& c = GetParam();
    const auto result = read_quic_url(c.url);
    ASSERT_TRUE(std::holds_alternative<QuicUrlError>(result));
    const auto& error = std::get<QuicUrlError>(result);
    EXPECT_EQ(error.kind, c.kind) << error.text;
    // Compared in every case, so any fault but a failed lookup must leave the host empty.
    EXPECT_EQ(error.host, c.host);
    // The text is the one parse_quic_url gives.
    EXPECT_EQ(error.text, parse_quic_url(c.url).error());
}

using K = QuicUrlError::Kind;
// A missing port and an empty one are the same kind, though their texts differ. The colons inside
// [::1] do not count as the start of a port.
INSTANTIATE_TEST_SUITE_P(Table, QuicUrlFaults,
                         testing::Values(UrlFault{"quic://", K::no_port, ""},
                                         UrlFault{"quic://relay.example", K::no_port, ""},
                                         UrlFault{"quic://relay.example:", K::no_port, ""},
                                         UrlFault{"quic://[::1]", K::no_port, ""},
                                         UrlFault{"udp://relay.example:4433", K::malformed, ""},
                                         UrlFault{"quic://relay.example:44x3", K::malformed, ""},
                                         UrlFault{"quic://relay.example:65536", K::malformed, ""},
                                         UrlFault{"quic://nosuch.invalid:4433", K::host_not_found,
                                                  "nosuch.invalid"}));

struct UrlTarget {
    const char* url;
    const char* address;
    std::uint16_t port;
    const char* server_name;
    // Address and port joined, with IPv6 in brackets: "::1" and 4433 give "[::1]:4433".
    const char* endpoint;
};

class QuicUrlTargets : public testing::TestWithParam<UrlTarget> {};

TEST_P(QuicUrlTargets, GiveAddressAndServerName) {
    const auto& c = GetParam();
    const auto result = parse_quic_url(c.url);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->address.to_string(), c.address);
    EXPECT_EQ(result->port, c.port);
    EXPECT_EQ(result->server_name, c.server_name);
    EXPECT_EQ(result->endpoint_text(), c.endpoint);
}

// localhost must give the IPv4 address even where it also resolves to ::1. Port 0 is accepted, and
// "+4433" reads as 4433.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicUrlTargets,
    testing::Values(
        // An address is used as it is; its text is the server name.
        UrlTarget{"quic://127.0.0.1:4433", "127.0.0.1", 4433, "127.0.0.1", "127.0.0.1:4433"},
        UrlTarget{"quic://[::1]:4433", "::1", 4433, "::1", "[::1]:4433"},
        // A host name is looked up; the name itself is the server name.
        UrlTarget{"quic://localhost:4433", "127.0.0.1", 4433, "localhost", "127.0.0.1:4433"},
        UrlTarget{"quic://localhost:+4433", "127.0.0.1", 4433, "localhost", "127.0.0.1:4433"},
        UrlTarget{"quic://localhost:0", "127.0.0.1", 0, "localhost", "127.0.0.1:0"}));

}  // namespace
}  // namespace tessel
