/*
 * Runs one TCP session with TWS or IB Gateway and shares it among concurrent requests.
 * Client::connect spawns an attempt on the connection's strand that resolves, connects and shakes
 * hands; only then do the reader and writer coroutines start and take over the two directions of
 * the socket. Requests pass through a bounded channel to the writer, which paces them, while the
 * reader routes incoming messages by request id into the channel of the Stream that asked, where a
 * Subscription or a collecting loop decodes them. One mutex guards the state that callers share
 * with these coroutines. The client and its streams share an Owner, whose end releases the
 * connection.
 */
#include "tessel/broker/tws/client.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tessel/core/feed_health.hpp"
#include "tessel/core/logging.hpp"

namespace tessel::tws {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Failures come back as an error_code in the awaited tuple instead of an exception, so each step
// below decides for itself what an error means.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Messages one request may have waiting; beyond that, dispatch() suspends and the reader stops
// reading for all requests.
constexpr std::size_t kRequestQueue = 256;
constexpr std::size_t kOutgoingQueue = 4096;
// How long a new request waits for an immediate refusal before it counts as running.
constexpr auto kRefusalGrace = 500ms;
constexpr std::string_view kEarlyEof = "connection closed during the handshake (early eof)";

// A failed handshake: the text for the log and the user, and the part the gateway is
// answerable for (see ConnectResult).
struct Failure {
    std::string text;
    // Empty when the failure is not the gateway's own word: lookup, TCP connect, a broken frame or
    // an unsuitable version.
    std::string gateway;
    bool turned_down = false;
};

Failure early_eof() {
    return Failure{std::string(kEarlyEof), std::string(kEarlyEof)};
}

// The text is copied before the move, so both members end up with the same words.
Failure gateway_failure(std::string text) {
    auto gateway = text;
    return Failure{std::move(text), std::move(gateway)};
}

// The gateway would not take an API client at all (an address it does not trust, a dialog
// nobody accepted): another client id would fare no better.
Failure turned_down(std::string gateway_said) {
    // Empty means that the gateway closed without giving a reason; a fixed phrase then takes the
    // place of its words.
    if (gateway_said.empty()) {
        return Failure{"the gateway refused the API connection", "closed before its version answer",
                       true};
    }
    auto text = fmt::format("the gateway refused the API connection: {}", gateway_said);
    return Failure{std::move(text), std::move(gateway_said), true};
}

std::string connect_failure_text(const std::string& address, const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) {
        // Short enough for the status line's two lines, the address included.
        return fmt::format("Connection refused by {}", address);
    }
    return fmt::format("cannot connect to {}: {}", address, ec.message());
}

std::string duration_text(std::chrono::milliseconds d) {
    // Whole seconds are shown as seconds: 10000 ms gives "10s", while 1500 ms stays "1500ms".
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Holds one of three results: fields on success, ec when the socket failed, error when the frame
// was malformed. Callers test fields first and then error, as ec is unset for a broken frame.
struct ReadOutcome {
    std::optional<Fields> fields;
    boost::system::error_code ec;
    std::string error;  // a broken frame
};

// Reads the four length bytes, then exactly that many payload bytes. async_read completes early
// only with an error, so a connection that ends in the middle of a frame shows up as ec and never
// as a short message.
asio::awaitable<ReadOutcome> read_message(tcp::socket& socket) {
    unsigned char header[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), use_tuple);
    if (ec) co_return ReadOutcome{std::nullopt, ec, {}};
    auto len = frame_length(header);
    // The length is checked before the payload is allocated, so a corrupt header cannot ask for a
    // buffer of up to 4 GiB.
    if (!len) co_return ReadOutcome{std::nullopt, {}, len.error()};
    std::string payload(len.value(), '\0');
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(payload), use_tuple);
    if (ec2) co_return ReadOutcome{std::nullopt, ec2, {}};
    auto fields = split_fields(payload);
    if (!fields) co_return ReadOutcome{std::nullopt, {}, fields.error()};
    co_return ReadOutcome{std::move(fields.value()), {}, {}};
}

std::string loss_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "closed by the gateway";
    return ec.message();
}

