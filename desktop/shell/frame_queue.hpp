#pragma once
// The events bound for the page between two of its frames.
//
// A fast market offers the page far more events than the screen can show: everything beyond one
// page update per frame is waste, and an unbounded queue of scripts is what froze the window.
// The queue keeps, per stretch between two barrier events, only what changes what the page
// shows: the newest value of each state event (a newer `depth-update` replaces an unsent one),
// and the newest trades up to the tape's length, the older ones of a burst standing as one
// `tape-skip` (their count and the last skipped price, which colours the next row). Barrier
// events (connection and link states, whose handlers clear what is shown) keep their place, and
// nothing moves across them, so what the page shows after a batch equals what it would show
// after the same events one by one.
//
// One batch is out at a time: `take` hands the next one to the page and `done` is called once
// the page has run it; a push that finds the queue idle asks its caller to schedule a take.
//
// Thread rules: `push` from any thread; `take` and `done` from one thread (the GTK thread).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessel::shell {

struct FrameBatch {
    std::string events;     // JSON: [[name, payload], ...]
    std::size_t count = 0;  // events in it, a tape-skip counted as one
    std::uint64_t skipped_trades = 0;
    double oldest_ms = 0;  // arrival of its oldest event, ms since the Unix epoch

    // The page's entry for a batch, called with `events` and `oldest` as arguments. Always the
    // same text, so the engine compiles it once and each batch travels as data.
    static constexpr std::string_view page_call =
        "window.__tesselDispatchBatch && window.__tesselDispatchBatch(JSON.parse(events), oldest);";
    // The same call as one script with the batch written into it.
    std::string script() const;
};

class FrameQueue {
  public:
    // The tape shows this many rows; older trades of one burst never reach the screen.
    static constexpr std::size_t tape_rows = 200;
    // A page that stops answering while barrier events keep coming (a reconnect every few
    // seconds for hours) must not grow the queue without end: past this many entries the
    // oldest stretch goes.
    static constexpr std::size_t max_entries = 4096;

    enum class Kind { state, trade, barrier };
    static Kind kind_of(std::string_view event);

    // Queues an event that arrived at `arrival_ms` (ms since the Unix epoch). True when the
    // queue was idle: the caller then schedules a take.
    bool push(std::string_view event, nlohmann::ordered_json payload, double arrival_ms);

    // The next batch, or nothing when the queue is empty (it is then idle again).
    std::optional<FrameBatch> take();

    // The page has run the batch `take` gave. True when more is queued: the caller schedules
    // the next take; otherwise the queue is idle.
    bool done();

    // Entries waiting, for tests and benchmarks.
    std::size_t pending() const;

  private:
    struct Entry {
        std::string event;
        nlohmann::ordered_json payload;
        double arrival_ms = 0;
        Kind kind = Kind::barrier;
        std::uint64_t skipped = 0;  // a tape-skip's count
    };

    void push_state(Entry entry);
    void push_trade(Entry entry);
    void drop_oldest_stretch();
    std::size_t stretch_start() const;  // index after the newest barrier

    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    bool busy_ = false;  // a take is scheduled or a batch is out
};

}  // namespace tessel::shell
