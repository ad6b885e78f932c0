#include "tws_market.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "tessel/relay/relay_record.hpp"

namespace market_sim {

namespace tws = tessel::tws;
using tws::Fields;

namespace {

constexpr int kInsert = 0;
constexpr int kUpdate = 1;
constexpr int kDelete = 2;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// FNV-1a: stable across runs and builds, unlike std::hash.
std::uint64_t fnv1a(std::string_view text, std::uint64_t salt) {
    std::uint64_t h = 14695981039346656037ULL ^ salt;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

int alnum_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c - 'A' + 10;
}

// The CUSIP's ninth character: letters count as 10..35, every second value is doubled, and
// the digits of the values are summed.
char cusip_check(std::string_view eight) {
    int sum = 0;
    for (std::size_t i = 0; i < eight.size(); ++i) {
        int v = alnum_value(eight[i]);
        if (i % 2 == 1) v *= 2;
        sum += v / 10 + v % 10;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The ISIN's last character: Luhn over the digits of the letters-as-numbers text, doubling
// from the rightmost digit.
char isin_check(std::string_view eleven) {
    std::string digits;
    for (const char c : eleven) digits += std::to_string(alnum_value(c));
    int sum = 0;
    bool twice = true;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
        int v = *it - '0';
        if (twice) v *= 2;
        sum += v / 10 + v % 10;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

}  // namespace

std::int64_t contract_id(std::string_view symbol) {
    // Clear of the small ids real contracts of big issuers have, and within an int32.
    return 1'000'000 + static_cast<std::int64_t>(fnv1a(symbol, 0) % 900'000'000ULL);
}

std::string isin(std::string_view symbol) {
    constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto h = fnv1a(symbol, 0x5157);
    std::string cusip;
    for (int i = 0; i < 8; ++i) {
        cusip += kAlphabet[h % kAlphabet.size()];
        h /= kAlphabet.size();
    }
    cusip += cusip_check(cusip);
    const auto body = "US" + cusip;
    return body + isin_check(body);
}

Fields contract_data(std::int32_t req_id, const std::string& symbol, const std::string& long_name,
                     const std::string& industry, const std::string& category) {
    // Positions as the server sends them at version 187; the variable tail holds one ISIN.
    return {"10",
            std::to_string(req_id),
            symbol,
            "STK",
            "",
            "",
            "0",
            "",
            "SMART",
            "USD",
            symbol,
            "NMS",
            symbol,
            std::to_string(contract_id(symbol)),
            "0.01",
            "",
            "ACTIVETIM,AD,ADJUST",
            "SMART,NASDAQ",
            "1",
            "0",
            long_name,
            "NASDAQ",
            "",
            industry,
            category,
            "Computers",
            "US/Eastern",
            "20250425:0400-20250425:2000",
            "20250425:0930-20250425:1600",
            "",
            "",
            "1",
            "ISIN",
            isin(symbol),
            "1",
            "",
            "",
            "26,26",
            "",
            "COMMON",
            "0.0001",
            "0.0001",
            "100",
            "0"};
}

TwsMarket::TwsMarket(std::string symbol, FeedOptions options)
    : feed_(std::move(symbol), false, options) {
    Frames ignored;
    for (const auto& record : feed_.initial()) apply(record, ignored);
}

Fields TwsMarket::depth_frame(std::int32_t req_id, std::int32_t position, int operation, bool bid,
                              const Row& row) const {
    return {"13",
            "1",
            std::to_string(req_id),
            std::to_string(position),
            row.exchange,
            std::to_string(operation),
            bid ? "1" : "0",
            tws::format_double(row.price),
            std::to_string(row.size),
            "1"};
}

void TwsMarket::volume_frames(std::int32_t req_id, Frames& out) const {
    const auto rid = std::to_string(req_id);
    // The day's volume as its own tick, then RT Volume: last price;last size;time in ms;day's
    // volume;VWAP;single trade flag. Before the first trade price and size are empty.
    out.push_back({"2", "6", rid, "8", tws::format_double(total_volume_)});
    const auto price = traded_ ? tws::format_double(last_price_) : std::string();
    const auto size = traded_ ? std::to_string(last_size_) : std::string();
    out.push_back({"46", "6", rid, "48",
                   fmt::format("{};{};{};{};{};false", price, size, now_ms(),
                               tws::format_double(total_volume_), tws::format_double(vwap_))});
}

TwsMarket::Frames TwsMarket::contract_details(std::int32_t req_id) const {
    return {contract_data(req_id, feed_.symbol(), long_name_, industry_, category_),
            {"52", "1", std::to_string(req_id)}};
}

TwsMarket::Frames TwsMarket::open_depth(std::int32_t req_id, std::int32_t rows) {
    rows = std::max(rows, 1);
    depth_[req_id] = rows;
    // All available rows arrive first, as inserts in list order.
    Frames out;
    for (const bool bid : {true, false}) {
        std::int32_t position = 0;
        for (const auto& [slot, row] : bid ? bids_ : asks_) {
            if (position == rows) break;
            out.push_back(depth_frame(req_id, position++, kInsert, bid, row));
        }
    }
    return out;
}

TwsMarket::Frames TwsMarket::open_trades(std::int32_t req_id) {
    trades_.push_back(req_id);
    return {};
}

TwsMarket::Frames TwsMarket::open_volume(std::int32_t req_id) {
    volume_.push_back(req_id);
    const auto rid = std::to_string(req_id);
    Frames out{{"81", rid, "0.01", "9c0001", "3"}, {"58", "1", rid, "1"}};
    volume_frames(req_id, out);
    return out;
}

void TwsMarket::cancel(std::int32_t req_id) {
    depth_.erase(req_id);
    std::erase(trades_, req_id);
    std::erase(volume_, req_id);
}

bool TwsMarket::streaming() const {
    return !depth_.empty() || !trades_.empty() || !volume_.empty();
}

TwsMarket::Frames TwsMarket::next() {
    Frames out;
    apply(feed_.next(), out);
    return out;
}

std::int32_t TwsMarket::index_of(const Slots& side, std::int32_t slot) {
    return static_cast<std::int32_t>(std::distance(side.begin(), side.lower_bound(slot)));
}

void TwsMarket::depth_change(bool bid, std::int32_t slot, int operation, Row row, Frames& out) {
    auto& side = bid ? bids_ : asks_;
    const auto at = index_of(side, slot);
    const bool held = side.contains(slot);
    // The relay's slots are the list, in slot order: a new slot is an insert that moves the
    // later rows down, a freed one a delete that moves them up.
    if (operation == kDelete || row.size == 0) {
        if (!held) return;
        side.erase(slot);
        const auto count = static_cast<std::int32_t>(side.size());
        for (const auto& [req, rows] : depth_) {
            if (at >= rows) continue;
            out.push_back(depth_frame(req, at, kDelete, bid, {}));
            // The row that moves up into the request's last position comes into view.
            if (count >= rows) {
                out.push_back(depth_frame(req, rows - 1, kInsert, bid,
                                          std::next(side.begin(), rows - 1)->second));
            }
        }
        return;
    }
    side[slot] = row;
    const auto count = static_cast<std::int32_t>(side.size());
    for (const auto& [req, rows] : depth_) {
        if (at >= rows) continue;
        if (held) {
            out.push_back(depth_frame(req, at, kUpdate, bid, row));
            continue;
        }
        // The row the insert pushes past the request's last position goes out of view first,
        // so the list never holds more rows than were asked for.
        if (count > rows) out.push_back(depth_frame(req, rows - 1, kDelete, bid, {}));
        out.push_back(depth_frame(req, at, kInsert, bid, row));
    }
}

void TwsMarket::apply(const std::string& record, Frames& out) {
    auto decoded = tessel::decode_relay_record(record);
    if (!decoded) return;
    std::visit(
        [&]<class R>(const R& r) {
            if constexpr (std::is_same_v<R, tessel::DepthRecord>) {
                const int op = r.operation == kInsert   ? kInsert
                               : r.operation == kDelete ? kDelete
                                                        : kUpdate;
                depth_change(r.side == "bid", r.position, op, Row{r.exchange, r.price, r.size},
                             out);
            } else if constexpr (std::is_same_v<R, tessel::SnapshotRecord>) {
                for (const auto* entries : {&r.bids, &r.asks}) {
                    for (const auto& e : *entries) {
                        depth_change(e.side == "bid", e.position, kInsert,
                                     Row{e.exchange, e.price, e.size}, out);
                    }
                }
            } else if constexpr (std::is_same_v<R, tessel::TradeRecord>) {
                traded_ = true;
                last_price_ = r.price;
                last_size_ = r.size;
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                for (const auto req : trades_) {
                    out.push_back({"99", std::to_string(req), "2", std::to_string(seconds),
                                   tws::format_double(r.price), std::to_string(r.size), "0",
                                   r.exchange, ""});
                }
            } else if constexpr (std::is_same_v<R, tessel::RtVolumeRecord>) {
                total_volume_ = r.total_volume;
                vwap_ = r.vwap;
                for (const auto req : volume_) volume_frames(req, out);
            } else if constexpr (std::is_same_v<R, tessel::ContractInfoRecord>) {
                long_name_ = r.long_name;
                industry_ = r.industry;
                category_ = r.category;
            }
            // Depth status notices and LULD bands have no place on this path.
        },
        decoded->record);
}

}  // namespace market_sim
