#pragma once
// How a relay says it has nothing more to send (a replay that reached its end): it closes the
// connection with one of these codes and a reason for the user. A client that sees one shows
// the reason and does not connect again; every other close is a lost connection and retried.

#include <cstdint>

namespace tessel {

// QUIC: the application error code of the relay's CONNECTION_CLOSE.
inline constexpr std::uint64_t kQuicFeedEndedCode = 0x100;
// WebSocket: the close code of the relay's close frame (from the private-use range).
inline constexpr std::uint16_t kWsFeedEndedCode = 4100;

}  // namespace tessel
