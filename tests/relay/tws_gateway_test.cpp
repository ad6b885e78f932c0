// The simulator's broker gateway on plain TCP, met the way a user of a direct connection meets
// it: the simulator runs as its own process and the product's TWS client talks to its port.
// Each fault option is checked for what the client sees, and the contract answers for what
// the viewer's company line and lookups depend on.
//
// Everything runs on one io_context driven by the test thread.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "relay_test_support.hpp"
#include "run_async.hpp"
#include "tessel/broker/ibkr_client.hpp"
#include "tessel/broker/tws/client.hpp"
#include "tessel/broker/tws/codec.hpp"
#include "tessel/core/args.hpp"
#include "tessel/core/book.hpp"
#include "tessel/core/shutdown.hpp"

namespace {

namespace asio = boost::asio;
namespace tws = tessel::tws;
using namespace std::chrono_literals;
using tessel::test::run_until;
using tessel::test::sleep_for;

// The simulator with its gateway on a TCP port, and the ready line it printed.
class GatewaySim {
  public:
    explicit GatewaySim(std::vector<std::string> args) {
        args.insert(args.begin(), MARKET_SIM_PATH);
        proc_.emplace(args);
        auto line = proc_->read_line(20s);
        if (!line) throw std::runtime_error("market-sim did not get ready");
        line_ = *line;
        if (const auto at = line_.rfind(" tws="); at != std::string::npos) {
            port_ = std::stoi(line_.substr(at + 5));
        }
    }
    const std::string& ready_line() const { return line_; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    tessel::Args args(std::int32_t client_id) const {
        tessel::Args a;
        a.host = "127.0.0.1";
        a.port = static_cast<std::uint16_t>(port_);
        a.client_id = client_id;
        return a;
    }
    void stop() { proc_->stop(); }

  private:
    std::optional<tessel::test::ChildProcess> proc_;
    std::string line_;
    int port_ = 0;
};

// Lets the client's tasks see their connections end, so none is left suspended when the
// runtime goes.
void settle(asio::io_context& ctx) {
    ctx.restart();
    ctx.run_for(5s);
}

GatewaySim gateway(std::vector<std::string> faults) {
    std::vector<std::string> args{"--tws-port", "0", "--rate", "1000"};
    args.insert(args.end(), faults.begin(), faults.end());
    return GatewaySim(std::move(args));
}

// A blocking client that speaks the wire itself, for what the product's client does not keep
// (the contract id and the ISIN of a contract answer).
class RawClient {
  public:
    RawClient(int port, std::int32_t client_id) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(port));
        socket_.connect(ep);
        asio::write(socket_, asio::buffer(tws::encode_hello()));
        read();  // version and time
        send(tws::start_api(client_id));
        while (tws::message_id(read()) != tws::msg_in::kNextValidId) {
        }
    }
    void send(const tws::Fields& f) { asio::write(socket_, asio::buffer(tws::encode_frame(f))); }
    tws::Fields read() {
        unsigned char h[4];
        asio::read(socket_, asio::buffer(h));
        std::string payload(tws::frame_length(h).value(), '\0');
        asio::read(socket_, asio::buffer(payload));
        return tws::split_fields(payload).value();
    }
    // Reads until the gateway has closed the connection.
    void read_to_end() {
        boost::system::error_code ec;
        char sink[4096];
        while (!ec) socket_.read_some(asio::buffer(sink), ec);
    }
    // The CONTRACT_DATA answer to a contract details request for `symbol`.
    tws::Fields contract(std::int32_t req_id, const std::string& symbol) {
        send(tws::req_contract_details(req_id, tws::stock_contract(symbol)));
        for (;;) {
            auto f = read();
            if (tws::message_id(f) == tws::msg_in::kContractData) return f;
        }
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
};

struct ContractIds {
    std::string con_id;
    std::string isin;
    friend bool operator==(const ContractIds&, const ContractIds&) = default;
};

// Field 13 is the contract id; the security id list follows field 30 as a count, then pairs.
ContractIds ids_of(const tws::Fields& f) {
    EXPECT_GE(f.size(), 34u);
    if (f.size() < 34) return {};
    EXPECT_EQ(f[31], "1");
    EXPECT_EQ(f[32], "ISIN");
    return {f[13], f[33]};
}

// The ready line with each port as 0 or N (any other), the CA's path as PATH and the replayed
// symbol as SYMBOL.
std::string shape(const std::string& line) {
    std::istringstream words(line);
    std::string out;
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) {
            const auto key = word.substr(0, eq);
            const auto value = word.substr(eq + 1);
            const bool number =
                !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            word = key + "=" +
                   (key == "ca"       ? "PATH"
                    : key == "replay" ? "SYMBOL"
                    : number          ? (value == "0" ? "0" : "N")
                                      : value);
        }
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

TEST(MarketSimTwsGateway, ReadyLineEndsWithTheGatewayPort) {
    const std::string sample = std::string(TESSEL_FIXTURES_DIR) + "/recordings/sample.tsrec";
    struct Case {
        std::vector<std::string> args;
        std::string shape;
    };
    const std::vector<Case> cases{
        {{"--tws-port", "0"}, "market-sim ready ws=N wss=N quic=0 ca=PATH tws=N"},
        {{}, "market-sim ready ws=N wss=N quic=0 ca=PATH tws=0"},
        // The tunnel's gateway alone is not offered on TCP.
        {{"--quic-port", "0"}, "market-sim ready ws=N wss=N quic=N ca=PATH tws=0"},
        {{"--tws-port", "0", "--quic-port", "0"},
         "market-sim ready ws=N wss=N quic=N ca=PATH tws=N"},
        {{"--tws-port", "0", "--replay", sample},
         "market-sim ready ws=N wss=N quic=0 ca=PATH replay=SYMBOL tws=N"},
    };
    for (const auto& c : cases) {
        GatewaySim sim(c.args);
        EXPECT_EQ(shape(sim.ready_line()), c.shape) << sim.ready_line();
    }
}

// The viewer's own session against the port: a handshake, then the book, the tape, the volume
// and the company line of the symbol asked for.
TEST(MarketSimTwsGateway, SessionGetsDepthTradesVolumeAndCompany) {
    auto sim = gateway({});
    ASSERT_GT(sim.port(), 0) << sim.ready_line();
    asio::io_context ctx;
    tessel::ShutdownSignal stop(ctx.get_executor());
    int rows = 0;
    int trades = 0;
    int volumes = 0;
    std::optional<tessel::ContractInfoEvent> company;
    tessel::OrderBook book;
    auto body = [&]() -> asio::awaitable<std::string> {
        auto session = co_await tessel::start_tws_session(sim.args(1), "ABAT", stop.watch());
        if (!session) co_return session.error();
        auto& s = session.value();
        company = co_await s.contract_info.recv();
        const auto end = std::chrono::steady_clock::now() + 20s;
        while ((rows < 20 || trades < 3 || volumes < 3) && std::chrono::steady_clock::now() < end) {
            if (auto d = s.depth.try_recv()) {
                book.apply(*d);
                ++rows;
            } else if (auto t = s.trades.try_recv()) {
                EXPECT_GT(t->price, 0.0);
                EXPECT_GT(t->size, 0);
                ++trades;
            } else if (auto v = s.volume.try_recv()) {
                ++volumes;
            } else {
                co_await sleep_for(2ms);
            }
        }
        stop.raise();
        // The session lets go of the connection once every channel has ended.
        while (co_await s.depth.recv()) {
        }
        co_return std::string();
    };
    EXPECT_EQ(run_until(ctx, body(), 40s), "");
    settle(ctx);
    EXPECT_GE(rows, 20);
    // The book built from the gateway's list operations is a market: both sides, not crossed,
    // at most the ten rows the session asks for.
    const auto bid = book.best_bid();
    const auto ask = book.best_ask();
    ASSERT_TRUE(bid && ask);
    EXPECT_LT(*bid, *ask);
    EXPECT_LE(book.bids().size(), 10u);
    EXPECT_LE(book.asks().size(), 10u);
    EXPECT_GE(trades, 3);
    EXPECT_GE(volumes, 3);
    ASSERT_TRUE(company.has_value());
    EXPECT_FALSE(company->long_name.empty());
}

// Each symbol has a contract id and an ISIN of its own, and a symbol keeps them in another run
// of the simulator.
TEST(MarketSimTwsGateway, ContractIdsAndIsinsDifferBySymbolAndStayAcrossRuns) {
    const std::vector<std::string> symbols{"ABAT", "MSFT", "ABAU"};
    std::vector<ContractIds> first;
    {
        auto sim = gateway({});
        RawClient client(sim.port(), 1);
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            first.push_back(ids_of(client.contract(static_cast<std::int32_t>(i + 1), symbols[i])));
        }
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_GT(tws::parse_int(first[i].con_id), 0) << symbols[i];
        const auto& isin = first[i].isin;
        EXPECT_TRUE(isin.size() == 12 && isin.starts_with("US") &&
                    isin.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                        std::string::npos &&
                    std::isdigit(static_cast<unsigned char>(isin.back())))
            << isin;
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(first[i].con_id, first[j].con_id) << symbols[i] << " " << symbols[j];
            EXPECT_NE(first[i].isin, first[j].isin) << symbols[i] << " " << symbols[j];
        }
    }
    auto again = gateway({"--seed", "7"});
    RawClient client(again.port(), 1);
    EXPECT_EQ(ids_of(client.contract(9, symbols[1])), first[1]);
}