void log_notice(const ErrorMessage& e) {
    auto log = tessel::log::get(tessel::log::ibkr_client);
    // 2100-2199 are informational (farm status); 1100-1300 are connectivity changes.
    const auto level = e.code >= 2100 && e.code < 2200 ? spdlog::level::info : spdlog::level::warn;
    log->log(level, "TWS notice {}: {}", e.code, e.message);
}

}  // namespace

namespace {

// A failed open's error, kept as the gateway's own when it was the gateway's (code 0 makes a
// Reply of the plain text).
template <class U>
ItemError refusal_of(const Reply<U>& failed) {
    if (failed.gateway_code() == 0) return ItemError{0, failed.error()};
    return ItemError{failed.gateway_code(), failed.gateway_message()};
}

}  // namespace

std::string ItemError::text() const {
    if (code == 0) return message;
    return fmt::format("TWS error {}: {}", code, message);
}

// Decides whether a request's route and stream outlive an error. Code 2104 or 10167 returns false
// and the stream goes on; code 200 returns true, and dispatch() then removes the route. The
// handshake uses it too, to tell a reason for refusal from a mere notice.
bool error_ends_request(std::int32_t code) noexcept {
    if (code >= 2100 && code < 2200) return false;
    // 317: depth rows will be sent again; 10167: delayed data shown; 10090: partly subscribed.
    return code != 317 && code != 10167 && code != 10090;
}

// Keeps the last limit_ send times as a sliding window: a frame may go no earlier than one second
// after the oldest of them. With a limit of 3 and sends at 0.0, 0.1 and 0.2 s, a fourth frame at
// 0.3 s gets 1.0 s and a fifth gets 1.1 s. The returned time is recorded as the send time, so the
// caller has to wait for it.
RateLimiter::Clock::time_point RateLimiter::admit(Clock::time_point now) {
    auto at = now;
    if (sent_.size() >= limit_) {
        at = std::max(now, sent_.front() + 1s);
        sent_.pop_front();
    }
    sent_.push_back(at);
    return at;
}

namespace detail {

// The socket and the resolver are used on the strand; the methods that lock mutex_ may be called
// from other threads. The object is held by shared_ptr, and the coroutines take their own share,
// so it outlives its last Client until they have finished.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(asio::any_io_executor ex, std::int32_t client_id, bool drop_on_connectivity_loss)
        : executor(std::move(ex)),
          strand(asio::make_strand(executor)),
          socket(strand),
          resolver(strand),
          client_id(client_id),
          drop_on_connectivity_loss(drop_on_connectivity_loss) {
        // The sender stays here under mutex_ for all callers; the receiver belongs to writer()
        // alone.
        auto [tx, rx] = make_channel<std::string>(executor, kOutgoingQueue);
        out_tx_ = std::move(tx);
        out_rx_ = std::move(rx);
    }

    // To be called once, after the handshake, because the handshake reads and writes the socket
    // directly and would compete with these coroutines.
    void start() {
        auto self = shared_from_this();
        asio::co_spawn(strand, self->reader(), asio::detached);
        asio::co_spawn(strand, self->writer(), asio::detached);
    }

    // No more frames are accepted; the writer sends what is queued, then closes the socket.
    void release() {
        std::lock_guard lock(mutex_);
        // Also tells the reader that the end about to follow is our own doing, so that it is not
        // recorded as a loss.
        closed_ = true;
        out_tx_.reset();
    }

    // Registers the request and queues it in one step, so that no answer can arrive unrouted.
    std::optional<Receiver<Fields>> open(std::int32_t req_id, const Fields& request) {
        std::lock_guard lock(mutex_);
        // closed_ is set and out_tx_ dropped under one lock, so past this test the sender is still
        // there.
        if (closed_) return std::nullopt;
        auto [tx, rx] = make_channel<Fields>(executor, kRequestQueue);
        routes_.emplace(req_id, std::move(tx));
        if (!out_tx_.try_send(encode_frame(request))) {
            // A request that was never queued must leave no route behind. The caller sees the same
            // nullopt as for a closed connection.
            routes_.erase(req_id);
            return std::nullopt;
        }
        return std::move(rx);
    }

    // Ends a request from our side: the cancel goes out only while TWS still runs it.
    void end_request(std::int32_t req_id, const Fields& cancel) {
        std::lock_guard lock(mutex_);
        // dispatch() removes the route with a request's final message, so erasing nothing means
        // TWS has already finished it and a cancel would refer to an unknown id. An empty cancel
        // marks a request that has no cancel message.
        if (routes_.erase(req_id) == 0 || closed_ || cancel.empty()) return;
        out_tx_.try_send(encode_frame(cancel));
    }

