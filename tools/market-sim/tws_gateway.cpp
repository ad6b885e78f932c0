#include "tws_gateway.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tessel/core/channel.hpp"
#include "tws_market.hpp"

namespace market_sim {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace tws = tessel::tws;
using tessel::make_channel;
using tessel::Receiver;
using tessel::Sender;
using tws::Fields;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// More rows than any gateway serves for one request.
constexpr std::int64_t kMaxDepthRows = 100;

// A symbol's live market, and whether a task is moving it on (one at most, or the market
// would run at a multiple of its rate).
struct MarketRun {
    MarketRun(TwsMarket m, const asio::any_io_executor& ex) : market(std::move(m)), opened(ex) {}
    TwsMarket market;
    bool pumping = false;
    // While a request's opening answer is being queued the market stands still: a change told
    // before the answer would be told of rows the client does not have yet.
    bool opening = false;
    asio::steady_timer opened;  // cancelled when the opening answer is queued
};

struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    Sender<std::string> out;
    bool started = false;
    bool over = false;
    // The client id this connection holds while it is open (exclusive ids only).
    std::optional<std::int32_t> held_id;
    // The live market of each symbol asked for, with live answers on.
    std::map<std::string, std::shared_ptr<MarketRun>> markets;
};

}  // namespace

