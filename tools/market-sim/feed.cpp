/*
 * Generates a synthetic market data stream for one symbol as encoded records. Feed holds the
 * state: bid and ask slots priced in whole ticks, a drifting mid, volume and VWAP; initial() gives
 * the opening records, and each next() changes that state and returns one record. The random
 * generator is seeded from the seed option and the symbol, so the order of draws shapes the
 * market. The count of produced records triggers pauses, stalls, closing and damaged records.
 * Pacer tells the caller how many records are due, while Pause and frozen() hold output back and
 * restart the Pacer when the hold ends.
 */
#include "feed.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <fstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/mpack_writer.hpp"

namespace market_sim {

namespace {

// A record writer: every record opens with "seq", "type", "symbol" and the send stamp.
class Writer : public tessel::MpackWriter {
  public:
    // Opens the record map with room for `fields` more pairs.
    MpackWriter& record(std::uint64_t seq, std::string_view type, std::string_view symbol,
                        std::uint32_t fields) {
        // The pair count goes out before the pairs, so a caller must write exactly the number of
        // further pairs it names. A trade passes 4 and so opens a map of 8.
        map(4 + fields);
        s("seq").u(seq).s("type").s(type).s("symbol").s(symbol);
        return s("ts_ns").u(Feed::now_ns());
    }
};

// Whole cents first, then one division: the double nearest to the decimal price.
double price_of(std::int64_t ticks, std::int64_t tick) {
    // With a 10-cent tick, 1001 ticks are 10010 cents, which gives 100.1.
    return static_cast<double>(ticks * tick) / 100.0;
}

double round_cents(double v) {
    return std::round(v * 100.0) / 100.0;
}

// The result seeds the random draws and also picks the starting price, volume, VWAP offset, sector
// and name, so changing either constant changes the market of every symbol.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    // Reading as unsigned char keeps bytes above 127 from being sign-extended before the xor.
    for (unsigned char ch : text) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    return h;
}

// Built on first use and kept for the life of the program, so the references that pick() returns
// into it stay valid.
const std::vector<std::string>& makers() {
    static const std::vector<std::string> v = {"NSDQ", "ARCA", "EDGX", "EDGA", "BATS",
                                               "BYX",  "IEX",  "MEMX", "NYSE", "PHLX",
                                               "AMEX", "SIMM", "LQDX", "ORVM", "MMQV"};
    return v;
}

const std::vector<std::string>& trade_venues() {
    static const std::vector<std::string> v = {"NSDQ", "ARCA", "NYSE", "EDGX", "BATS",
                                               "IEX",  "MEMX", "EDGA", "FINR"};
    return v;
}

struct Sector {
    std::string_view industry;
    std::string_view category;
};
constexpr std::array<Sector, 7> sectors = {{
    {"Technology", "Semiconductors"},
    {"Technology", "Computers"},
    {"Financial", "Banks"},
    {"Consumer, Cyclical", "Retail"},
    {"Industrial", "Machinery-Diversified"},
    {"Energy", "Oil&Gas"},
    {"Consumer, Non-cyclical", "Pharmaceuticals"},
}};
constexpr std::array<std::string_view, 6> name_suffixes = {
    "HOLDINGS INC", "TECHNOLOGIES CORP", "GROUP LTD", "INDUSTRIES INC", "SYSTEMS INC", "CO"};

// The repeated first text is drawn half of the time, since each of the four entries is equally
// likely.
constexpr std::array<std::string_view, 4> status_texts = {
    "Depth feed active", "Depth feed: market maker quotes delayed", "Depth feed recovered",
    "Depth feed active"};

}  // namespace

Pacer::Pacer(double rate, std::uint64_t max_batch) : rate_(rate), max_batch_(max_batch) {}

// Resets the start and the count together, so time spent held back does not turn into records
// owed.
void Pacer::restart(Clock::time_point now) {
    start_ = now;
    sent_ = 0;
}

std::uint64_t Pacer::take_due(Clock::time_point now) {
    if (unpaced()) return max_batch_;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // The extra one makes the first record due at time zero. At a rate of 100, 0.05 s after the
    // start allows 6 records; with 2 already sent, 4 are due, subject to the batch limit.
    const auto allowed = static_cast<std::uint64_t>(elapsed * rate_) + 1;
    if (allowed <= sent_) return 0;
    const auto n = std::min(allowed - sent_, max_batch_);
    sent_ += n;
    // Far behind (a stalled reader): forget the backlog instead of bursting it out later.
    if (allowed - sent_ > 10 * max_batch_) sent_ = allowed;
    return n;
}