    // False after our own release() as well as after a loss; lost() tells the two apart, as it is
    // set only for a loss.
    bool connected() const {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

    std::optional<std::string> lost() const {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    bool upstream_lost() const {
        std::lock_guard lock(mutex_);
        return upstream_lost_;
    }

    // A channel that nothing is sent on: its receiver sees the end when the connection ends.
    std::optional<Receiver<std::monostate>> watch_close() {
        std::lock_guard lock(mutex_);
        // Tests ended_ and not closed_: after release() the reader may still be running, and a
        // watcher should wait until it has finished.
        if (ended_) return std::nullopt;
        // Watchers whose waiter gave up are removed here, so repeated waits do not pile up on a
        // long-lived connection.
        std::erase_if(close_watchers_, [](const auto& tx) { return !tx.receiver_alive(); });
        auto [tx, rx] = make_channel<std::monostate>(executor, 1);
        close_watchers_.push_back(std::move(tx));
        return std::move(rx);
    }

    // Queues a current-time question and the route of its answer. A question whose asker
    // stopped waiting is still answered: its answer is skipped when it comes, as answers come
    // in the order of the questions.
    Result<Receiver<Fields>> open_current_time() {
        std::lock_guard lock(mutex_);
        if (closed_) return Error{"not connected to TWS"};
        // The answer carries no request id, so only one question may have a live asker. If A asks
        // and gives up and B then asks, time_skips_ becomes 1: the first answer lowers it to 0 and
        // is discarded, and the second goes to B.
        if (time_tx_) {
            if (time_tx_.receiver_alive())
                return Error{"a current-time request is already waiting for its answer"};
            ++time_skips_;
        }
        auto [tx, rx] = make_channel<Fields>(executor, 1);
        if (!out_tx_.try_send(encode_frame(req_current_time()))) {
            return Error{"not connected to TWS"};
        }
        // The answer cannot overtake this assignment, though the question is already queued:
        // dispatch() needs the same lock to read time_tx_.
        time_tx_ = std::move(tx);
        return std::move(rx);
    }

    std::string accounts() const {
        std::lock_guard lock(mutex_);
        return accounts_;
    }
    void set_accounts(std::string accounts) {
        std::lock_guard lock(mutex_);
        accounts_ = std::move(accounts);
    }

    // Stops a connect that nobody waits for any more; on the strand.
    void abandon() {
        // Closing the socket makes a connect, read or write in which the handshake is suspended
        // complete with an error, so attempt() runs to its end and drops its share of the
        // connection.
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Atomic, so no lock is needed. Ids count up from 1, because dispatch() takes errors with an
    // id below zero as notices that belong to no request.
    std::int32_t next_request_id() { return next_req_id_.fetch_add(1); }

    asio::any_io_executor executor;
    // Serialises the handshake, reader, writer and abandon(), and also the release and the cancels
    // that destructors post. Those run in the order posted, which the Stream destructor relies on.
    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;
    tcp::resolver resolver;
    std::int32_t client_id;
    bool drop_on_connectivity_loss;

  private:
    // Reads and routes until the stream fails, a frame is broken or dispatch() asks for the end,
    // then tears everything down. Waiting consumers get no error message: they see their channels
    // end and can ask lost() for the reason.
    asio::awaitable<void> reader() {
        auto self = shared_from_this();
        auto log = tessel::log::get(tessel::log::ibkr_client);
        std::optional<std::string> lost;
        bool upstream = false;
        for (;;) {
            auto got = co_await read_message(socket);
            if (!got.fields) {
                // Apart from the teardown below, only release() sets closed_, so not being
                // connected here means that the end was requested by us.
                const bool ours = !connected();
                if (!got.error.empty()) {
                    log->error("TWS stream broken: {}", got.error);
                } else if (!ours) {
                    log->warn("TWS connection closed: {}", got.ec.message());
                }
                if (!ours) {
                    lost = got.error.empty() ? loss_text(got.ec) : got.error;
                }
                break;
            }
            if (auto gone = co_await dispatch(std::move(*got.fields))) {
                log->warn("Dropping the TWS connection: {}", *gone);
                if (connected()) {
                    lost = std::move(gone);
                    upstream = true;
                }
                break;
            }
        }
        // Dropping a sender is what tells its receiver that nothing more comes. The senders are
        // moved into locals under the lock and dropped when the coroutine ends, so no receiver is
        // notified while mutex_ is held.
        std::map<std::int32_t, Sender<Fields>> ended;
        Sender<Fields> time_ended;
        std::vector<Sender<std::monostate>> watchers;
        {
            std::lock_guard lock(mutex_);
            // Tested again under the lock, since release() may have come after connected() was
            // asked. Whoever closes first decides whether this counts as a loss.
            if (!closed_ && lost) {
                lost_ = std::move(lost);
                upstream_lost_ = upstream;
            }
            closed_ = true;
            ended_ = true;
            // Without a sender the writer's recv() ends once the queue is empty; closing the
            // socket below also fails a write that is still under way.
            out_tx_.reset();
            ended.swap(routes_);
            time_ended = std::move(time_tx_);
            watchers.swap(close_watchers_);
        }
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Routes one message; returns why the connection must end, if it must.
    asio::awaitable<std::optional<std::string>> dispatch(Fields f) {
        const auto id = message_id(f);
        if (id == msg_in::kManagedAccounts) {
            if (f.size() > 2) set_accounts(f[2]);
            co_return std::nullopt;
        }
        if (id == msg_in::kErrMsg) {
            auto e = decode_error(f);
            // An error message too short to decode is dropped; it does not end the connection.
            if (!e) co_return std::nullopt;
            // A negative id marks a notice about the session as a whole. Other errors go on to the
            // routing below and reach their request like any message.
            if (e->id < 0) {
                log_notice(*e);
                if (e->code == kConnectivityLost && drop_on_connectivity_loss) {
                    co_return fmt::format("the gateway lost its connection to IBKR: {}",
                                          e->message);
                }
                co_return std::nullopt;
            }
        }
        if (id == msg_in::kCurrentTime) {
            Sender<Fields> answer;
            {
                std::lock_guard lock(mutex_);
                if (time_skips_ > 0) {
                    --time_skips_;
                    co_return std::nullopt;
                }
                // Moving the sender out leaves time_tx_ empty, so the next question starts afresh,
                // and an answer that nobody asked for finds no sender and is dropped.
                answer = std::move(time_tx_);
            }
            // The route holds one slot for its one answer, so this never waits.
            if (answer) answer.try_send(std::move(f));
            co_return std::nullopt;
        }
        const auto req = request_id_of(f);
        if (!req) co_return std::nullopt;  // account and order messages: not ours
        Sender<Fields> tx;
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(static_cast<std::int32_t>(*req));
            // Normal after a cancel: messages that were already on their way still arrive once
            // end_request() has removed the route. Only errors among them are worth a log line.
            if (it == routes_.end()) {
                if (id == msg_in::kErrMsg) {
                    tessel::log::get(tessel::log::ibkr_client)
                        ->debug("TWS message for ended request {}: {}", *req, fmt::join(f, "|"));
                }
                co_return std::nullopt;
            }
            // A final message is still delivered, but its route goes first. With error 200 the
            // consumer reads the error and then the end of the channel; with 10167 the route stays
            // and later messages follow.
            last = id == msg_in::kContractDataEnd ||
                   (id == msg_in::kErrMsg && error_ends_request(static_cast<std::int32_t>(
                                                 parse_int(f.size() > 3 ? f[3] : ""))));
            if (last) {
                tx = std::move(it->second);
                routes_.erase(it);
            } else {
                // A copy, since the send below runs without the lock and end_request() may erase
                // the route in the meantime. The lock cannot be kept, because the coroutine may
                // suspend there and resume on another thread.
                tx = it->second;
            }
        }
        // Waits while the request's queue is full: a slow consumer slows the whole reader,
        // which is the back-pressure TWS expects from a client.
        co_await tx.send(std::move(f));
        co_return std::nullopt;
    }

    // Sends one frame at a time in queue order. It stops when the last sender is gone and the
    // queue is drained, or when the timer or a write fails.
    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        RateLimiter limiter;
        asio::steady_timer timer(strand);
        for (;;) {
            auto frame = co_await out_rx_.recv();
            if (!frame) break;
            // Books a slot in the window even when the frame has to wait. The limiter is local to
            // this coroutine and needs no lock.
            const auto at = limiter.admit(RateLimiter::Clock::now());
            if (at > RateLimiter::Clock::now()) {
                timer.expires_at(at);
                auto [ec] = co_await timer.async_wait(use_tuple);
                if (ec) break;
            }
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*frame), use_tuple);
            if (ec) break;
        }
        boost::system::error_code ignored;
        // Reached after an orderly release and after a write error alike. Closing makes the
        // reader's pending read fail, so the reader does the shared teardown and, unless release()
        // came first, records a loss.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Guards the members below except out_rx_, which only the writer uses, and the atomic id
    // counter. It must be released before any co_await.
    mutable std::mutex mutex_;
    // Set by release() or by the reader's teardown, and not reset: a new session needs a new
    // Connection.
    bool closed_ = false;
    std::string accounts_;
    // One entry for each request still running; a missing entry means that the request has ended
    // or was cancelled.
    std::map<std::int32_t, Sender<Fields>> routes_;
    std::optional<std::string> lost_;
    bool upstream_lost_ = false;
    // The reader has finished: nothing more arrives.
    bool ended_ = false;
    std::vector<Sender<std::monostate>> close_watchers_;
    // The route of the current-time answer, and how many answers of abandoned questions come
    // ahead of it.
    Sender<Fields> time_tx_;
    std::uint32_t time_skips_ = 0;
    Sender<std::string> out_tx_;
    Receiver<std::string> out_rx_;
    std::atomic<std::int32_t> next_req_id_{1};
};

// Its lifetime decides when the connection is released. Client and Stream share it, so a stream
// keeps the session open after its Client is gone. The reader and writer hold the Connection
// instead, otherwise they would keep the session open themselves.
struct Owner {
    explicit Owner(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    // Deferred to the strand so that no channel is touched from inside another destructor
    // (a task frame torn down with the runtime).
    ~Owner() {
        asio::post(conn->strand, [c = conn] { c->release(); });
    }
    std::shared_ptr<Connection> conn;
};

Stream::Stream(std::shared_ptr<Owner> owner, std::int32_t req_id, Receiver<Fields> rx,
               Fields cancel)
    : owner_(std::move(owner)), req_id_(req_id), rx_(std::move(rx)), cancel_(std::move(cancel)) {}

Stream::~Stream() {
    // With owner_ moved out, there is no request left for this object to end.
    if (!owner_) return;
    // The owner travels along, so the cancel is queued before the connection can be released.
    auto conn = owner_->conn;
    // conn is a separate copy because owner_ is moved into the lambda within this same call, and
    // the order in which arguments are evaluated is not fixed.
    asio::post(conn->strand,
               [owner = std::move(owner_), id = req_id_, cancel = std::move(cancel_)] {
                   owner->conn->end_request(id, cancel);
               });
}

// Gives back the message that peek_within() took before reading the channel, so arrival order is
// kept. nullopt means that the stream has ended.
asio::awaitable<std::optional<Fields>> Stream::next() {
    if (first) co_return std::exchange(first, std::nullopt);
    co_return co_await rx_.recv();
}

asio::awaitable<void> Stream::peek_within(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (first) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Only waits until something can be read and takes the message afterwards, so a timeout that
    // wins the race cannot lose one. first stays empty when the limit passes or the channel ends.
    co_await (rx_.wait() || timer.async_wait(asio::use_awaitable));
    first = rx_.try_recv();
}

}  // namespace detail

namespace {

// Everything up to nextValidId; nullopt when TWS has accepted us.
asio::awaitable<std::optional<Failure>> handshake(detail::Connection& conn,
                                                  const std::string& address,
                                                  const std::string& host,
                                                  const std::string& port) {
    // Runs before start(), so it has the socket to itself and can read answers in sequence. Each
    // step returns its own Failure.
    auto [rec, endpoints] = co_await conn.resolver.async_resolve(host, port, use_tuple);
    if (rec) co_return Failure{fmt::format("cannot resolve {}: {}", address, rec.message()), {}};
    auto [cec, ep] = co_await asio::async_connect(conn.socket, endpoints, use_tuple);
    if (cec) co_return Failure{connect_failure_text(address, cec), {}};
    boost::system::error_code ignored;
    // Requests are small frames; without this, Nagle's algorithm could hold them back. Failing to
    // set it costs only latency, so the error is ignored.
    conn.socket.set_option(tcp::no_delay(true), ignored);

    const auto hello = encode_hello();
    if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(hello), use_tuple);
        ec) {
        // A gateway that closes as soon as it accepts may already have reset the connection.
        if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
            co_return turned_down({});
        }
        co_return Failure{fmt::format("TWS handshake failed: {}", ec.message()), {}};
    }
    // The server's answer is the one frame with exactly two fields: version and time.
    std::int64_t version = 0;
    for (;;) {
        auto got = co_await read_message(conn.socket);
        if (!got.fields) {
            if (!got.error.empty())
                co_return Failure{fmt::format("TWS handshake failed: {}", got.error), {}};
            // Closing before any version answer counts as a refusal of the connection as such, not
            // as a protocol error.
            co_return turned_down({});
        }
        if (got.fields->size() == 2) {
            version = parse_int((*got.fields)[0]);
            break;
        }
    }
    // The hello offers a range that ends at kServerVersion, and the codec reads fields at the
    // positions of that one version. A different number, or the 0 that parse_int gives for text
    // that is not a number, therefore ends the attempt.
    if (version != kServerVersion) {
        co_return Failure{
            fmt::format("TWS/IB Gateway 10.30 or newer required (server offered API version {})",
                        version),
            {}};
    }
    const auto start = encode_frame(start_api(conn.client_id));
    if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(start), use_tuple);
        ec) {
        co_return early_eof();
    }
    // "Connected" means nextValidId: requests sent earlier may be dropped by TWS.
    std::optional<ErrorMessage> last_error;
    for (;;) {
        auto got = co_await read_message(conn.socket);
        if (!got.fields) {
            if (!got.error.empty())
                co_return Failure{fmt::format("TWS handshake failed: {}", got.error), {}};
            // A gateway may state its reason and then close; that reason is worth more to the user
            // than the bare end of the stream.
            if (last_error) {
                co_return turned_down(
                    fmt::format("TWS error {}: {}", last_error->code, last_error->message));
            }
            co_return early_eof();
        }
        const auto& f = *got.fields;
        const auto id = message_id(f);
        if (id == msg_in::kNextValidId) co_return std::nullopt;
        if (id == msg_in::kManagedAccounts && f.size() > 2) conn.set_accounts(f[2]);
        if (id == msg_in::kErrMsg) {
            auto e = decode_error(f);
            if (!e) continue;
            // Fails at once without waiting for the close, and is not marked turned_down, so the
            // caller can tell it from refusals where another client id would not help.
            if (e->code == 326)
                co_return gateway_failure(fmt::format("TWS error 326: {}", e->message));
            log_notice(*e);
            // Logged notices such as 2104 must not later pass for the reason of a close, so only
            // errors that have no request and would end one are remembered.
            if (error_ends_request(e->code) && e->id < 0) last_error = *e;
        }
    }
}

}  // namespace

