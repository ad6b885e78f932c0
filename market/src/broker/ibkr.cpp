/*
 * Turns TWS market data into depth, trade and volume events and looks up company details. A
 * subscribe function makes a channel, spawns a detached task and returns the receiver at once. The
 * task runs the matching forward loop, which opens the subscription, converts its items and sends
 * them on until the stream ends, the receiver goes or the release is raised. Depth rows also pass
 * through a DepthLadder, which remembers both sides of the book and rewrites each change for the
 * receiver. Tasks given a TwsLinkReport share it and hand it their client and sender when they
 * end.
 */
#include "tessel/broker/ibkr.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessel/core/logging.hpp"

namespace tessel {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get(log::ibkr);
}

// Merges several lambdas into one visitor: the using declaration puts their call operators into
// one overload set, so std::visit picks the lambda by the item's type. An item type that no lambda
// accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// `op`'s result, or nullopt once the session is released (`op` is then cancelled, or never
// started). Every wait of a subscription task goes through here, so a quiet subscription lets
// go at the release, and so does a busy one: a race whose two sides are both ready goes to
// `op`, and with rows always waiting the release would never win.
template <class T>
asio::awaitable<std::optional<T>> unless_released(asio::awaitable<T> op,
                                                  std::optional<ShutdownWatch>& release) {
    using namespace asio::experimental::awaitable_operators;
    // Without a watch there is nothing to race against, so the operation runs to its own end.
    if (!release) co_return co_await std::move(op);
    if (release->raised()) co_return std::nullopt;
    // The side that loses the race is cancelled. Index 0 means the operation finished first; any
    // other index means the release did.
    auto r = co_await (std::move(op) || release->wait_raised());
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

DepthEvent row_event(const BookRow& row, std::size_t position, Side side, DepthOperation op) {
    return DepthEvent{row.exchange, row.price, row.size, static_cast<std::int32_t>(position),
                      side,         op};
}

ForwardEnd refused(const tws::ItemError& e) {
    return ForwardEnd{ForwardEnd::Cause::refused, e.code, e.message};
}

// A gateway code of 0 marks a failure the gateway gave no code for, so the reply's own error text
// is used; otherwise the gateway's code and message are kept as they came.
template <class T>
ForwardEnd refused(const tws::Reply<T>& r) {
    if (r.gateway_code() == 0) return ForwardEnd{ForwardEnd::Cause::refused, 0, r.error()};
    return ForwardEnd{ForwardEnd::Cause::refused, r.gateway_code(), r.gateway_message()};
}

ForwardEnd released() {
    return ForwardEnd{ForwardEnd::Cause::released, 0, {}};
}
ForwardEnd receiver_gone() {
    return ForwardEnd{ForwardEnd::Cause::receiver_gone, 0, {}};
}

void count_record(FeedHealth* health) {
    if (health) health->record(FeedHealth::coarse_now());
}

}  // namespace

// Opens the depth subscription and feeds each row through a ladder that lives only as long as this
// call, so a new subscription starts from an empty book. The result tells why it ended: released,
// receiver gone, refused with the gateway's code, or the default ForwardEnd when the stream just
// ended.
asio::awaitable<ForwardEnd> forward_depth(tws::Client& client, const std::string& symbol,
                                          std::int32_t rows, Sender<DepthEvent>& tx,
                                          std::optional<ShutdownWatch>& release,
                                          FeedHealth* health) {
    auto opened = co_await unless_released(
        client.market_depth(tws::stock_contract(symbol), rows, true), release);
    if (!opened) co_return released();
    auto& sub = *opened;
    if (!sub) {
        logger()->error("Failed to subscribe to market depth for {}: {}", symbol, sub.error());
        co_return refused(sub);
    }
    logger()->info("Market depth subscription active for {}", symbol);
    DepthLadder ladder;
    ForwardEnd end;
    for (bool open = true; open;) {
        // Two layers of optional have to be told apart: an empty outer one means the release was
        // raised, an empty inner one means the stream itself is over. In the second case `end`
        // keeps a refusal noted by an earlier item.
        auto next = co_await unless_released(sub->next(), release);
        if (!next) {
            end = released();
            break;
        }
        auto& item = *next;
        if (!item) break;
        // The handlers only collect events and the sending follows after the visit, because a
        // co_await inside a lambda would suspend that lambda and not this coroutine.
        std::vector<DepthEvent> events;
        std::visit(Overloaded{
                       [&](const tws::ItemError& e) {
                           logger()->warn("Depth error for {}: {}", symbol, e.text());
                           if (e.code == 0) {
                               if (health) health->decode_failure();
                           } else {
                               // The request is over at the gateway; its stream ends next.
                               end = refused(e);
                           }
                       },
                       [&](const tws::Notice& n) {
                           logger()->warn("Depth notice for {}: {}", symbol, n.message);
                           // Code 317 empties the ladder, and the Delete events this yields go out
                           // through the same send loop as ordinary rows. Other notices are only
                           // logged.
                           if (n.code == 317) events = ladder.reset();
                       },
                       [&](const tws::DepthRow& r) {
                           // Counted once per gateway row, before the ladder sees it, so a row
                           // that becomes several events or none still counts as one record.
                           count_record(health);
                           events = ladder.apply(depth_event_from_row(r));
                       },
                   },
                   *item);
        // One row may give several events, and each send may have to wait for room in the channel.
        // A release or a lost receiver in the middle leaves the rest unsent. Clearing `open` is
        // needed because the break leaves only this inner loop.
        for (auto& ev : events) {
            auto sent = co_await unless_released(tx.send(std::move(ev)), release);
            if (!sent) {
                end = released();
                open = false;
                break;
            }
            if (!*sent) {
                logger()->debug("Depth receiver dropped for {}", symbol);
                end = receiver_gone();
                open = false;
                break;
            }
        }
    }
    logger()->warn("Market depth stream ended for {}", symbol);
    co_return end;
}

