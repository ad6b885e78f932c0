// The fake gateway as a program of its own, for the window tests that reach a gateway through
// the tunnel: prints "fake-gateway ready port=<port>" and serves until SIGTERM or SIGINT. Like
// a live market, it keeps changing the best bid's size every 250 ms once depth is asked for,
// so a window that starts listening late still sees the book.

#include <csignal>
#include <functional>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fake_gateway.hpp"

int main() {
    boost::asio::io_context io(1);
    tessel::test::FakeGateway gateway(io.get_executor());
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    boost::asio::steady_timer ticker(io);
    int size = 300;
    std::function<void()> tick = [&] {
        ticker.expires_after(std::chrono::milliseconds(250));
        ticker.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            if (const auto req = gateway.request_id(10)) {
                size = size >= 900 ? 300 : size + 10;
                gateway.push({"13", "1", std::to_string(*req), "0", "ARCA", "1", "1", "185.26",
                              std::to_string(size), "1"});
            }
            tick();
        });
    };
    tick();

    std::cout << "fake-gateway ready port=" << gateway.port() << std::endl;
    io.run();
    return 0;
}
