#pragma once
// Our TWS API client: one TCP connection to TWS / IB Gateway, shared by counted reference.
//
// One reader coroutine owns the incoming side and hands every message to the request it
// belongs to; one writer coroutine sends the queued frames no faster than TWS allows. The
// connection closes when the last Client copy (subscriptions hold one each) is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tessel/broker/tws/codec.hpp"
#include "tessel/core/channel.hpp"
#include "tessel/core/result.hpp"
#include "tessel/core/shutdown.hpp"

namespace tessel::tws {

// A message about a request that does not end it (warnings, 317 depth reset, delayed data).
struct Notice {
    std::int32_t code = 0;
    std::string message;
};
// A failure reported for a request; codes that end a request also end its stream.
struct ItemError {
    std::int32_t code = 0;  // 0: the message could not be decoded
    std::string message;
    std::string text() const;
};
template <class T>
using Item = std::variant<T, Notice, ItemError>;

// Codes sent with a request id that leave the request running.
bool error_ends_request(std::int32_t code) noexcept;

// The gateway's notice that it lost its own link to IBKR's servers (sent with id -1).
inline constexpr std::int32_t kConnectivityLost = 1100;

// The result of a request. On failure, gateway_code() is the code of the gateway's error that
// refused or ended the request, and 0 when the failure is ours or the connection's.
template <class T>
class Reply : public Result<T> {
  public:
    using Result<T>::Result;
    Reply(ItemError refusal)  // NOLINT: implicit, like Result's own
        : Result<T>(Error{refusal.text()}),
          code_(refusal.code),
          message_(std::move(refusal.message)) {}
    std::int32_t gateway_code() const { return code_; }
    // The gateway's own words, without our "TWS error N: " in front.
    const std::string& gateway_message() const { return message_; }

  private:
    std::int32_t code_ = 0;
    std::string message_;
};

// TWS disconnects clients that send more than `per_second` messages in a second: admit() says
// when a message handed over at `now` may go, and books that moment.
class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimiter(std::size_t per_second = 50) : limit_(per_second) {}
    Clock::time_point admit(Clock::time_point now);

  private:
    std::size_t limit_;
    std::deque<Clock::time_point> sent_;
};

namespace detail {
class Connection;
struct Owner;

// The raw messages of one request. Dropping it cancels the request at TWS (unless TWS has
// already ended it or the connection is gone).
class Stream {
  public:
    Stream(std::shared_ptr<Owner> owner, std::int32_t req_id, Receiver<Fields> rx, Fields cancel);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) = delete;
    ~Stream();
    boost::asio::awaitable<std::optional<Fields>> next();
    // Waits up to `limit` for the first message and keeps it in `first`.
    boost::asio::awaitable<void> peek_within(std::chrono::milliseconds limit);
    // True once nothing more can come (after `first`, if any).
    bool ended() const { return rx_.finished(); }
    std::optional<Fields> first;  // taken ahead while the request was being opened

  private:
    std::shared_ptr<Owner> owner_;
    std::int32_t req_id_ = 0;
    Receiver<Fields> rx_;
    Fields cancel_;
};
}  // namespace detail

// An asynchronous stream of items of one request; it ends (nullopt) when the request ends or
// the connection closes.
template <class T>
class Subscription {
  public:
    // nullopt: a message of the request that this kind of subscription does not use.
    using Decode = Result<std::optional<T>> (*)(const Fields&);
    Subscription(detail::Stream stream, Decode decode)
        : stream_(std::move(stream)), decode_(decode) {}

    boost::asio::awaitable<std::optional<Item<T>>> next() {
        for (;;) {
            auto f = co_await stream_.next();
            if (!f) co_return std::nullopt;
            if (message_id(*f) == msg_in::kErrMsg) {
                auto e = decode_error(*f);
                if (!e) co_return Item<T>{ItemError{0, e.error()}};
                if (error_ends_request(e->code)) co_return Item<T>{ItemError{e->code, e->message}};
                co_return Item<T>{Notice{e->code, e->message}};
            }
            auto decoded = decode_(*f);
            if (!decoded) co_return Item<T>{ItemError{0, decoded.error()}};
            if (decoded.value()) co_return Item<T>{std::move(*decoded.value())};
        }
    }

  private:
    detail::Stream stream_;
    Decode decode_;
};

using MarketTick = std::variant<SizeTick, StringTick>;

// A gateway that accepts the connection and then stays silent (API switched off, a stuck
// gateway, a tunnel with nothing behind it) would otherwise hold a connect for good.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10'000};

