/*
 * Builds and reads the newline-ended JSON exchanges that come before tunnel traffic. authenticate
 * escapes the key through json_string, sends it as one line, then hands the same stream to
 * read_line for the answer. Failures come back as Error values, while a shutdown is kept apart
 * from them as nullopt.
 */
#include "relay/quic_lines.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/utf8.hpp"
#include "tessel/core/unless_shutdown.hpp"

namespace tessel::relay {

namespace asio = boost::asio;

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<std::string>> read_line(quic::Connection& conn, std::int64_t stream) {
    std::string line;
    for (;;) {
        auto byte = co_await conn.read_exact(stream, 1);
        if (!byte) co_return Error{fmt::format("read_line failed: {}", byte.error())};
        if ((*byte)[0] == '\n') break;
        line += (*byte)[0];
        // Tested after the append, so 4096 bytes followed by the newline pass and byte 4097 fails.
        if (line.size() > kMaxReplyLine) co_return Error{"Response too large"};
    }
    // Tested on the whole line, since a multi-byte character arrives split over several reads.
    if (!detail::valid_utf8(line)) {
        co_return Error{"read_line failed: stream did not contain valid UTF-8"};
    }
    co_return line;
}

asio::awaitable<std::optional<Result<std::string>>> authenticate(quic::Connection& conn,
                                                                 std::int64_t stream,
                                                                 std::string_view api_key,
                                                                 ShutdownWatch& shutdown) {
    std::string line =
        fmt::format("{{\"action\":\"auth\",\"api_key\":{}}}\n", json_string(api_key));
    auto written = co_await unless_shutdown(shutdown, conn.write_all(stream, std::move(line)));
    if (!written) co_return std::nullopt;
    if (!*written) co_return Error{written->error()};
    co_return co_await unless_shutdown(shutdown, read_line(conn, stream));
}

}  // namespace tessel::relay