Pacer::Clock::time_point Pacer::next_due(Clock::time_point now) const {
    if (unpaced()) return now;
    // The next record is due at sent_ / rate_ seconds after the start: 6 sent at a rate of 100
    // gives 0.06 s, the moment take_due() allows a seventh. A time already past becomes now.
    const auto at = start_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(sent_) / rate_));
    return std::max(at, now);
}

// A negative length is treated as zero.
Pause::Pause(const FeedOptions& options)
    : after_(options.pause_after),
      length_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::max(options.pause_seconds, 0.0)))) {}

// Holds output once per feed. The first call at or past the threshold fixes the deadline, later
// calls return that same deadline until it passes, and from then on over_ makes every call return
// nothing. A threshold of zero disables the pause.
std::optional<Pause::Clock::time_point> Pause::hold(std::uint64_t produced, Clock::time_point now,
                                                    Pacer& pacer) {
    if (over_ || after_ == 0 || produced < after_) return std::nullopt;
    if (!until_) until_ = now + length_;
    if (now < *until_) return until_;
    over_ = true;
    pacer.restart(now);
    return std::nullopt;
}

// The tick grows tenfold with each decade of price from 10,000 up, which keeps tick counts
// moderate: 9,999.99 is 999,999 ticks of 1 cent, while 10,000 is 100,000 ticks of 10 cents. Growth
// stops at 100,000,000 cents.
std::int64_t tick_cents(double price) {
    std::int64_t tick = 1;
    for (double limit = 10'000.0; price >= limit && tick < 100'000'000; limit *= 10.0) tick *= 10;
    return tick;
}

namespace {

// A positive base price wins; otherwise the hash gives a fixed price from 20.00 to 399.99.
std::int64_t start_cents(const FeedOptions& options, std::uint64_t symbol_hash) {
    if (options.base_price > 0.0) return std::llround(options.base_price * 100.0);
    return 2000 + static_cast<std::int64_t>(symbol_hash % 38000);
}

}  // namespace

// Members are initialised in the order the class declares them, and later ones here read symbol_,
// options_, symbol_hash_, bids_, tick_ and mid_ticks_, so those must be declared before their
// users. The hash is taken from symbol_ because the parameter has been moved from. Volume starts
// between 200,000 and 5,199,900 in hundreds, and VWAP at most 0.99 % above the mid before
// rounding.
Feed::Feed(std::string symbol, bool luld, FeedOptions options)
    : symbol_(std::move(symbol)),
      luld_(luld),
      options_(options),
      rng_(options.seed ^ fnv1a(symbol_)),
      symbol_hash_(fnv1a(symbol_)),
      bids_(static_cast<std::size_t>(std::max(options.book_rows, 2))),
      asks_(bids_.size()),
      tick_(tick_cents(static_cast<double>(start_cents(options_, symbol_hash_)) / 100.0)),
      mid_ticks_(std::max<std::int64_t>(start_cents(options_, symbol_hash_) / tick_, 1)),
      floor_ticks_(std::clamp<std::int64_t>(mid_ticks_ / 2, 1, 100)),
      total_volume_(static_cast<double>(200'000 + (symbol_hash_ >> 16) % 5'000'000 / 100 * 100)),
      vwap_(round_cents(price_of(mid_ticks_, tick_) *
                        (1.0 + ((symbol_hash_ >> 40) % 100) / 10000.0))) {
    // Fill all but the last two slots of each side, one tick apart away from the mid.
    for (std::size_t k = 0; k + 2 < bids_.size(); ++k) {
        const auto step = static_cast<std::int64_t>(k);
        // With a mid of 1000 the first bid is 999 and the first ask 1001. Braced elements are
        // evaluated left to right, so lot() draws before pick() and the sequence repeats.
        bids_[k] = Row{true, mid_ticks_ - 1 - step, lot(), pick(makers())};
        asks_[k] = Row{true, mid_ticks_ + 1 + step, lot(), pick(makers())};
    }
}

// Uses the wall clock, not a steady one, so the stamp is a time since the epoch and can jump if
// the system clock is set.
std::uint64_t Feed::now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::vector<std::string> Feed::initial() {
    std::vector<std::string> out;
    // The snapshot takes the first sequence number, so a reader has the slots before any depth
    // record refers to them by position.
    out.push_back(snapshot());
    out.push_back(contract_info());
    out.push_back(volume_record());
    if (luld_) out.push_back(luld_band());
    produced_ += out.size();
    return out;
}

// Returns a band at once and lets next() send the periodic ones from now on.
std::string Feed::subscribe_luld() {
    luld_ = true;
    ++produced_;
    return luld_band();
}

std::string Feed::next() {
    ++produced_;
    // Checked before the pending volume, so a damaged record only delays that volume record to a
    // later call.
    if (options_.undecodable_every != 0 && produced_ % options_.undecodable_every == 0) {
        return undecodable();
    }
    // The volume record owed by a trade goes out before any new market event, so it shows the
    // totals right after that trade.
    if (volume_pending_) {
        volume_pending_ = false;
        return volume_record();
    }
    // Damaged and volume records are not counted here, but bands are, so the band interval runs on
    // market events rather than on all output.
    ++market_records_;
    // Bands take no random draws, so the rest of the market is the same with or without them.
    if (luld_ && options_.luld_every != 0 && market_records_ % options_.luld_every == 0) {
        return luld_band();
    }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // About 3 % of events move the mid by one tick, and the floor stops it from drifting down to
    // zero.
    if (u(rng_) < 0.03)
        mid_ticks_ = std::max<std::int64_t>(mid_ticks_ + (u(rng_) < 0.5 ? -1 : 1), floor_ticks_);
    // One draw chooses the event: 8 % trades, 0.15 % status messages and the rest depth changes.
    const double kind = u(rng_);
    if (kind < 0.08) {
        volume_pending_ = true;
        return trade();
    }
    if (kind < 0.0815) return depth_status();
    return depth_change();
}

// The comparison is "at least", so the answer stays true once the count is reached, even if
// several records were produced between checks. Zero disables it, as in stalled().
bool Feed::close_due() const {
    return options_.close_after != 0 && produced_ >= options_.close_after;
}

bool Feed::stalled() const {
    return options_.stall_after != 0 && produced_ >= options_.stall_after;
}

bool Feed::roll_drop_datagram() {
    // Returning before the draw leaves the market's random sequence untouched when drops are off.
    // With drops on, each roll uses the same generator and so shifts later market draws.
    if (options_.drop_datagram_percent <= 0.0) return false;
    std::uniform_real_distribution<double> u(0.0, 100.0);
    return u(rng_) < options_.drop_datagram_percent;
}

bool Feed::next_stream_oversized() {
    ++streams_;
    return options_.oversized_every != 0 && streams_ % options_.oversized_every == 0;
}

std::uint64_t Feed::take_seq() {
    // Leaves a gap of one after every skip_seq_every numbered records. With 3 and counters at
    // zero, the numbers run 1, 2, 3, 5, 6, 7, 9. The test for zero prevents a gap before the first
    // record.
    if (options_.skip_seq_every != 0 && numbered_ != 0 &&
        numbered_ % options_.skip_seq_every == 0) {
        ++seq_;
    }
    ++numbered_;
    return ++seq_;
}

// Returns 0 when no bid slot is used; trade() relies on that to fall back to the mid.
std::int64_t Feed::best_bid() const {
    std::int64_t best = 0;
    for (const auto& r : bids_) {
        if (r.used) best = std::max(best, r.ticks);
    }
    return best;
}

std::int64_t Feed::best_ask() const {
    std::int64_t best = 0;
    for (const auto& r : asks_) {
        if (r.used && (best == 0 || r.ticks < best)) best = r.ticks;
    }
    return best;
}

// A price near the mid on the given side that never crosses the other side's best.
std::int64_t Feed::quote_ticks(bool bid) {
    std::geometric_distribution<int> away(0.35);
    // Depth 0 comes up 35 % of the time, and the cap keeps quotes within 10 ticks of the mid.
    const std::int64_t depth = std::min(away(rng_), 9);
    if (bid) {
        std::int64_t t = mid_ticks_ - 1 - depth;
        const auto ask = best_ask();
        // Rows quoted before the mid moved can lie on the far side of it. With a mid of 1000,
        // depth 2 and a best ask of 995, the bid of 997 is pulled down to 994.
        if (ask != 0 && t >= ask) t = ask - 1;
        return std::max<std::int64_t>(t, 1);
    }
    std::int64_t t = mid_ticks_ + 1 + depth;
    const auto bid_best = best_bid();
    if (t <= bid_best) t = bid_best + 1;
    return t;
}

std::int64_t Feed::lot() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Four in five sizes are round lots from 100 to 2000; the rest are odd lots from 1 to 99.
    if (u(rng_) < 0.8) return 100 * std::uniform_int_distribution<std::int64_t>(1, 20)(rng_);
    return std::uniform_int_distribution<std::int64_t>(1, 99)(rng_);
}

const std::string& Feed::pick(const std::vector<std::string>& from) {
    // The list must not be empty, because size() - 1 would wrap around.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
}

std::string Feed::depth_change() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const bool bid = u(rng_) < 0.5;
    auto& rows = bid ? bids_ : asks_;
    std::vector<std::size_t> used;
    std::vector<std::size_t> free;
    for (std::size_t k = 0; k < rows.size(); ++k) (rows[k].used ? used : free).push_back(k);

    // These values are sent as "operation", so renumbering them changes the record format.
    enum { insert = 0, update = 1, remove = 2 } op;
    // Below half full, the book can only grow. With 10 slots, 4 used forces an insert. Since there
    // are at least 2 slots, this also ensures that update and remove find a used slot, and insert
    // is chosen only when a free one exists.
    if (used.size() < rows.size() / 2) {
        op = insert;
    } else if (free.empty()) {
        op = u(rng_) < 0.75 ? update : remove;
    } else {
        const double x = u(rng_);
        op = x < 0.6 ? update : (x < 0.8 ? insert : remove);
    }
    const auto& slots = op == insert ? free : used;
    const auto position =
        slots[std::uniform_int_distribution<std::size_t>(0, slots.size() - 1)(rng_)];
    Row& row = rows[position];
    switch (op) {
        case insert:
            row = Row{true, quote_ticks(bid), lot(), pick(makers())};
            break;
        case update:
            // An update changes either the size or the price, not both, and keeps the exchange.
            if (u(rng_) < 0.5) {
                row.size = lot();
            } else {
                row.used = false;  // its own price must not clamp the new one
                row.ticks = quote_ticks(bid);
                row.used = true;
            }
            break;
        case remove:
            // Only the flag is cleared, so the record below still carries the removed row's last
            // price, size and exchange.
            row.used = false;
            break;
    }
    Writer w;
    w.record(take_seq(), "depth", symbol_, 6);
    w.s("position").i(static_cast<std::int64_t>(position)).s("operation").i(op);
    w.s("side").s(bid ? "bid" : "ask").s("price").f(price_of(row.ticks, tick_));
    w.s("size").i(row.size).s("exchange").s(row.exchange);
    return w.take();
}

std::string Feed::trade() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const bool at_ask = u(rng_) < 0.5;
    // The trade prints at the best price of the drawn side but leaves the book's sizes alone.
    std::int64_t ticks = at_ask ? best_ask() : best_bid();
    if (ticks == 0) ticks = mid_ticks_;
    const auto size = lot();
    const auto& venue = pick(trade_venues());
    const double price = price_of(ticks, tick_);
    // Must run before total_volume_ grows, as it weights the old average by the old volume. A VWAP
    // of 10 over 300 shares plus 100 shares at 14 gives 4400 / 400 = 11.
    vwap_ = (vwap_ * total_volume_ + price * static_cast<double>(size)) /
            (total_volume_ + static_cast<double>(size));
    total_volume_ += static_cast<double>(size);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own struct instead of the shared buffer localtime() uses, so concurrent
    // feeds cannot overwrite each other's time.
    localtime_r(&now, &local);
    Writer w;
    w.record(take_seq(), "trade", symbol_, 4);
    w.s("time").s(fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec));
    w.s("price").f(price).s("size").i(size).s("exchange").s(venue);
    return w.take();
}