// Takes its arguments by value because connect() may return at its time limit or on shutdown while
// this still runs. It answers once through tx.
asio::awaitable<void> Client::attempt(std::shared_ptr<detail::Connection> conn, std::string address,
                                      std::string host, std::string port,
                                      Sender<ConnectResult> tx) {
    auto failed = co_await handshake(*conn, address, host, port);
    if (failed) {
        tx.try_send(ConnectResult(Error{std::move(failed->text)}, std::move(failed->gateway),
                                  failed->turned_down));
        co_return;
    }
    // Comes before the hand-over, so whoever receives the Client can send requests at once.
    conn->start();
    // Nobody may be waiting any more: then the client is dropped here, which closes it.
    tx.try_send(ConnectResult(Client(std::make_shared<detail::Owner>(std::move(conn)))));
}

asio::awaitable<ConnectResult> Client::connect(std::string address, std::int32_t client_id,
                                               ConnectOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Splits at the last colon: "gw:4002" gives "gw" and "4002". Colons inside a bracketed IPv6
    // host stay with the host, whose brackets are then removed, as the resolver takes the bare
    // address.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return Error{fmt::format("bad TWS address {}", address)};
    auto host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto port = address.substr(colon + 1);

    auto conn =
        std::make_shared<detail::Connection>(ex, client_id, options.drop_on_connectivity_loss);
    // A name lookup cannot be cancelled, so the caller waits for the attempt's answer, not for
    // the attempt itself: neither the bound nor the shutdown waits for a stuck lookup.
    auto [tx, rx] = make_channel<ConnectResult>(ex, 1);
    asio::co_spawn(conn->strand,
                   attempt(conn, address, std::move(host), std::move(port), std::move(tx)),
                   asio::detached);
    // A signal that nobody raises stands in when the caller gave none, so the wait below has the
    // same three branches either way.
    ShutdownSignal never(ex);
    auto shutdown = options.shutdown ? *options.shutdown : never.watch();
    asio::steady_timer bound(ex, options.handshake_limit);
    // The first to finish wins and the other waits are cancelled: index 0 is the attempt's answer,
    // 1 the time limit, 2 the shutdown.
    auto ended =
        co_await (rx.recv() || bound.async_wait(asio::use_awaitable) || shutdown.wait_raised());
    if (ended.index() == 0) {
        // Without a value, the attempt dropped its sender before it had sent anything.
        if (auto got = std::move(std::get<0>(ended))) co_return std::move(*got);
        co_return Error{fmt::format("connecting to TWS at {} ended without an answer", address)};
    }
    // Posted, since the socket and resolver may only be touched on the strand. The captured conn
    // keeps the object alive until then.
    asio::post(conn->strand, [conn] { conn->abandon(); });
    if (ended.index() == 1) {
        co_return Error{
            fmt::format("no API handshake within {}", duration_text(options.handshake_limit))};
    }
    co_return Error{fmt::format("connecting to TWS at {} was stopped", address)};
}

