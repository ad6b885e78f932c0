#pragma once
// The line exchanges that open a relay QUIC connection and each tunnel stream: JSON text in,
// one reply line out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quic/connection.hpp"
#include "tessel/core/result.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel::relay {

// Longest reply line accepted before its newline.
inline constexpr std::size_t kMaxReplyLine = 4096;

// `text` as a JSON string, quotes included; invalid UTF-8 is replaced, never passed on.
std::string json_string(std::string_view text);

// One reply line, read byte by byte so that nothing after the newline is consumed; the
// newline is not part of it.
boost::asio::awaitable<Result<std::string>> read_line(quic::Connection& conn, std::int64_t stream);

// Sends the auth line carrying `api_key` on `stream` and reads the reply line, each wait
// yielding to the shutdown signal (nullopt when it came first). The caller judges the reply.
boost::asio::awaitable<std::optional<Result<std::string>>> authenticate(quic::Connection& conn,
                                                                        std::int64_t stream,
                                                                        std::string_view api_key,
                                                                        ShutdownWatch& shutdown);

}  // namespace tessel::relay
