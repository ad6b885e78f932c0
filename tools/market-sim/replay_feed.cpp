#include "replay_feed.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tessel/relay/relay_record.hpp"

namespace market_sim {

namespace rec = tessel::recording;

tessel::Result<std::shared_ptr<const Replay>> Replay::load(const std::filesystem::path& path,
                                                           ReplayOptions options) {
    auto bytes = rec::read_file(path);
    if (!bytes) return tessel::Error{bytes.error()};
    auto reader = rec::Reader::open(*bytes);
    if (!reader) return tessel::Error{path.string() + ": " + reader.error()};

    auto replay = std::make_shared<Replay>();
    replay->header_ = reader->header();
    replay->options_ = options;
    std::optional<std::uint64_t> first;
    std::uint64_t last = 0;
    bool started = false;
    while (const auto* r = reader->next()) {
        if (!first) first = r->receive_time_ns;
        // A clock that stepped back while recording must not send a record before its
        // predecessor.
        last = std::max(last, r->receive_time_ns - std::min(*first, r->receive_time_ns));
        Entry e{last, r->delivery, false, false, r->payload};
        if (auto env = tessel::decode_relay_record(r->payload)) {
            e.luld = std::holds_alternative<tessel::LuldRecord>(env->record);
            if (std::holds_alternative<tessel::DepthRecord>(env->record) ||
                std::holds_alternative<tessel::TradeRecord>(env->record)) {
                started = true;
            }
        }
        e.initial = !started;
        replay->entries_.push_back(std::move(e));
    }
    replay->damage_ = reader->damage();
    return std::shared_ptr<const Replay>(std::move(replay));
}

ReplayCursor::ReplayCursor(std::shared_ptr<const Replay> replay, bool luld)
    : replay_(std::move(replay)), luld_(luld) {}

void ReplayCursor::start(Clock::time_point now) {
    index_ = 0;
    start_ = now;
}

ReplayCursor::Clock::time_point ReplayCursor::due_of(const Replay::Entry& e) const {
    const double speed = replay_->options().speed;
    if (speed <= 0.0) return start_;
    return start_ + std::chrono::nanoseconds(
                        static_cast<std::int64_t>(static_cast<double>(e.offset_ns) / speed));
}

bool ReplayCursor::settle() {
    const auto& entries = replay_->entries();
    for (int round = 0; round < 2; ++round) {
        while (index_ < entries.size() && entries[index_].luld && !luld_) ++index_;
        if (index_ < entries.size()) return true;
        if (!replay_->options().loop || entries.empty()) return false;
        // The next round starts where the last one ended, so its timing carries on.
        start_ = due_of(entries.back());
        index_ = 0;
    }
    return false;  // every record is one this subscriber does not get
}

const Replay::Entry* ReplayCursor::take_due(Clock::time_point now) {
    if (!settle()) return nullptr;
    const auto& e = replay_->entries()[index_];
    if (due_of(e) > now) return nullptr;
    ++index_;
    ++served_;
    return &e;
}

std::optional<ReplayCursor::Clock::time_point> ReplayCursor::next_due() {
    if (!settle()) return std::nullopt;
    return due_of(replay_->entries()[index_]);
}

}  // namespace market_sim
