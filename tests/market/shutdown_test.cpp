/*
 * Checks how raising or destroying a ShutdownSignal reaches coroutines that wait on its watches.
 * The tests drive an io_context by hand: waiters are spawned, the context runs until they are
 * suspended, the signal changes, and the context runs again to let them finish. Other cases cover
 * a raise before the wait, a wait that loses a race, and a waiting task that is cancelled.
 */
#include "tessel/core/shutdown.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using tessel::test::run_async;
using tessel::test::sleep_for;

namespace {

TEST(ShutdownSignal, WatchersWakeWhenRaised) {
    asio::io_context ctx;
    tessel::ShutdownSignal signal(ctx.get_executor());
    auto a = signal.watch();
    auto b = a;  // copies watch independently
    int woke = 0;
    // The pointer is captured by value because it changes with each pass; the watches it points to
    // outlive the run.
    for (auto* w : {&a, &b}) {
        asio::co_spawn(
            ctx,
            [&woke, w]() -> awaitable<void> {
                co_await w->changed();
                if (w->raised()) ++woke;
            },
            asio::detached);
    }
    // Lets both coroutines start and reach their wait; without it the zero below would only show
    // that nothing had run. Suspended coroutines count as outstanding work, so the context is not
    // stopped and run() can follow without a restart.
    ctx.poll();
    EXPECT_EQ(woke, 0);
    EXPECT_FALSE(a.raised());
    signal.raise();
    ctx.run();
    EXPECT_EQ(woke, 2);
    // Raised and closed differ: the signal object still exists here, so the watch is not closed.
    EXPECT_FALSE(a.closed());
}

TEST(ShutdownSignal, DroppedWithoutRaisingCountsAsRaised) {
    asio::io_context ctx;
    // Held in an optional so that the test can destroy the signal while its watch lives on.
    std::optional<tessel::ShutdownSignal> signal(std::in_place, ctx.get_executor());
    auto w = signal->watch();
    bool woke = false;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            co_await w.wait_raised();
            woke = true;
        },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(woke);
    signal.reset();
    ctx.run();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(w.raised());
    EXPECT_TRUE(w.closed());
    // A closed signal keeps answering at once.
    run_async(ctx, w.changed());
}

TEST(ShutdownSignal, RaisedBeforeWaitingIsSeen) {
    asio::io_context ctx;
    tessel::ShutdownSignal signal(ctx.get_executor());
    // One watch is made before the raise and one after: the first must still report the change,
    // the second must show the raised state from the start.
    auto early = signal.watch();
    signal.raise();
    auto late = signal.watch();
    EXPECT_TRUE(late.raised());
    run_async(ctx, early.changed());  // the change happened after this watch was made
    run_async(ctx, late.wait_raised());
}

TEST(ShutdownSignal, RacesAgainstOtherWorkAndStaysUsable) {
    asio::io_context ctx;
    tessel::ShutdownSignal signal(ctx.get_executor());
    auto w = signal.watch();
    auto first = run_async(ctx, [&]() -> awaitable<std::size_t> {
        // The index tells which side finished first: 0 for the change, 1 for the sleep. The losing
        // wait is cancelled, and the same watch is used again in the second race.
        auto r = co_await (w.changed() || sleep_for(10ms));
        co_return r.index();
    }());
    EXPECT_EQ(first, 1u);
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            co_await sleep_for(5ms);
            signal.raise();
        },
        asio::detached);
    auto second = run_async(ctx, [&]() -> awaitable<std::size_t> {
        // The raise comes after about 5ms, so the 10s sleep is only an upper bound that should
        // lose.
        auto r = co_await (w.changed() || sleep_for(10s));
        co_return r.index();
    }());
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(w.raised());
}

// A raced wait ends quietly when cancelled, but a task that is cancelled while it waits still
// ends: at its next co_await, with the cancellation as its error.
TEST(ShutdownSignal, ATaskCancelledWhileItWaitsEnds) {
    asio::io_context ctx;
    tessel::ShutdownSignal signal(ctx.get_executor());
    asio::cancellation_signal cancel;
    // The optional tells a task that has not ended from one that ended without an error, which
    // would store a null exception_ptr.
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(
        ctx,
        [w = signal.watch()]() mutable -> awaitable<void> {
            // The loop has no exit of its own, so only an exception can end the task; a wait that
            // returns quietly just leads to the next co_await.
            for (;;) co_await w.wait_raised();
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    ctx.run_for(20ms);
    EXPECT_FALSE(ended.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    // The time limit turns a task that keeps waiting into a failed assertion instead of a hang.
    ctx.run_for(200ms);
    ASSERT_TRUE(ended.has_value()) << "the task still waits";
    EXPECT_TRUE(*ended) << "a cancelled task ends with the cancellation";
    EXPECT_FALSE(signal.raised());
}

}  // namespace