std::string Feed::volume_record() {
    Writer w;
    w.record(take_seq(), "rt_volume", symbol_, 2);
    w.s("total_volume").f(total_volume_).s("vwap").f(vwap_);
    return w.take();
}

std::string Feed::contract_info() {
    // Sector and suffix come from the hash, not from random draws, so a symbol keeps the same
    // description whatever the seed.
    const auto& sector = sectors[symbol_hash_ % sectors.size()];
    const auto suffix = name_suffixes[(symbol_hash_ >> 8) % name_suffixes.size()];
    Writer w;
    w.record(take_seq(), "contract_info", symbol_, 3);
    w.s("long_name").s(fmt::format("{} {}", symbol_, suffix));
    w.s("industry").s(sector.industry).s("category").s(sector.category);
    return w.take();
}

std::string Feed::depth_status() {
    const auto text =
        status_texts[std::uniform_int_distribution<std::size_t>(0, status_texts.size() - 1)(rng_)];
    Writer w;
    w.record(take_seq(), "depth_status", symbol_, 1);
    w.s("message").s(text);
    return w.take();
}

// The band around the current mid: 5 % either way, as for a tier-1 stock above $3.
std::string Feed::luld_band() {
    const double reference = price_of(mid_ticks_, tick_);
    Writer w;
    w.record(take_seq(), "luld", symbol_, 2);
    w.s("limit_up")
        .f(round_cents(reference * 1.05))
        .s("limit_down")
        .f(round_cents(reference * 0.95));
    return w.take();
}