const asio::any_io_executor& Client::executor() const {
    return owner_->conn->executor;
}
std::int32_t Client::client_id() const {
    return owner_->conn->client_id;
}
std::string Client::managed_accounts() const {
    return owner_->conn->accounts();
}
bool Client::connected() const {
    return owner_->conn->connected();
}
std::optional<std::string> Client::lost() const {
    return owner_->conn->lost();
}
bool Client::upstream_lost() const {
    return owner_->conn->upstream_lost();
}

asio::awaitable<Reply<detail::Stream>> Client::open(std::int32_t req_id, Fields request,
                                                    Fields cancel, bool await_refusal) {
    using namespace asio::experimental::awaitable_operators;
    auto rx = owner_->conn->open(req_id, request);
    if (!rx) co_return Error{"not connected to TWS"};
    // From here the Stream owns the request: on an early return its destructor removes the route
    // and queues the cancel if TWS still runs it.
    detail::Stream stream(owner_, req_id, std::move(*rx), std::move(cancel));
    if (!await_refusal) co_return stream;
    // Waits up to 500 ms for a first message; silence counts as acceptance. A message that is no
    // refusal stays in stream.first and next() delivers it, so nothing is lost by looking.
    co_await stream.peek_within(kRefusalGrace);
    if (stream.first && message_id(*stream.first) == msg_in::kErrMsg) {
        auto e = decode_error(*stream.first);
        if (e && error_ends_request(e->code)) co_return ItemError{e->code, e->message};
    }
    // No message and an ended channel mean that the connection went down during the grace period.
    if (!stream.first && stream.ended()) co_return Error{"TWS connection closed"};
    co_return stream;
}