// Works like forward_depth but without a ladder: a tick becomes exactly one event. Items that are
// neither an error nor a trade are skipped.
asio::awaitable<ForwardEnd> forward_trades(tws::Client& client, const std::string& symbol,
                                           Sender<TradeEvent>& tx,
                                           std::optional<ShutdownWatch>& release,
                                           FeedHealth* health) {
    auto opened = co_await unless_released(
        client.tick_by_tick(tws::stock_contract(symbol), "AllLast", 0, false), release);
    if (!opened) co_return released();
    auto& sub = *opened;
    if (!sub) {
        logger()->error("Failed to subscribe to trades for {}: {}", symbol, sub.error());
        co_return refused(sub);
    }
    logger()->info("Trade tick subscription active for {}", symbol);
    ForwardEnd end;
    for (;;) {
        auto next = co_await unless_released(sub->next(), release);
        if (!next) {
            end = released();
            break;
        }
        auto& item = *next;
        if (!item) break;
        if (auto* e = std::get_if<tws::ItemError>(&*item)) {
            logger()->warn("Trade tick error for {}: {}", symbol, e->text());
            // An error with code 0 concerns a single item: it is counted and reading goes on. Any
            // other code is remembered as the reason, but the loop still waits for the stream to
            // end, and a release or a lost receiver before then replaces it.
            if (e->code == 0) {
                if (health) health->decode_failure();
            } else {
                end = refused(*e);
            }
        } else if (auto* t = std::get_if<tws::TradeTick>(&*item)) {
            count_record(health);
            auto sent = co_await unless_released(tx.send(trade_event_from_tick(*t)), release);
            if (!sent) {
                end = released();
                break;
            }
            if (!*sent) {
                logger()->debug("Trade receiver dropped for {}", symbol);
                end = receiver_gone();
                break;
            }
        }
    }
    logger()->warn("Trade tick stream ended for {}", symbol);
    co_return end;
}