// The first K ids are someone else's; an id an open connection holds is refused to another
// client, and is free again once that connection is gone.
TEST(MarketSimTwsGateway, BusyClientIdsAreRefusedAndAnIdIsFreedWhenItsClientLeaves) {
    auto sim = gateway({"--tws-busy-client-ids", "3"});
    asio::io_context ctx;
    auto body = [&]() -> asio::awaitable<bool> {
        auto refused = co_await tws::Client::connect(sim.address(), 1);
        EXPECT_FALSE(refused);
        EXPECT_NE(refused.gateway_error().find("326"), std::string::npos)
            << refused.gateway_error();
        EXPECT_NE(refused.gateway_error().find("already in use"), std::string::npos);

        std::optional<tws::Client> holder;
        {
            auto first = co_await tessel::connect_tws(sim.args(1));
            if (!first) {
                ADD_FAILURE() << first.error();
                co_return false;
            }
            EXPECT_EQ(first.value().client_id(), 4);
            holder.emplace(first.value());
        }
        // Several clients at once, each with an id of its own.
        auto second = co_await tessel::connect_tws(sim.args(1));
        if (!second) {
            ADD_FAILURE() << second.error();
            co_return false;
        }
        EXPECT_EQ(second.value().client_id(), 5);
        auto taken = co_await tws::Client::connect(sim.address(), 4);
        EXPECT_FALSE(taken);
        EXPECT_NE(taken.gateway_error().find("326"), std::string::npos);

        holder.reset();
        bool freed = false;
        for (int k = 0; k < 100 && !freed; ++k) {
            co_await sleep_for(20ms);
            auto again = co_await tws::Client::connect(sim.address(), 4);
            freed = static_cast<bool>(again);
        }
        EXPECT_TRUE(freed) << "id 4 was not freed when its client went away";
        co_return true;
    };
    EXPECT_TRUE(run_until(ctx, body(), 40s));
    settle(ctx);
}