struct TwsGateway::State : std::enable_shared_from_this<TwsGateway::State> {
    State(asio::any_io_executor e, TwsGatewayOptions o)
        : ex(e),
          acceptor(e, tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port)),
          options(std::move(o)) {}

    asio::any_io_executor ex;
    tcp::acceptor acceptor;
    TwsGatewayOptions options;
    std::string hello;
    std::vector<std::int32_t> client_ids;
    // Ids held by the other clients of busy_first, and by this gateway's open connections.
    std::set<std::int32_t> taken_by_others;
    std::set<std::int32_t> in_use;
    std::vector<Fields> received;
    std::vector<std::shared_ptr<Conn>> conns;
    int open = 0;
    int closed = 0;
    bool stopped = false;

    void send(Conn& c, const Fields& f) { c.out.try_send(tws::encode_frame(f)); }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec || stopped) co_return;
            if (options.refuse) {
                asio::co_spawn(ex, turn_down(std::move(sock)), asio::detached);
                continue;
            }
            auto c = std::make_shared<Conn>(std::move(sock));
            auto [tx, rx] = make_channel<std::string>(ex, 10000);
            c->out = std::move(tx);
            conns.push_back(c);
            ++open;
            asio::co_spawn(ex, writer(c, std::move(rx)), asio::detached);
            asio::co_spawn(ex, serve(c), asio::detached);
        }
    }

    // The end of the connection is sent at once; what the client still sends is read and
    // dropped until it closes, since closing with unread bytes would reset the connection
    // instead, and a client would see a reset or an end at random.
    asio::awaitable<void> turn_down(tcp::socket sock) {
        using namespace asio::experimental::awaitable_operators;
        auto self = shared_from_this();
        ++open;
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        // A client that never closes its side is not waited for beyond this.
        asio::steady_timer limit(ex, std::chrono::seconds(10));
        co_await (drain(sock) || limit.async_wait(asio::use_awaitable));
        sock.close(ignored);
        ++closed;
        --open;
    }

    static asio::awaitable<void> drain(tcp::socket& sock) {
        char sink[256];
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) co_return;
        }
    }

    // Whether the id is held by someone else; the first busy_first ids asked for become the
    // other clients' for good.
    bool id_taken(std::int32_t id) {
        if (static_cast<std::int32_t>(taken_by_others.size()) < options.busy_first) {
            taken_by_others.insert(id);
        }
        return options.busy_ids.contains(id) || taken_by_others.contains(id) ||
               (options.exclusive_ids && in_use.contains(id));
    }

    // The error that ends a request at once, if the gateway refuses it: an unknown symbol has
    // no security definition, a refused kind of request is not subscribed.
    std::optional<Fields> refusal(const Fields& f) const {
        const auto id = tws::message_id(f);
        if (id != 10 && id != 97 && id != 1 && id != 9) return std::nullopt;
        // The request id sits after a version field, except in tick-by-tick; the contract's
        // id and then its symbol follow it.
        const std::size_t id_at = id == 97 ? 1 : 2;
        if (f.size() <= id_at + 2) return std::nullopt;
        const auto& rid = f[id_at];
        if (options.unknown_symbols.contains(f[id_at + 2])) {
            return Fields{
                "4", "2", rid, "200", "No security definition has been found for the request.", ""};
        }
        if (options.refused_requests.contains(id)) {
            return Fields{"4", "2", rid, "354", "Requested market data is not subscribed.", ""};
        }
        return std::nullopt;
    }

    asio::awaitable<void> writer(std::shared_ptr<Conn> c, Receiver<std::string> rx) {
        auto self = shared_from_this();
        for (;;) {
            auto frame = co_await rx.recv();
            if (!frame) break;
            auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(*frame), use_tuple);
            if (ec) break;
        }
        // The out channel closes when the gateway hangs up; what was queued has gone first.
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
    }

    asio::awaitable<std::optional<Fields>> read_frame(tcp::socket& s) {
        unsigned char h[4];
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), use_tuple);
        if (ec) co_return std::nullopt;
        auto len = tws::frame_length(h);
        if (!len) co_return std::nullopt;
        std::string payload(len.value(), '\0');
        auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(payload), use_tuple);
        if (ec2) co_return std::nullopt;
        auto f = tws::split_fields(payload);
        if (!f) co_return std::nullopt;
        co_return std::move(f.value());
    }

    void hang_up(Conn& c) { c.out.reset(); }

    static Fields current_time() {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return {"49", "1", std::to_string(now.count())};
    }

    asio::awaitable<void> answer_live(Conn& c, const Fields& f);
    asio::awaitable<void> run_market(std::shared_ptr<Conn> c, std::shared_ptr<MarketRun> run);

    asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
        auto self = shared_from_this();
        co_await handshake_and_serve(*c);
        c->started = false;
        c->over = true;
        hang_up(*c);
        if (c->held_id) in_use.erase(*c->held_id);
        // A simulator runs for hours: a finished connection's markets go with it.
        std::erase(conns, c);
        c->markets.clear();
        ++closed;
        --open;
    }

    asio::awaitable<void> handshake_and_serve(Conn& c) {
        if (options.silent) {
            // Reads until the client gives up, so the close is seen and counted.
            co_await drain(c.socket);
            co_return;
        }
        char api[4];
        if (auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(api), use_tuple); ec) {
            co_return;
        }
        if (std::string_view(api, 4) != std::string_view("API\0", 4)) co_return;
        unsigned char h[4];
        if (auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(h), use_tuple); ec) {
            co_return;
        }
        auto len = tws::frame_length(h);
        if (!len) co_return;
        std::string range(len.value(), '\0');
        if (auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(range), use_tuple);
            ec) {
            co_return;
        }
        hello = range;
        send(c, {options.server_version, "20250425 15:23:54 EST"});
        if (options.close_after_handshake) co_return;

        std::int32_t client_id = 0;
        for (;;) {
            auto f = co_await read_frame(c.socket);
            if (!f) co_return;
            received.push_back(*f);
            if (tws::message_id(*f) == 71 && f->size() > 2) {
                client_id = static_cast<std::int32_t>(tws::parse_int((*f)[2]));
                break;
            }
        }
        client_ids.push_back(client_id);
        if (id_taken(client_id)) {
            if (!options.busy_close_only) {
                send(c, {"4", "2", "-1", "326",
                         "Unable to connect as the client id is already in use. Retry with a "
                         "unique client id.",
                         ""});
            }
            co_return;
        }
        if (options.exclusive_ids) {
            in_use.insert(client_id);
            c.held_id = client_id;
        }
        if (options.next_id_first) {
            send(c, {"9", "1", "1"});
            send(c, {"15", "1", "DU1234567"});
        } else {
            send(c, {"15", "1", "DU1234567"});
            send(c, {"9", "1", "1"});
        }
        send(c, {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
        send(c, {"4", "2", "-1", "2106", "HMDS data farm connection is OK:ushmds", ""});
        send(c, {"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""});
        c.started = true;
        for (;;) {
            auto f = co_await read_frame(c.socket);
            if (!f) co_return;
            received.push_back(*f);
            if (tws::message_id(*f) == tws::msg_in::kCurrentTime) {
                if (!options.mute_current_time) send(c, current_time());
                continue;
            }
            if (auto refused = refusal(*f)) {
                send(c, *refused);
            } else if (options.market) {
                co_await answer_live(c, *f);
            } else {
                answer(c, *f);
            }
        }
    }

    void answer(Conn& c, const Fields& f) {
        const auto id = tws::message_id(f);
        if (id != 10 && id != 97 && id != 1 && id != 9) return;  // cancels are only recorded
        const std::string rid = id == 97 ? f.at(1) : f.at(2);
        const auto req = static_cast<std::int32_t>(tws::parse_int(rid));
        const std::string symbol = f.size() > 4 ? f[id == 97 ? 3 : 4] : "";
        if (!options.canned_answers && id != 9) return;
        switch (id) {
            case 10:
                for (const auto& m : canned_depth(req)) send(c, m);
                break;
            case 97:
                send(c, {"99", rid, "2", "1700000000", "185.25", "100", "0", "NASDAQ", ""});
                send(c, {"99", rid, "2", "1700000001", "185.26", "150.7", "2", "ARCA", "I"});
                break;
            case 1:
                send(c, {"81", rid, "0.01", "9c0001", "3"});
                send(c, {"58", "1", rid, "1"});
                send(c, {"2", "6", rid, "8", "1234567"});
                send(c, {"46", "6", rid, "48", "185.25;100;1700000000000;1234567;185.1234;true"});
                send(c, {"46", "6", rid, "48", ";;1700000000000;1234600"});  // four fields
                send(c, {"46", "6", rid, "48",
                         "185.25;100;1700000000000;1234700;;true"});  // empty VWAP
                send(c, {"46", "6", rid, "48", ";;1700000000000;1234800;185.2;false"});
                break;
            case 9:
                send(c, contract_data(req, symbol, "APPLE INC", "Technology", "Computers"));
                send(c, contract_data(req, symbol, "APPLE INC (2)", "Other", "Other"));
                send(c, {"52", "1", rid});
                break;
        }
    }
};

asio::awaitable<void> TwsGateway::State::answer_live(Conn& c, const Fields& f) {
    const auto id = tws::message_id(f);
    // Where the request id sits: after a version field, except in the tick-by-tick messages.
    const std::size_t id_at = id == 98 || id == 97 ? 1 : 2;
    if (f.size() <= id_at) co_return;
    const auto req = static_cast<std::int32_t>(tws::parse_int(f[id_at]));
    if (id == 11 || id == 98 || id == 2) {
        for (auto& [symbol, run] : c.markets) run->market.cancel(req);
        co_return;
    }
    if ((id != 10 && id != 97 && id != 1 && id != 9) || f.size() <= id_at + 2) co_return;
    // The contract follows the request id: its id, then the symbol.
    const std::string symbol = f[id_at + 2];
    TwsMarket::Frames frames;
    std::shared_ptr<MarketRun> run;
    {
        auto& slot = c.markets[symbol];
        if (!slot) slot = std::make_shared<MarketRun>(TwsMarket(symbol, *options.market), ex);
        run = slot;
        auto& market = run->market;
        switch (id) {
            case 9:
                frames = market.contract_details(req);
                break;
            case 10: {
                // The request ends with the number of rows, the smart depth flag and its options.
                const auto rows = tws::parse_int(f[f.size() - 3]);
                frames = market.open_depth(req, static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                                    rows, 1, kMaxDepthRows)));
                break;
            }
            case 97:
                frames = market.open_trades(req);
                break;
            case 1:
                frames = market.open_volume(req);
                break;
        }
        // Set before the market task may start: it runs at once, up to its first wait.
        run->opening = true;
        if (market.streaming() && !run->pumping) {
            run->pumping = true;
            asio::co_spawn(ex, run_market(c.shared_from_this(), run), asio::detached);
        }
    }
    // Waits for room as the market does: an opening answer lost to a slow reader would leave
    // its request wrong for good.
    Sender<std::string> out = c.out;
    for (const auto& frame : frames) {
        if (!co_await out.send(tws::encode_frame(frame))) break;
    }
    run->opening = false;
    run->opened.cancel();
}