// Volume and average price arrive as separate ticks, so an event sent from here carries one of the
// two and leaves the other at 0.0. A receiver must not take that zero as a new value.
asio::awaitable<ForwardEnd> forward_rt_volume(tws::Client& client, const std::string& symbol,
                                              Sender<VolumeEvent>& tx,
                                              std::optional<ShutdownWatch>& release,
                                              FeedHealth* health) {
    auto opened = co_await unless_released(
        client.market_data(tws::stock_contract(symbol), "233", false, false), release);
    if (!opened) co_return released();
    auto& sub = *opened;
    if (!sub) {
        logger()->error("Failed to subscribe to RT Volume for {}: {}", symbol, sub.error());
        co_return refused(sub);
    }
    logger()->info("RT Volume subscription active for {}", symbol);
    ForwardEnd end;
    for (;;) {
        auto next = co_await unless_released(sub->next(), release);
        if (!next) {
            end = released();
            break;
        }
        auto& item = *next;
        if (!item) break;
        if (auto* e = std::get_if<tws::ItemError>(&*item)) {
            logger()->warn("RT Volume tick error for {}: {}", symbol, e->text());
            if (e->code == 0) {
                if (health) health->decode_failure();
            } else {
                end = refused(*e);
            }
            continue;
        }
        auto* tick = std::get_if<tws::MarketTick>(&*item);
        // Notices and other items that carry no tick are passed over.
        if (!tick) continue;
        std::optional<VolumeEvent> ev;
        const char* who = "Volume";
        if (auto* s = std::get_if<tws::SizeTick>(tick)) {
            ev = volume_from_size_tick(s->tick_type, s->size);
        } else if (auto* st = std::get_if<tws::StringTick>(tick)) {
            ev = volume_from_rt_volume(st->tick_type, st->value);
            who = "RtVolume";
        }
        // Tick kinds that neither converter accepts end here, before the count, so the health
        // counts only ticks that became an event.
        if (!ev) continue;
        count_record(health);
        auto sent = co_await unless_released(tx.send(*ev), release);
        if (!sent) {
            end = released();
            break;
        }
        if (!*sent) {
            logger()->debug("{} receiver dropped for {}", who, symbol);
            end = receiver_gone();
            break;
        }
    }
    logger()->warn("RT Volume stream ended for {}", symbol);
    co_return end;
}

namespace {

// The pointer is borrowed: the calling task must hold its shared_ptr to the report for as long as
// the forward loop runs.
FeedHealth* health_of(const std::shared_ptr<TwsLinkReport>& report) {
    return report ? &report->health() : nullptr;
}

// Each task: its run, then its part in the session's report.
asio::awaitable<void> depth_task(tws::Client client, std::string symbol, std::int32_t rows,
                                 Sender<DepthEvent> tx, std::optional<ShutdownWatch> release,
                                 std::shared_ptr<TwsLinkReport> report) {
    // The forward loop takes the client, symbol, sender and watch by reference, and this
    // coroutine's by-value parameters are what they refer to. They have to be values because the
    // task is detached and outlives the function that spawned it.
    co_await forward_depth(client, symbol, rows, tx, release, health_of(report));
    // The report receives the sender along with the client, so with a report the channel does not
    // end merely because this task did. Without one, the sender goes when the coroutine's frame is
    // destroyed.
    if (report) report->task_ended(client, std::move(tx));
}

asio::awaitable<void> trade_task(tws::Client client, std::string symbol, Sender<TradeEvent> tx,
                                 std::optional<ShutdownWatch> release,
                                 std::shared_ptr<TwsLinkReport> report) {
    co_await forward_trades(client, symbol, tx, release, health_of(report));
    if (report) report->task_ended(client, std::move(tx));
}

asio::awaitable<void> volume_task(tws::Client client, std::string symbol, Sender<VolumeEvent> tx,
                                  std::optional<ShutdownWatch> release,
                                  std::shared_ptr<TwsLinkReport> report) {
    co_await forward_rt_volume(client, symbol, tx, release, health_of(report));
    if (report) report->task_ended(client, std::move(tx));
}

}  // namespace

// Runs when the last holder of the report lets go. The health gets its text in the body, before
// the members are destroyed, so a reader who sees the channels end can already find the reason. An
// exception must not leave a destructor, as that would terminate the program.
TwsLinkReport::~TwsLinkReport() {
    if (!lost_) return;
    try {
        health_->stopped(gateway_lost_text(*lost_));
    } catch (...) {
        // Only an allocation can fail here; the channels still end below.
    }
}

std::string gateway_lost_text(std::string_view why) {
    return fmt::format("connection to the gateway lost: {}", why);
}