asio::awaitable<Reply<Subscription<DepthRow>>> Client::market_depth(const Contract& c,
                                                                    std::int32_t rows,
                                                                    bool smart_depth) {
    const auto id = owner_->conn->next_request_id();
    auto s = co_await open(id, req_mkt_depth(id, c, rows, smart_depth),
                           cancel_mkt_depth(id, smart_depth), true);
    if (!s) co_return refusal_of(s);
    // The decoder has three answers: a row, an empty optional for a message that carries no row,
    // and an Error for one that cannot be decoded.
    co_return Subscription<DepthRow>(std::move(s.value()), [](const Fields& f) {
        const auto m = message_id(f);
        if (m != msg_in::kMarketDepth && m != msg_in::kMarketDepthL2) {
            return Result<std::optional<DepthRow>>(std::optional<DepthRow>{});
        }
        auto r = decode_depth(f);
        if (!r) return Result<std::optional<DepthRow>>(Error{r.error()});
        return Result<std::optional<DepthRow>>(std::optional<DepthRow>(std::move(r.value())));
    });
}

asio::awaitable<Reply<Subscription<TradeTick>>> Client::tick_by_tick(const Contract& c,
                                                                     std::string tick_type,
                                                                     std::int32_t number_of_ticks,
                                                                     bool ignore_size) {
    const auto id = owner_->conn->next_request_id();
    auto s = co_await open(id, req_tick_by_tick(id, c, tick_type, number_of_ticks, ignore_size),
                           cancel_tick_by_tick(id), true);
    if (!s) co_return refusal_of(s);
    co_return Subscription<TradeTick>(std::move(s.value()), [](const Fields& f) {
        using R = Result<std::optional<TradeTick>>;
        // A tick message too short to name its type passes the next filter on purpose, so that
        // decode_trade() reports it as malformed.
        if (message_id(f) != msg_in::kTickByTick) return R(std::optional<TradeTick>{});
        // Bid/ask and midpoint ticks are not trades.
        if (f.size() > 2 && f[2] != "1" && f[2] != "2") return R(std::optional<TradeTick>{});
        auto r = decode_trade(f);
        if (!r) return R(Error{r.error()});
        return R(std::optional<TradeTick>(std::move(r.value())));
    });
}