// A silent gateway holds the connect until the client's handshake limit; a refusing one ends it
// at once.
TEST(MarketSimTwsGateway, SilentGatewayRunsIntoTheHandshakeLimitAndRefusingOneEndsTheConnect) {
    auto silent = gateway({"--tws-silent"});
    auto refusing = gateway({"--tws-refuse"});
    asio::io_context ctx;
    auto body = [&]() -> asio::awaitable<bool> {
        tws::ConnectOptions options;
        options.handshake_limit = 700ms;
        auto started = std::chrono::steady_clock::now();
        auto quiet = co_await tws::Client::connect(silent.address(), 1, options);
        EXPECT_FALSE(quiet);
        if (!quiet) {
            EXPECT_NE(quiet.error().find("no API handshake within 700ms"), std::string::npos)
                << quiet.error();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);

        options.handshake_limit = 20s;
        started = std::chrono::steady_clock::now();
        auto refused = co_await tws::Client::connect(refusing.address(), 1, options);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().find("within"), std::string::npos) << refused.error();
        }
        // Hang guard only: the refusal is the close, not a time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        co_return true;
    };
    EXPECT_TRUE(run_until(ctx, body(), 40s));
    settle(ctx);
}

// Every kind of request for an unknown symbol gets error 200 for its own request id; a known
// symbol and the gateway's clock are answered as ever.
TEST(MarketSimTwsGateway, UnknownSymbolsGetNoSecurityDefinition) {
    auto sim = gateway({"--tws-unknown", "foo,BAR", "--tws-unknown", "BAZ"});
    asio::io_context ctx;
    auto body = [&]() -> asio::awaitable<bool> {
        auto connected = co_await tws::Client::connect(sim.address(), 1);
        if (!connected) {
            ADD_FAILURE() << connected.error();
            co_return false;
        }
        auto client = connected.value();
        const std::string no_definition =
            "TWS error 200: No security definition has been found for the request.";
        for (const std::string symbol : {"FOO", "BAR", "BAZ"}) {
            const auto contract = tws::stock_contract(symbol);
            auto details = co_await client.contract_details(contract);
            EXPECT_FALSE(details);
            if (!details) {
                EXPECT_EQ(details.error(), no_definition) << symbol;
            }
            auto depth = co_await client.market_depth(contract, 10, true);
            EXPECT_FALSE(depth);
            if (!depth) {
                EXPECT_EQ(depth.error(), no_definition) << symbol;
            }
            auto trades = co_await client.tick_by_tick(contract, "AllLast", 0, false);
            EXPECT_FALSE(trades);
            if (!trades) {
                EXPECT_EQ(trades.error(), no_definition) << symbol;
            }
            auto ticks = co_await client.market_data(contract, "233", false, false);
            EXPECT_FALSE(ticks);
            if (!ticks) {
                EXPECT_EQ(ticks.error(), no_definition) << symbol;
            }
        }
        const auto known = tws::stock_contract("ABAT");
        auto details = co_await client.contract_details(known);
        EXPECT_TRUE(details) << (details ? "" : details.error());
        auto time = co_await client.current_time();
        EXPECT_TRUE(time) << (time ? "" : time.error());
        co_return true;
    };
    EXPECT_TRUE(run_until(ctx, body(), 40s));
    settle(ctx);
}