std::string Feed::snapshot() {
    Writer w;
    w.record(take_seq(), "snapshot", symbol_, 2);
    for (const bool bid : {true, false}) {
        const auto& rows = bid ? bids_ : asks_;
        // Counted first because the array length is written ahead of its rows.
        const auto n = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.used; });
        w.s(bid ? "bids" : "asks").array(static_cast<std::uint32_t>(n));
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (!rows[k].used) continue;
            // The position is the slot index, with gaps where slots are free, and matches the
            // position in later depth records.
            w.map(5).s("position").i(static_cast<std::int64_t>(k)).s("side").s(bid ? "bid" : "ask");
            w.s("price").f(price_of(rows[k].ticks, tick_)).s("size").i(rows[k].size);
            w.s("exchange").s(rows[k].exchange);
        }
    }
    return w.take();
}

// Returns the time to check again while frozen, or nothing when output may go on. The first call
// after a thaw restarts the pacer, so the frozen time is not made up in a burst.
std::optional<Pacer::Clock::time_point> Feed::frozen(Pacer::Clock::time_point now, Pacer& pacer) {
    const auto& control = options_.control;
    if (!control || !control->frozen) {
        if (was_frozen_) pacer.restart(now);
        was_frozen_ = false;
        return std::nullopt;
    }
    was_frozen_ = true;
    if (dumped_generation_ != control->generation) {
        // Noted before writing, so the 20 ms polling dumps the book at most once per generation.
        dumped_generation_ = control->generation;
        // Written beside and renamed into place: a reader never sees half a book.
        const auto path = control->dump_dir / ("book-" + symbol_ + ".json");
        const auto part = control->dump_dir / ("book-" + symbol_ + ".json.part");
        {
            // The enclosing block closes and flushes the stream before the rename.
            std::ofstream out(part, std::ios::trunc);
            out << book_json(control->generation) << '\n';
        }
        std::error_code ec;
        std::filesystem::rename(part, path, ec);
    }
    return now + std::chrono::milliseconds(20);
}