asio::awaitable<Reply<Subscription<MarketTick>>> Client::market_data(const Contract& c,
                                                                     std::string generic_ticks,
                                                                     bool snapshot,
                                                                     bool regulatory_snapshot) {
    const auto id = owner_->conn->next_request_id();
    auto s = co_await open(id, req_mkt_data(id, c, generic_ticks, snapshot, regulatory_snapshot),
                           cancel_mkt_data(id), true);
    if (!s) co_return refusal_of(s);
    co_return Subscription<MarketTick>(std::move(s.value()), [](const Fields& f) {
        using R = Result<std::optional<MarketTick>>;
        // Only size and string ticks become a MarketTick; other messages routed to this request,
        // prices among them, give an empty optional.
        const auto m = message_id(f);
        if (m == msg_in::kTickSize) {
            auto r = decode_tick_size(f);
            if (!r) return R(Error{r.error()});
            return R(std::optional<MarketTick>(r.value()));
        }
        if (m == msg_in::kTickString) {
            auto r = decode_tick_string(f);
            if (!r) return R(Error{r.error()});
            return R(std::optional<MarketTick>(std::move(r.value())));
        }
        return R(std::optional<MarketTick>{});
    });
}

asio::awaitable<Reply<std::vector<ContractDetails>>> Client::contract_details(const Contract& c) {
    const auto id = owner_->conn->next_request_id();
    // TWS ends this request itself (CONTRACT_DATA_END), so there is nothing to cancel.
    auto s = co_await open(id, req_contract_details(id, c), {}, false);
    if (!s) co_return refusal_of(s);
    auto& stream = s.value();
    std::vector<ContractDetails> out;
    // Collects until the end message, so the list may be empty. On an early return the Stream's
    // destructor drops the route, and the rest of TWS's answer is discarded on arrival. Errors
    // that do not end the request are skipped.
    for (;;) {
        auto f = co_await stream.next();
        if (!f) co_return Error{"TWS connection closed"};
        const auto m = message_id(*f);
        if (m == msg_in::kContractDataEnd) co_return out;
        if (m == msg_in::kContractData) {
            auto d = decode_contract_data(*f);
            if (!d) co_return Error{d.error()};
            out.push_back(std::move(d.value()));
        } else if (m == msg_in::kErrMsg) {
            auto e = decode_error(*f);
            if (e && error_ends_request(e->code)) co_return ItemError{e->code, e->message};
        }
    }
}

asio::awaitable<void> Client::closed() {
    // Nothing is sent on this channel: recv() returns when the reader's teardown drops the sender.
    // After that teardown there is no receiver, and this returns at once.
    auto rx = owner_->conn->watch_close();
    if (rx) co_await rx->recv();
}

asio::awaitable<Result<std::int64_t>> Client::current_time() {
    // If this coroutine is abandoned, rx goes with it, and the next call finds the dead receiver
    // and counts one answer to skip.
    auto rx = owner_->conn->open_current_time();
    if (!rx) co_return Error{rx.error()};
    auto f = co_await rx->recv();
    if (!f) co_return Error{"TWS connection closed"};
    co_return decode_current_time(*f);
}

}  // namespace tessel::tws