// Without a depth subscription the depth request is refused while trades and volume flow.
TEST(MarketSimTwsGateway, NoDepthRefusesTheDepthRequestWhileTradesAndVolumeFlow) {
    auto sim = gateway({"--tws-no-depth"});
    asio::io_context ctx;
    auto body = [&]() -> asio::awaitable<bool> {
        auto connected = co_await tws::Client::connect(sim.address(), 1);
        if (!connected) {
            ADD_FAILURE() << connected.error();
            co_return false;
        }
        auto client = connected.value();
        const auto contract = tws::stock_contract("ABAT");
        auto depth = co_await client.market_depth(contract, 10, true);
        EXPECT_FALSE(depth);
        if (!depth) {
            EXPECT_EQ(depth.error(), "TWS error 354: Requested market data is not subscribed.");
        }

        auto trades = co_await client.tick_by_tick(contract, "AllLast", 0, false);
        auto ticks = co_await client.market_data(contract, "233", false, false);
        if (!trades || !ticks) {
            ADD_FAILURE() << (trades ? ticks.error() : trades.error());
            co_return false;
        }
        int traded = 0;
        while (traded < 3) {
            auto item = co_await trades.value().next();
            if (!item) break;
            if (const auto* t = std::get_if<tws::TradeTick>(&*item)) {
                EXPECT_GT(t->price, 0.0);
                ++traded;
            } else if (const auto* e = std::get_if<tws::ItemError>(&*item)) {
                ADD_FAILURE() << e->text();
                break;
            }
        }
        EXPECT_EQ(traded, 3);
        int volume = 0;
        while (volume < 2) {
            auto item = co_await ticks.value().next();
            if (!item) break;
            if (const auto* m = std::get_if<tws::MarketTick>(&*item)) {
                if (const auto* s = std::get_if<tws::StringTick>(m); s && s->tick_type == 48) {
                    ++volume;
                }
            } else if (const auto* e = std::get_if<tws::ItemError>(&*item)) {
                ADD_FAILURE() << e->text();
                break;
            }
        }
        EXPECT_EQ(volume, 2);
        auto time = co_await client.current_time();
        EXPECT_TRUE(time) << (time ? "" : time.error());
        co_return true;
    };
    EXPECT_TRUE(run_until(ctx, body(), 40s));
    settle(ctx);
}

// A simulator started again on the port of one that served a client listens at once, though
// the old connection's end still holds the port.
TEST(MarketSimTwsGateway, RestartOnTheSamePortListensAtOnce) {
    auto first = gateway({});
    const int port = first.port();
    ASSERT_GT(port, 0);
    {
        RawClient client(port, 1);
        client.contract(1, "ABAT");
        // The gateway ends the connection first and the client then closes cleanly, so the
        // gateway's side of it waits out TIME_WAIT on the port.
        first.stop();
        client.read_to_end();
    }
    GatewaySim second({"--tws-port", std::to_string(port)});
    ASSERT_EQ(second.port(), port) << second.ready_line();
    RawClient client(port, 1);
    EXPECT_EQ(tws::message_id(client.contract(2, "ABAT")), tws::msg_in::kContractData);
}

}  // namespace
