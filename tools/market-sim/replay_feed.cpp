/*
 * Loads a recording into a list of timed entries and walks one subscriber through it. Loading
 * decodes each payload once and notes where its sequence number sits, so that a cursor can later
 * replace just those bytes. On the cursor, next_due() tells when the next record is due,
 * take_due() hands it out once that time has come, and payload() then holds the bytes to send.
 * Both calls first run settle(), which passes over bands this subscriber does not get and begins a
 * new round when looping. Outgoing numbers are worked out per cursor from the recorded ones, so
 * the shared Replay stays unchanged.
 */
#include "replay_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "relay/mpack_reader.hpp"
#include "relay/mpack_writer.hpp"
#include "tessel/relay/relay_record.hpp"

namespace market_sim {

namespace rec = tessel::recording;

namespace {

// Reads the whole file through a descriptor opened without blocking: a FIFO with no writer
// must not hold the simulator up, and only a regular file can be a recording.
tessel::Result<std::string> read_recording(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return tessel::Error{
            fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))};
    // Closes the descriptor on every return below. The error texts are built before this
    // destructor runs, so close() cannot disturb the errno they report.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor and not the path, so the file checked is the file read.
    if (::fstat(fd, &st) != 0) {
        return tessel::Error{
            fmt::format("cannot read {}: {}", path.string(), std::strerror(errno))};
    }
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        return tessel::Error{fmt::format("{} is {}, not a recording", path.string(), kind)};
    }
    std::string bytes;
    // The size only saves reallocations. The loop reads until read() returns 0, so a file that
    // changes length meanwhile is still read to its end.
    bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    char buf[1 << 16];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return tessel::Error{
                fmt::format("cannot read {}: {}", path.string(), std::strerror(errno))};
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// Where the top-level "seq" value of a record that decodes sits in its payload.
std::optional<std::pair<std::size_t, std::size_t>> find_seq(const std::string& payload) {
    tessel::detail::MpackReader reader(payload.data(), payload.size());
    tessel::detail::Token map;
    if (reader.next(map) != tessel::detail::ReadStatus::ok || map.type != MPACK_TOKEN_MAP) {
        return std::nullopt;
    }
    for (std::uint32_t k = 0; k < map.length; ++k) {
        tessel::detail::Token key;
        tessel::detail::Token value;
        if (reader.next(key) != tessel::detail::ReadStatus::ok ||
            reader.skip_rest(key) != tessel::detail::ReadStatus::ok) {
            return std::nullopt;
        }
        const bool seq = key.type == MPACK_TOKEN_STR && key.bytes() == "seq";
        // Taken after the key and before the value, this is where the value's encoding starts. In
        // the bytes 81 a3 73 65 71 05, the map {"seq": 5}, it is offset 5, and the size comes out
        // as 1.
        const char* at = reader.position();
        if (reader.next(value) != tessel::detail::ReadStatus::ok) return std::nullopt;
        if (seq) {
            return std::make_pair(static_cast<std::size_t>(at - payload.data()),
                                  static_cast<std::size_t>(reader.position() - at));
        }
        // Steps over whatever is nested in the value, so a "seq" key inside an inner map is not
        // mistaken for the top-level one.
        if (reader.skip_rest(value) != tessel::detail::ReadStatus::ok) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

tessel::Result<std::shared_ptr<const Replay>> Replay::load(const std::filesystem::path& path,
                                                           ReplayOptions options) {
    auto bytes = read_recording(path);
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
        Entry e;
        // Receive times 100, 150, 130 give the offsets 0, 50, 50. A time before the first record
        // counts as 0 instead of wrapping around, as the subtraction is unsigned.
        e.offset_ns = last;
        e.delivery = r->delivery;
        e.payload = r->payload;
        // A payload that does not decode keeps luld false and has no seq, so every subscriber gets
        // it with its recorded bytes.
        if (auto env = tessel::decode_relay_record(r->payload)) {
            e.luld = std::holds_alternative<tessel::LuldRecord>(env->record);
            if (std::holds_alternative<tessel::DepthRecord>(env->record) ||
                std::holds_alternative<tessel::TradeRecord>(env->record)) {
                started = true;
            }
            if (const auto at = find_seq(e.payload)) {
                e.seq = env->seq;
                e.seq_at = at->first;
                e.seq_size = at->second;
                if (e.luld) replay->band_seqs_.push_back(env->seq);
            }
        }
        // Set after the decoding above, so the first depth or trade record is itself no longer
        // initial.
        e.initial = !started;
        replay->entries_.push_back(std::move(e));
    }
    // number() searches this list by bisection, which needs ascending order.
    std::ranges::sort(replay->band_seqs_);
    replay->damage_ = reader->damage();
    return std::shared_ptr<const Replay>(std::move(replay));
}

ReplayCursor::ReplayCursor(std::shared_ptr<const Replay> replay, bool luld)
    : replay_(std::move(replay)), luld_(luld) {
    restart_numbering();
}

// Makes `now` the moment all offsets count from. served_ is not reset, so it keeps counting across
// restarts and rounds.
void ReplayCursor::start(Clock::time_point now) {
    index_ = 0;
    served_end_ = 0;
    start_ = now;
    restart_numbering();
}

void ReplayCursor::restart_numbering() {
    // The cursor keeps its own copy because subscribe_luld() rewrites the list for this subscriber
    // alone.
    left_out_ = luld_ ? std::vector<std::uint64_t>{} : replay_->band_seqs();
    highest_served_ = 0;
    inserted_after_.reset();
}

// Subtracts the number of left-out bands that were numbered below `recorded`. With 3 and 5 left
// out, the recorded 4 goes out as 3 and 6 as 4.
std::uint64_t ReplayCursor::number(std::uint64_t recorded) const {
    const auto below = static_cast<std::uint64_t>(std::ranges::lower_bound(left_out_, recorded) -
                                                  left_out_.begin());
    // Only a recording with repeated or zero numbers gets here; it goes out as recorded.
    if (below >= recorded) return recorded;
    std::uint64_t n = recorded - below;
    if (inserted_after_ && recorded > *inserted_after_) ++n;
    return n;
}

// Splices the payload around the number, since an integer's encoding can change length with its
// value. All other bytes stay as recorded.
std::string ReplayCursor::renumbered(const Replay::Entry& e, std::uint64_t seq) const {
    std::string out = e.payload.substr(0, e.seq_at);
    out += tessel::MpackWriter().u(seq).take();
    out.append(e.payload, e.seq_at + e.seq_size);
    return out;
}

// At speed 10, an offset of 2 s is due 200 ms after start_. A speed of zero or less makes the
// whole round due at start_.
ReplayCursor::Clock::time_point ReplayCursor::due_of(const Replay::Entry& e) const {
    const double speed = replay_->options().speed;
    if (speed <= 0.0) return start_;
    return start_ + std::chrono::nanoseconds(
                        static_cast<std::int64_t>(static_cast<double>(e.offset_ns) / speed));
}

// Two rounds are enough: the first may run off the end of the current pass, the second searches a
// full pass from entry 0. If that finds nothing either, looping further would never end.
bool ReplayCursor::settle() {
    const auto& entries = replay_->entries();
    for (int round = 0; round < 2; ++round) {
        while (index_ < entries.size() && entries[index_].luld && !luld_) ++index_;
        if (index_ < entries.size()) return true;
        if (!replay_->options().loop || entries.empty()) return false;
        // The next round starts where the last one ended, so its timing carries on.
        start_ = due_of(entries.back());
        index_ = 0;
        served_end_ = 0;
        restart_numbering();
    }
    return false;  // every record is one this subscriber does not get
}

std::optional<ReplayCursor::Band> ReplayCursor::subscribe_luld(Clock::time_point now) {
    // The rebuilding below assumes that no band has been served yet, which holds only for the
    // first such call.
    if (luld_) return std::nullopt;
    luld_ = true;
    const auto& entries = replay_->entries();
    // Looking for the next record may have skipped bands not yet due: they now come in their
    // time. Between served_end_ and index_ lie only skipped bands.
    std::size_t end = served_end_;
    while (end < index_ && due_of(entries[end]) <= now) ++end;
    // Steps back to the first skipped band that is not yet due, so that take_due() will serve it.
    index_ = end;

    // Only bands before index_ were really missed. Later ones will be served and must no longer be
    // subtracted from the numbers behind them.
    left_out_.clear();
    const Replay::Entry* current = nullptr;
    for (std::size_t k = 0; k < index_; ++k) {
        if (!entries[k].luld || !entries[k].seq) continue;
        left_out_.push_back(*entries[k].seq);
        current = &entries[k];
    }
    std::ranges::sort(left_out_);
    // With no band missed, left_out_ is empty and nothing is inserted, so the records that follow
    // go out with their recorded numbers.
    if (!current) return std::nullopt;
    // The band goes out as the next number, and every later record one higher.
    const std::uint64_t seq = (highest_served_ == 0 ? 0 : number(highest_served_)) + 1;
    // With bands 3 and 5 missed and 6 served last, number(6) is 4, so the band goes out as 5 and
    // the recorded 7 as 7 - 2 + 1 = 6.
    inserted_after_ = highest_served_;
    return Band{current, renumbered(*current, seq)};
}

const Replay::Entry* ReplayCursor::take_due(Clock::time_point now) {
    if (!settle()) return nullptr;
    const auto& e = replay_->entries()[index_];
    if (due_of(e) > now) return nullptr;
    ++index_;
    // settle() moves index_ alone when it skips, so the distance between the two shows
    // subscribe_luld() which bands were passed over.
    served_end_ = index_;
    ++served_;
    // A view without a copy: replay_ keeps the entry alive. Only a record whose number changes is
    // copied, into renumbered_.
    wire_ = e.payload;
    if (e.seq) {
        if (const auto n = number(*e.seq); n != *e.seq) {
            renumbered_ = renumbered(e, n);
            wire_ = renumbered_;
        }
        // Holds the recorded number and not the one sent, because number() takes recorded numbers.
        // The maximum keeps a lower number that comes late from pulling it back.
        highest_served_ = std::max(highest_served_, *e.seq);
    }
    return &e;
}

std::optional<ReplayCursor::Clock::time_point> ReplayCursor::next_due() {
    if (!settle()) return std::nullopt;
    return due_of(replay_->entries()[index_]);
}

}  // namespace market_sim