asio::awaitable<void> TwsGateway::State::run_market(std::shared_ptr<Conn> c,
                                                    std::shared_ptr<MarketRun> run) {
    auto self = shared_from_this();
    auto& market = run->market;
    // A sending end of its own, so the market waits for a slow reader instead of dropping
    // messages, and stops once the connection is over.
    Sender<std::string> out = c->out;
    Pacer pacer(market.options().rate);
    pacer.restart(Pacer::Clock::now());
    asio::steady_timer timer(ex);
    while (market.streaming() && !c->over && !stopped) {
        const auto due = pacer.take_due(Pacer::Clock::now());
        for (std::uint64_t k = 0; k < due; ++k) {
            if (run->opening) {
                run->opened.expires_at(asio::steady_timer::time_point::max());
                co_await run->opened.async_wait(use_tuple);
                if (c->over || stopped) break;
            }
            for (const auto& frame : market.next()) {
                if (!co_await out.send(tws::encode_frame(frame))) {
                    run->pumping = false;
                    co_return;
                }
            }
        }
        timer.expires_at(pacer.next_due(Pacer::Clock::now()));
        co_await timer.async_wait(use_tuple);
    }
    run->pumping = false;
}

std::vector<Fields> canned_depth(std::int32_t req_id) {
    const auto r = std::to_string(req_id);
    return {
        {"13", "1", r, "0", "ARCA", "0", "1", "185.25", "300", "1"},
        {"13", "1", r, "1", "NSDQ", "0", "1", "185.24", "200", "1"},
        {"13", "1", r, "0", "EDGX", "0", "0", "185.27", "100", "1"},
        {"12", "1", r, "1", "0", "0", "185.28", "400"},             // a row without market maker
        {"13", "1", r, "0", "IEX", "0", "1", "185.26", "50", "1"},  // shifts the bids down
        {"13", "1", r, "1", "ARCA", "1", "1", "185.25", "350", "1"},
        {"13", "1", r, "0", "EDGX", "2", "0", "185.27", "100", "1"},  // closes the ask gap
    };
}