// Lists each side best price first as price, size and exchange; slot positions are left out. The
// "seq" value is the last number given out, so a reader can tell which records the book includes.
std::string Feed::book_json(std::uint64_t generation) const {
    nlohmann::json book{{"symbol", symbol_}, {"generation", generation}, {"seq", seq_}};
    for (const bool bid : {true, false}) {
        std::vector<const Row*> used;
        for (const auto& r : bid ? bids_ : asks_) {
            if (r.used) used.push_back(&r);
        }
        // The stable sort keeps rows of equal price in slot order, which makes the dump
        // repeatable.
        std::stable_sort(used.begin(), used.end(), [bid](const Row* a, const Row* b) {
            return bid ? a->ticks > b->ticks : a->ticks < b->ticks;
        });
        auto side = nlohmann::json::array();
        for (const Row* r : used) {
            side.push_back({price_of(r->ticks, tick_), r->size, r->exchange});
        }
        book[bid ? "bids" : "asks"] = std::move(side);
    }
    return book.dump();
}

// Three kinds of damage in turn: not a map, a map without "type", a record cut short.
std::string Feed::undecodable() {
    Writer w;
    // The damaged maps carry seq_ + 1 without taking it, so the next good record does not show a
    // gap because of them.
    switch (undecodable_kind_++ % 3) {
        case 0:
            w.array(2).u(1).u(2);
            return w.take();
        case 1:
            w.map(2).s("seq").u(seq_ + 1).s("symbol").s(symbol_);
            return w.take();
        default: {
            // The map header announces 8 pairs but only 5 are written, ending with "time".
            w.record(seq_ + 1, "trade", symbol_, 4).s("time").s("09:30:00");
            auto cut = w.take();
            return cut;  // "price", "size" and "exchange" never follow
        }
    }
}

}  // namespace market_sim