struct ConnectOptions {
    // From the name lookup to nextValidId.
    std::chrono::milliseconds handshake_limit = kHandshakeLimit;
    // Raising it ends a connect at once.
    std::optional<ShutdownWatch> shutdown;
    // End the connection when the gateway says it lost its own link to IBKR (1100), as if the
    // gateway had closed it: a source that reconnects then subscribes anew. Off, the notice
    // is only logged and the connection stays open for the gateway's "restored" notice.
    bool drop_on_connectivity_loss = false;
};

class ConnectResult;

class Client {
  public:
    // Connects to "host:port", performs the handshake and startApi, and returns once TWS has
    // sent nextValidId. A refused client id gives a gateway error naming 326; a connection
    // closed silently after startApi (which may be a refused id too) one saying "early eof".
    // A gateway that closes before its version answer, or says why it closes, turned the API
    // connection down: that is not an id refusal.
    static boost::asio::awaitable<ConnectResult> connect(std::string address,
                                                         std::int32_t client_id,
                                                         ConnectOptions options = {});

    // The executor the client was connected on; tasks that use the client run there.
    const boost::asio::any_io_executor& executor() const;
    std::int32_t client_id() const;
    // Empty until TWS has sent the list, which may come before or after nextValidId.
    std::string managed_accounts() const;
    bool connected() const;

    boost::asio::awaitable<Reply<Subscription<DepthRow>>> market_depth(const Contract& c,
                                                                       std::int32_t rows,
                                                                       bool smart_depth);
    boost::asio::awaitable<Reply<Subscription<TradeTick>>> tick_by_tick(
        const Contract& c, std::string tick_type, std::int32_t number_of_ticks, bool ignore_size);
    boost::asio::awaitable<Reply<Subscription<MarketTick>>> market_data(const Contract& c,
                                                                        std::string generic_ticks,
                                                                        bool snapshot,
                                                                        bool regulatory_snapshot);
    boost::asio::awaitable<Reply<std::vector<ContractDetails>>> contract_details(const Contract& c);
    // The gateway's clock in Unix seconds (reqCurrentTime). The answer names no request, so
    // one question may wait at a time; another asked meanwhile fails at once.
    boost::asio::awaitable<Result<std::int64_t>> current_time();

    // Why the connection ended, when the gateway ended it or the stream broke ("closed by the
    // gateway", "bad message length 0", the socket's error, or with drop_on_connectivity_loss
    // "the gateway lost its connection to IBKR: <its words>"). Set before any request's stream
    // ends, so a stream that ended with this set ended with the connection; nullopt while the
    // connection is open and after we let go of it ourselves.
    std::optional<std::string> lost() const;
    // lost() is the gateway's loss of its own link to IBKR, not of ours to the gateway.
    bool upstream_lost() const;
    // Completes once the connection has ended, whoever ended it.
    boost::asio::awaitable<void> closed();

  private:
    explicit Client(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
    // One connect, run as a task of its own so that the caller can stop waiting for it.
    static boost::asio::awaitable<void> attempt(std::shared_ptr<detail::Connection> conn,
                                                std::string address, std::string host,
                                                std::string port, Sender<ConnectResult> tx);
    // Registers the request, sends it and, with `await_refusal`, waits briefly for TWS to
    // refuse it: a refusal comes back at once, data may not come for a long time.
    boost::asio::awaitable<Reply<detail::Stream>> open(std::int32_t req_id, Fields request,
                                                       Fields cancel, bool await_refusal);
    std::shared_ptr<detail::Owner> owner_;
};

// On failure, gateway_error() holds only what the gateway said or did in the handshake (its
// error message, or "early eof" when it closed the connection), and is empty when the gateway
// was never reached. Our own texts name the address, whose digits must not read as a refusal.
// turned_down() says that the gateway would take no API client at all (it closed before its
// version answer, or said why it closed): trying another client id would not help.
class ConnectResult : public Result<Client> {
  public:
    using Result<Client>::Result;
    ConnectResult(Error error, std::string gateway_error, bool turned_down = false)
        : Result<Client>(std::move(error)),
          gateway_error_(std::move(gateway_error)),
          turned_down_(turned_down) {}
    const std::string& gateway_error() const { return gateway_error_; }
    bool turned_down() const { return turned_down_; }

  private:
    std::string gateway_error_;
    bool turned_down_ = false;
};

}  // namespace tessel::tws