// Converts without undefined behaviour, which a plain cast has for NaN and for values outside the
// int64 range. Fractions are cut toward zero: 100.9 becomes 100 and -0.5 becomes 0.
std::int64_t size_to_i64(double size) noexcept {
    if (std::isnan(size)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (size >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (size <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(size);
}

// Side 1 is the bid and any other value the ask; a row without a market maker gets an empty
// exchange. The position is passed on unchecked, as DepthLadder::apply deals with negative and too
// large ones.
DepthEvent depth_event_from_row(const tws::DepthRow& row) {
    return DepthEvent{row.market_maker.value_or(std::string{}),
                      row.price,
                      size_to_i64(row.size),
                      row.position,
                      row.side == 1 ? Side::Bid : Side::Ask,
                      operation_from_code(row.operation)};
}

namespace {

// Taken from the count itself: TWS may send any int64 as a trade time, and a system_clock
// time_point counts nanoseconds, which overflow beyond the year 2262.
std::string clock_time_of(std::int64_t unix_seconds) {
    // The remainder has the sign of the dividend, so times before 1970 need a day added: -1 gives
    // -1, then 86399, which prints as 23:59:59. A positive 3661 prints as 01:01:01.
    auto s = unix_seconds % 86400;
    if (s < 0) s += 86400;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

std::string utc_clock_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds toward the past, so half a second before the epoch becomes -1 and prints
    // 23:59:59; a truncating cast would give 0 and print 00:00:00.
    return clock_time_of(floor<seconds>(t.time_since_epoch()).count());
}

TradeEvent trade_event_from_tick(const tws::TradeTick& tick) {
    return TradeEvent{clock_time_of(tick.time), tick.price, size_to_i64(tick.size), tick.exchange};
}

std::optional<VolumeEvent> volume_from_size_tick(std::int32_t tick_type, double size) {
    // Only tick type 8 yields an event; the 0.0 in it stands for no average price.
    if (tick_type != 8) return std::nullopt;
    return VolumeEvent{size, 0.0};
}

// Reads the fifth field of a semicolon-separated text, and only for tick type 48. In
// "10.5;100;1700;5000;10.25;true" the loop steps over four semicolons, leaving `start` at
// "10.25;true", and the event gets a vwap of 10.25. With fewer than four semicolons there is no
// event.
std::optional<VolumeEvent> volume_from_rt_volume(std::int32_t tick_type, std::string_view text) {
    if (tick_type != 48) return std::nullopt;
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        const auto semi = text.find(';', start);
        if (semi == std::string_view::npos) return std::nullopt;
        start = semi + 1;
    }
    // When no semicolon follows, find returns npos and the count becomes huge; substr then cuts it
    // to the end of the text, so the field may also be the last one.
    const auto vwap_text = text.substr(start, text.find(';', start) - start);
    double vwap = 0.0;
    auto [p, ec] = std::from_chars(vwap_text.data(), vwap_text.data() + vwap_text.size(), vwap);
    // The whole field has to be a number: "10.25x" stops before its end and is rejected. The
    // finite check is needed because from_chars also accepts "inf" and "nan".
    if (vwap_text.empty() || ec != std::errc{} || p != vwap_text.data() + vwap_text.size() ||
        !std::isfinite(vwap)) {
        return std::nullopt;
    }
    return VolumeEvent{0.0, vwap};
}

// Applies one change to the remembered side and returns the events that bring a receiver to the
// same state. The receiver never has to shift rows: it overwrites positions, and rows are added or
// removed only at the end. Inserting X at 1 into A, B gives Update 1 = X and Insert 2 = B.
std::vector<DepthEvent> DepthLadder::apply(const DepthEvent& op) {
    auto& list = op.side == Side::Bid ? bids_ : asks_;
    std::vector<DepthEvent> out;
    // This must come before the cast, which would turn -1 into an enormous index.
    if (op.position < 0) return out;
    const auto p = static_cast<std::size_t>(op.position);
    BookRow row{op.exchange, op.price, op.size};
    const bool beyond = p >= list.size();
    switch (op.operation) {
        case DepthOperation::Update:
            // An update for a row that does not exist yet falls through and is treated as an
            // insert.
            if (!beyond) {
                list[p] = std::move(row);
                out.push_back(row_event(list[p], p, op.side, DepthOperation::Update));
                return out;
            }
            [[fallthrough]];
        case DepthOperation::Insert: {
            // A position past the end is pulled back to it, so the list never has holes: position
            // 7 with three rows becomes position 3 and gives a single Insert there.
            const auto at = std::min(p, list.size());
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
            // Rows from the insertion point to the last but one sit at positions the receiver
            // already has, hence Update. Only the last position is new. The list cannot be empty
            // here, so back() is valid.
            for (auto i = at; i + 1 < list.size(); ++i) {
                out.push_back(row_event(list[i], i, op.side, DepthOperation::Update));
            }
            out.push_back(row_event(list.back(), list.size() - 1, op.side, DepthOperation::Insert));
            return out;
        }
        case DepthOperation::Delete:
            if (beyond) return out;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(p));
            // The rows behind the gap have moved up by one and are sent again. After the erase,
            // list.size() is the position that fell away: deleting 0 from A, B gives Update 0 = B
            // and Delete 1.
            for (auto i = p; i < list.size(); ++i) {
                out.push_back(row_event(list[i], i, op.side, DepthOperation::Update));
            }
            out.push_back(DepthEvent{{},
                                     0.0,
                                     0,
                                     static_cast<std::int32_t>(list.size()),
                                     op.side,
                                     DepthOperation::Delete});
            return out;
        case DepthOperation::Clear:
            // Clear empties both sides, whichever side the operation names.
            return reset();
    }
    return out;
}

// Forgets both sides and returns one Delete for each row held, bids first, with the position the
// row had before the reset. An empty ladder returns no events.
std::vector<DepthEvent> DepthLadder::reset() {
    std::vector<DepthEvent> out;
    for (auto side : {Side::Bid, Side::Ask}) {
        auto& list = side == Side::Bid ? bids_ : asks_;
        for (std::size_t i = 0; i < list.size(); ++i) {
            out.push_back(
                DepthEvent{{}, 0.0, 0, static_cast<std::int32_t>(i), side, DepthOperation::Delete});
        }
        list.clear();
    }
    return out;
}

// Returns before the gateway has answered. A refused subscription is not reported to the caller as
// an error; it is logged by the task, whose sender then goes.
Receiver<DepthEvent> subscribe_depth(tws::Client client, std::string symbol, std::int32_t rows,
                                     std::optional<ShutdownWatch> release,
                                     std::shared_ptr<TwsLinkReport> report) {
    auto [tx, rx] = make_channel<DepthEvent>(client.executor(), kTwsDepthCapacity);
    logger()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    // Taken beforehand because the next statement moves the client into the task, and the order in
    // which arguments are evaluated is not fixed.
    auto ex = client.executor();
    asio::co_spawn(ex,
                   depth_task(std::move(client), std::move(symbol), rows, std::move(tx),
                              std::move(release), std::move(report)),
                   asio::detached);
    // The move is spelled out because a structured binding is not moved implicitly on return.
    return std::move(rx);
}

Receiver<TradeEvent> subscribe_trades(tws::Client client, std::string symbol,
                                      std::optional<ShutdownWatch> release,
                                      std::shared_ptr<TwsLinkReport> report) {
    auto [tx, rx] = make_channel<TradeEvent>(client.executor(), kTwsTradeCapacity);
    logger()->info("Subscribing to tick-by-tick trades for {}", symbol);
    auto ex = client.executor();
    asio::co_spawn(ex,
                   trade_task(std::move(client), std::move(symbol), std::move(tx),
                              std::move(release), std::move(report)),
                   asio::detached);
    return std::move(rx);
}

Receiver<VolumeEvent> subscribe_rt_volume(tws::Client client, std::string symbol,
                                          std::optional<ShutdownWatch> release,
                                          std::shared_ptr<TwsLinkReport> report) {
    auto [tx, rx] = make_channel<VolumeEvent>(client.executor(), kTwsVolumeCapacity);
    logger()->info("Subscribing to RT Volume for {}", symbol);
    auto ex = client.executor();
    asio::co_spawn(ex,
                   volume_task(std::move(client), std::move(symbol), std::move(tx),
                               std::move(release), std::move(report)),
                   asio::detached);
    return std::move(rx);
}

// Keeps three outcomes apart: a failure without a gateway code, a refusal with the gateway's code
// and message, and a successful answer that may still be empty because no contract matched.
asio::awaitable<tws::Reply<std::optional<ContractInfoEvent>>> look_up_contract_info(
    tws::Client client, std::string symbol) {
    auto details = co_await client.contract_details(tws::stock_contract(symbol));
    if (!details) {
        logger()->warn("Failed to fetch contract details for {}: {}", symbol, details.error());
        if (details.gateway_code() == 0) co_return Error{details.error()};
        co_return tws::ItemError{details.gateway_code(), details.gateway_message()};
    }
    if (details->empty()) {
        logger()->warn("No contract details found for {}", symbol);
        co_return std::optional<ContractInfoEvent>{};
    }
    // Several contracts may match; the first one in the answer is used.
    const auto& d = details->front();
    logger()->info("{}: {} | {} / {}", symbol, d.long_name, d.industry, d.category);
    co_return std::optional<ContractInfoEvent>(
        ContractInfoEvent{d.long_name, d.industry, d.category});
}

// For callers that need no reason: a failed lookup and an unknown symbol both come back as
// nullopt.
asio::awaitable<std::optional<ContractInfoEvent>> fetch_contract_info(tws::Client client,
                                                                      std::string symbol) {
    auto info = co_await look_up_contract_info(std::move(client), std::move(symbol));
    if (!info) co_return std::nullopt;
    co_return std::move(info.value());
}

}  // namespace tessel
