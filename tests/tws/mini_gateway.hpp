/*
 * One coroutine accepts connections and starts another for each socket, which takes the client
 * through the handshake and then answers its requests in order until a read or write fails. The
 * listener, options and sockets sit in a State shared by the object and its coroutines, so a
 * coroutine may finish after the object is gone. Destruction only closes the listener and the
 * sockets: waiting operations then complete with an error, and the coroutines end once the
 * io_context runs again. State has no lock, so use and destroy the object on the io_context thread
 * or while that is not running.
 */
#pragma once
// A small gateway on loopback for what the simulator's gateway cannot do: listen on a port of
// the test's choice (so that a gateway can go away and come back on the same port), close a
// connection before its version answer, or say why it turns the API connection down. Otherwise
// it answers the handshake, one depth row per depth request (at `price`), one trade per
// tick-by-tick request, an empty contract lookup and the clock.
//
// Thread rules: one io_context thread; the destructor closes the listener and every connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tessel/broker/tws/codec.hpp"

namespace tessel::test {

struct MiniGatewayOptions {
    bool close_before_version = false;
    // Sent with id -1 after startApi, then the connection closes.
    std::optional<std::pair<std::string, std::string>> refuse_with;  // code, text
    std::string price = "100.5";
};

class MiniGateway {
  public:
    // Port 0 lets the system choose a free port, which port() then reports. A failed open, bind or
    // listen throws, so a constructed gateway is already listening.
    MiniGateway(boost::asio::any_io_executor ex, std::uint16_t port, MiniGatewayOptions o = {})
        : state_(std::make_shared<State>(ex, std::move(o))) {
        namespace ip = boost::asio::ip;
        auto& a = state_->acceptor;
        a.open(ip::tcp::v4());
        // Lets a new gateway bind the port while connections of the one before it are still in
        // TIME_WAIT.
        a.set_option(ip::tcp::acceptor::reuse_address(true));
        a.bind({ip::make_address("127.0.0.1"), port});
        a.listen();
        boost::asio::co_spawn(ex, accept_loop(state_), boost::asio::detached);
    }
    ~MiniGateway() {
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
        for (auto& s : state_->sockets) s->close(ignored);
    }
    MiniGateway(const MiniGateway&) = delete;
    MiniGateway& operator=(const MiniGateway&) = delete;

    std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
    // Sockets are added at accept and never removed, so this counts closed connections too.
    int accepted() const { return static_cast<int>(state_->sockets.size()); }

  private:
    using tcp = boost::asio::ip::tcp;
    struct State {
        State(boost::asio::any_io_executor ex, MiniGatewayOptions o)
            : acceptor(ex), options(std::move(o)) {}
        tcp::acceptor acceptor;
        MiniGatewayOptions options;
        std::vector<std::shared_ptr<tcp::socket>> sockets;
    };
    // Errors come back as the first tuple element instead of being thrown, which makes a closed
    // peer an ordinary return path.
    static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
        for (;;) {
            auto [ec, sock] = co_await st->acceptor.async_accept(use_tuple);
            if (ec) co_return;
            auto s = std::make_shared<tcp::socket>(std::move(sock));
            st->sockets.push_back(s);
            boost::asio::co_spawn(st->acceptor.get_executor(), serve(st, s), boost::asio::detached);
        }
    }

    // Frames are built outside any co_await expression (GCC 12 mishandles temporaries there)
    // and written together.
    struct Out {
        std::string bytes;
        void add(const tws::Fields& f) { bytes += tws::encode_frame(f); }
    };
    // The write refers to out.bytes, so `out` must stay alive and unchanged until it completes.
    // The bytes are dropped even when the write failed.
    static boost::asio::awaitable<bool> flush(tcp::socket& s, Out& out) {
        auto [ec, n] =
            co_await boost::asio::async_write(s, boost::asio::buffer(out.bytes), use_tuple);
        out.bytes.clear();
        co_return !ec;
    }

    // Reads four length bytes, then that many payload bytes. A closed connection, a rejected
    // length and a payload that cannot be split all give nullopt, on which converse() ends.
    static boost::asio::awaitable<std::optional<tws::Fields>> read_frame(tcp::socket& s) {
        unsigned char h[4];
        auto [ec, n] = co_await boost::asio::async_read(s, boost::asio::buffer(h), use_tuple);
        if (ec) co_return std::nullopt;
        auto len = tws::frame_length(h);
        if (!len) co_return std::nullopt;
        std::string payload(len.value(), '\0');
        auto [ec2, n2] =
            co_await boost::asio::async_read(s, boost::asio::buffer(payload), use_tuple);
        if (ec2) co_return std::nullopt;
        auto f = tws::split_fields(payload);
        if (!f) co_return std::nullopt;
        co_return std::move(f.value());
    }

    static boost::asio::awaitable<void> serve(std::shared_ptr<State> st,
                                              std::shared_ptr<tcp::socket> s) {
        co_await converse(*st, *s);
        boost::system::error_code ignored;
        s->close(ignored);
    }

    static boost::asio::awaitable<void> converse(State& st, tcp::socket& s) {
        if (st.options.close_before_version) co_return;
        unsigned char hello[8];
        if (auto [ec, n] =
                co_await boost::asio::async_read(s, boost::asio::buffer(hello), use_tuple);
            ec) {
            co_return;
        }
        // The first four bytes of the hello are not checked. The last four hold the length of the
        // version range text, which is read to get it out of the stream and then ignored.
        std::string range(tws::frame_length(hello + 4).value(), '\0');
        if (auto [ec, n] =
                co_await boost::asio::async_read(s, boost::asio::buffer(range), use_tuple);
            ec) {
            co_return;
        }
        Out out;
        out.add({"187", "20250425 15:23:54 EST"});
        if (!co_await flush(s, out)) co_return;
        // Frames that come before message 71 (startApi) are dropped unanswered.
        for (;;) {
            auto f = co_await read_frame(s);
            if (!f) co_return;
            if (tws::message_id(*f) == 71) break;
        }
        if (st.options.refuse_with) {
            const auto& [code, text] = *st.options.refuse_with;
            out.add({"4", "2", "-1", code, text, ""});
            co_await flush(s, out);
            co_return;
        }
        out.add({"15", "1", "DU1234567"});
        out.add({"9", "1", "1"});
        if (!co_await flush(s, out)) co_return;
        for (;;) {
            auto f = co_await read_frame(s);
            if (!f) co_return;
            const auto id = tws::message_id(*f);
            const auto& price = st.options.price;
            // The place of the request id depends on the message: 10 and 9 carry a version in
            // field 1 and the id in field 2, while 97 has no version and the id in field 1.
            if (id == 10) {
                out.add({"13", "1", f->at(2), "0", "ARCA", "0", "1", price, "300", "1"});
            } else if (id == 97) {
                out.add({"99", f->at(1), "2", "1700000000", price, "10", "0", "ARCA", ""});
            } else if (id == 9) {
                // The end marker with no contract before it makes the lookup finish empty.
                out.add({"52", "1", f->at(2)});
            } else if (id == 49) {
                const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch());
                out.add({"49", "1", std::to_string(now.count())});
            }
            // Requests not matched above, cancels among them, leave no bytes and get no answer.
            if (!out.bytes.empty() && !co_await flush(s, out)) co_return;
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace tessel::test
