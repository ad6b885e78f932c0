/*
 * Merges incoming events under one mutex and turns them into JSON batches for the page. A push
 * sorts its event by name and then replaces, folds or appends it, looking back no further than the
 * newest barrier. The busy flag ties the calls together: the push that sets it asks for a take,
 * and it stays set while batches go out, until take or done finds the queue empty. Serialising
 * works on entries already moved out of the shared deque.
 */
#include "frame_queue.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tessel::shell {

namespace {

// Events whose handler only replaces what it shows with the payload's values.
constexpr std::array<std::string_view, 5> state_events = {
    "depth-update", "feed-health", "company-info", "luld-update", "depth-status"};

constexpr std::string_view tape_skip = "tape-skip";

bool positive_number(const nlohmann::ordered_json& j, const char* member) {
    const auto it = j.find(member);
    return it != j.end() && it->is_number() && it->get<double>() > 0;
}

// The page keeps the last volume and VWAP that were above zero, so a replaced update's figures
// live on in the newer one that has none.
void carry_volume(const nlohmann::ordered_json& older, nlohmann::ordered_json& newer) {
    if (!older.is_object() || !newer.is_object()) return;
    for (const char* member : {"total_volume", "vwap"}) {
        // For example, an older total_volume of 5000 replaces a newer 0 or a missing one, but a
        // newer 5100 stays. Each member is judged separately.
        if (positive_number(older, member) && !positive_number(newer, member)) {
            newer[member] = older[member];
        }
    }
}

}  // namespace

FrameQueue::Kind FrameQueue::kind_of(std::string_view event) {
    if (event == "trade-update") return Kind::trade;
    if (std::find(state_events.begin(), state_events.end(), event) != state_events.end()) {
        return Kind::state;
    }
    // Anything else may clear what is shown; unknown events are kept in place to be safe.
    return Kind::barrier;
}

bool FrameQueue::push(std::string_view event, nlohmann::ordered_json payload, double arrival_ms) {
    Entry entry{std::string(event), std::move(payload), arrival_ms, kind_of(event), 0};
    std::lock_guard lock(mutex_);
    switch (entry.kind) {
        case Kind::state:
            push_state(std::move(entry));
            break;
        case Kind::trade:
            push_trade(std::move(entry));
            break;
        case Kind::barrier:
            entries_.push_back(std::move(entry));
            if (entries_.size() > max_entries) drop_oldest_stretch();
            break;
    }
    // Only the push that turns busy_ from false to true returns true, so a burst schedules a
    // single take.
    return !std::exchange(busy_, true);
}

std::size_t FrameQueue::stretch_start() const {
    for (std::size_t i = entries_.size(); i > 0; --i) {
        if (entries_[i - 1].kind == Kind::barrier) return i;
    }
    return 0;
}

void FrameQueue::push_state(Entry entry) {
    const auto start = stretch_start();
    // At most one entry of this name exists per stretch, because each push removes the one before
    // it, so the search can stop at the first match. The newer entry goes to the back rather than
    // into the old slot.
    for (std::size_t i = entries_.size(); i > start; --i) {
        auto& queued = entries_[i - 1];
        if (queued.event != entry.event) continue;
        if (entry.event == "depth-update") carry_volume(queued.payload, entry.payload);
        // The arrival of the oldest event it stands for, so the lag counts from there.
        entry.arrival_ms = std::min(entry.arrival_ms, queued.arrival_ms);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        break;
    }
    entries_.push_back(std::move(entry));
}

void FrameQueue::push_trade(Entry entry) {
    const auto start = stretch_start();
    entries_.push_back(std::move(entry));
    std::size_t trades = 0;
    std::size_t oldest = entries_.size();
    std::size_t skip = entries_.size();
    for (std::size_t i = start; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        if (e.kind == Kind::trade) {
            if (e.event == tape_skip) {
                skip = i;
            } else {
                if (trades == 0) oldest = i;
                ++trades;
            }
        }
    }
    // The 201st trade of a stretch turns the oldest into a tape-skip with count 1; the 202nd
    // raises that to 2 and erases the next oldest. The stretch thus stays at 200 trades plus one
    // tape-skip.
    if (trades <= tape_rows) return;
    // The oldest trade of the burst would scroll off the tape before the screen shows it.
    auto dropped = std::move(entries_[oldest]);
    const auto it =
        dropped.payload.is_object() ? dropped.payload.find("price") : dropped.payload.end();
    const nlohmann::ordered_json price =
        it != dropped.payload.end() ? *it : nlohmann::ordered_json(nullptr);
    if (skip < entries_.size()) {
        auto& s = entries_[skip];
        ++s.skipped;
        s.payload["count"] = s.skipped;
        s.payload["last_price"] = price;
        s.arrival_ms = std::min(s.arrival_ms, dropped.arrival_ms);
        // Erase last: it invalidates the reference `s` and shifts the indexes found by the loop.
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(oldest));
    } else {
        Entry s{std::string(tape_skip), nlohmann::ordered_json::object(), dropped.arrival_ms,
                Kind::trade, 1};
        s.payload["count"] = 1;
        s.payload["last_price"] = price;
        entries_[oldest] = std::move(s);
    }
}

// Removes everything up to and including the first barrier, so what remains starts at a stretch
// boundary. The caller has just appended a barrier, so one is found.
void FrameQueue::drop_oldest_stretch() {
    auto first_barrier = std::find_if(entries_.begin(), entries_.end(),
                                      [](const Entry& e) { return e.kind == Kind::barrier; });
    if (first_barrier == entries_.end()) return;
    entries_.erase(entries_.begin(), first_barrier + 1);
}

std::optional<FrameBatch> FrameQueue::take() {
    std::deque<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
            busy_ = false;
            return std::nullopt;
        }
        // Swapping keeps the lock short: pushes go on while the batch is serialised below.
        taken.swap(entries_);
    }
    FrameBatch batch;
    batch.oldest_ms = taken.front().arrival_ms;
    std::string& s = batch.events;
    s = "[";
    for (const auto& e : taken) {
        if (batch.count > 0) s += ',';
        s += "[";
        s += nlohmann::json(e.event).dump();
        s += ',';
        // Invalid UTF-8 in a payload becomes the replacement character; the default handler would
        // throw and lose the whole batch.
        s += e.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        s += ']';
        ++batch.count;
        batch.skipped_trades += e.skipped;
        batch.oldest_ms = std::min(batch.oldest_ms, e.arrival_ms);
    }
    s += "]";
    return batch;
}

std::string FrameBatch::script() const {
    // The batch is dumped a second time to make it a quoted string literal, which page_call then
    // hands to JSON.parse.
    return "((events, oldest) => {" + std::string(page_call) + "})(" +
           nlohmann::json(events).dump() + "," + nlohmann::json(oldest_ms).dump() + ");";
}

bool FrameQueue::done() {
    std::lock_guard lock(mutex_);
    // Checking and clearing under the lock loses no wake-up: a concurrent push is either seen here
    // or finds busy_ false and schedules the take itself.
    if (entries_.empty()) {
        busy_ = false;
        return false;
    }
    return true;
}

std::size_t FrameQueue::pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tessel::shell