TwsGateway::TwsGateway(asio::any_io_executor ex, TwsGatewayOptions options)
    : state_(std::make_shared<State>(ex, std::move(options))) {
    asio::co_spawn(ex, state_->accept_loop(), asio::detached);
}

TwsGateway::~TwsGateway() {
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    drop_connections();
}

std::uint16_t TwsGateway::port() const {
    return state_->acceptor.local_endpoint().port();
}
std::string TwsGateway::hello() const {
    return state_->hello;
}
std::vector<std::int32_t> TwsGateway::client_ids() const {
    return state_->client_ids;
}
std::vector<Fields> TwsGateway::received() const {
    return state_->received;
}
int TwsGateway::connections_open() const {
    return state_->open;
}
int TwsGateway::connections_closed() const {
    return state_->closed;
}

std::optional<std::int32_t> TwsGateway::request_id(std::int32_t msg_id) const {
    for (auto it = state_->received.rbegin(); it != state_->received.rend(); ++it) {
        if (tws::message_id(*it) != msg_id || it->size() < 3) continue;
        return static_cast<std::int32_t>(tws::parse_int((*it)[msg_id == 97 ? 1 : 2]));
    }
    return std::nullopt;
}

void TwsGateway::push(const Fields& fields) {
    for (auto& c : state_->conns) {
        if (c->started) state_->send(*c, fields);
    }
}

void TwsGateway::drop_connections() {
    for (auto& c : state_->conns) {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->out.reset();
    }
}

}  // namespace market_sim
