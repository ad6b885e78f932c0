/*
 * Drives the coroutine channel, the wake-up object and the async mutex through waiting, closing
 * and cancelling. Most tests step one io_context by hand: poll() runs what is ready and returns
 * with coroutines parked, so a test can check the state in between, and run() or run_async then
 * carries the work to its end. The coroutines share the test's locals by reference, so those
 * locals must outlive the run. A receive loop ends only when no sender is left, which is why tests
 * drop their own sender. Two tests add real threads to check that nothing is lost or reordered.
 */
#include "tessel/core/channel.hpp"
#include "tessel/core/market_channels.hpp"
#include "tessel/core/task.hpp"
#include "tessel/core/wakeup.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using tessel::test::run_async;

namespace {

// The channel ends are named variables, not a structured binding: clang 14 cannot capture a
// binding in the coroutine lambdas below.

TEST(Channel, YieldsInOrderThenEndsAfterLastSenderAndDrain) {
    asio::io_context ctx;
    tessel::Sender<int> tx;
    tessel::Receiver<int> rx;
    std::tie(tx, rx) = tessel::make_channel<int>(ctx.get_executor(), 8);
    auto tx2 = tx;
    auto got = run_async(ctx, [&]() -> awaitable<std::vector<int>> {
        // All four values fit in the capacity of 8. This coroutine is also the consumer, so a send
        // that had to wait here would never be resumed.
        for (int i = 1; i <= 3; ++i) co_await tx.send(i);
        co_await tx2.send(4);
        tx.reset();
        EXPECT_FALSE(rx.finished()) << "one sender is still alive";
        tx2.reset();
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Channel, SendWaitsWhileFullAndResumesWhenDrained) {
    asio::io_context ctx;
    tessel::Sender<int> tx;
    tessel::Receiver<int> rx;
    std::tie(tx, rx) = tessel::make_channel<int>(ctx.get_executor(), 2);
    int sent = 0;
    // The sender moves into the coroutine, so no live one stays in the test body and the channel
    // can end when the producer finishes.
    asio::co_spawn(
        ctx,
        [&, tx = std::move(tx)]() mutable -> awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(co_await tx.send(i));
                ++sent;
            }
        },
        asio::detached);
    // Values 0 and 1 fill the two slots and the send of 2 parks. `sent` is raised only after a
    // send completes, so it stands at 2.
    ctx.poll();
    EXPECT_EQ(sent, 2) << "the third send must wait for room";

    std::vector<int> got;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            while (auto v = co_await rx.recv()) got.push_back(*v);
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, SendFailsOnceReceiverIsGoneEvenWhileWaiting) {
    asio::io_context ctx;
    tessel::Sender<int> tx;
    tessel::Receiver<int> rx;
    std::tie(tx, rx) = tessel::make_channel<int>(ctx.get_executor(), 1);
    std::vector<bool> results;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            results.push_back(co_await tx.send(1));
            // Dropping the receiver must wake this parked send with false, and the next send must
            // then fail without waiting.
            results.push_back(co_await tx.send(2));  // waits: the channel is full
            results.push_back(co_await tx.send(3));
        },
        asio::detached);
    ctx.poll();
    ASSERT_EQ(results.size(), 1u);
    rx.reset();
    ctx.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    // The coroutine borrowed `tx` by reference, so the sender is still usable here to ask about
    // the lost receiver.
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.try_send(4));
}

TEST(Channel, SeveralWaitingSendersAllGetThrough) {
    asio::io_context ctx;
    tessel::Sender<int> tx;
    tessel::Receiver<int> rx;
    std::tie(tx, rx) = tessel::make_channel<int>(ctx.get_executor(), 1);
    std::atomic<int> done{0};
    for (int p = 0; p < 3; ++p) {
        // Each producer owns a copy of the sender, which goes away with its coroutine. The receive
        // loop thus ends after the last `++done`, and `done` is sure to be 3 below.
        asio::co_spawn(
            ctx,
            [&done, p, tx = tx]() mutable -> awaitable<void> {
                for (int i = 0; i < 4; ++i) co_await tx.send(p * 100 + i);
                ++done;
            },
            asio::detached);
    }
    // The test's own sender has to go too, or the receive loop would wait forever.
    tx.reset();
    ctx.poll();
    std::vector<int> got;
    run_async(ctx, [&]() -> awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
    }());
    EXPECT_EQ(done.load(), 3);
    ASSERT_EQ(got.size(), 12u);
    // Each producer's values arrive in its own order.
    for (int p = 0; p < 3; ++p) {
        // The hundreds carry the producer and the rest the sequence: 203 is producer 2's value 3,
        // as 203 / 100 is 2.
        int next = p * 100;
        for (int v : got) {
            if (v / 100 == p) {
                EXPECT_EQ(v, next++);
            }
        }
    }
}

TEST(Channel, CancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    tessel::Sender<int> tx;
    tessel::Receiver<int> rx;
    std::tie(tx, rx) = tessel::make_channel<int>(ctx.get_executor(), 4);
    auto first = run_async(ctx, [&]() -> awaitable<int> {
        // The operator cancels whichever side loses; index 0 stands for the receive and 1 for the
        // timer.
        auto r = co_await (rx.recv() || tessel::test::sleep_for(20ms));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(first, 1) << "the timer wins on an empty channel";
    // If the cancelled receive were still queued, it could swallow the 7 and this second receive
    // would hang.
    auto v = run_async(ctx, [&]() -> awaitable<std::optional<int>> {
        co_await tx.send(7);
        co_return co_await rx.recv();
    }());
    EXPECT_EQ(v, 7);
}

// Starts `n` coroutines that each wait once and count their wake-up, and lets them all park.
void spawn_waiters(asio::io_context& ctx, tessel::detail::Wakeup& w, int n, int& woken) {
    for (int i = 0; i < n; ++i) {
        // `w` and `woken` are references to the caller's objects, so the coroutines may outlive
        // this call. Capturing `i` or `n` the same way would leave them dangling.
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> {
                co_await tessel::detail::wait_wakeup(w);
                ++woken;
            },
            asio::detached);
    }
    ctx.poll();
}

// A wait that loses a race must not eat the next notify, nor leave a lock taken.
TEST(Wakeup, NotifyAfterACancelledWaitReachesTheNextWait) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    tessel::detail::Wakeup w(ctx.get_executor());
    auto lost = run_async(ctx, [&]() -> awaitable<std::size_t> {
        auto r = co_await (tessel::detail::wait_wakeup(w) || tessel::test::sleep_for(10ms));
        co_return r.index();
    }());
    ASSERT_EQ(lost, 1u) << "nobody notified, so the timer wins";
    // With nobody waiting the notify is stored for the next wait. The second one finds it still
    // stored and is refused.
    EXPECT_TRUE(w.notify());
    EXPECT_FALSE(w.notify()) << "one notify is remembered, not two";
    auto won = run_async(ctx, [&]() -> awaitable<std::size_t> {
        // The long timer is only a hang guard: a swallowed notify would show as index 1 rather
        // than a stuck test.
        auto r = co_await (tessel::detail::wait_wakeup(w) || tessel::test::sleep_for(5s));
        co_return r.index();
    }());
    EXPECT_EQ(won, 0u);
}

TEST(Wakeup, ClosedWakesEveryWaiterAndEveryLaterWait) {
    asio::io_context ctx;
    tessel::detail::Wakeup w(ctx.get_executor());
    int woken = 0;
    spawn_waiters(ctx, w, 3, woken);
    EXPECT_EQ(woken, 0);
    w.close();
    EXPECT_FALSE(w.notify());
    ctx.poll();
    EXPECT_EQ(woken, 3);
    // This wait starts after the close, so it has to return by itself; no notify will come.
    run_async(ctx, tessel::detail::wait_wakeup(w));
}

TEST(Wakeup, NotifiesFromOtherThreadsWakeOneWaiterEach) {
    asio::io_context ctx;
    tessel::detail::Wakeup w(ctx.get_executor());
    // Must divide by the 4 threads: each sends 50 notifies, 200 in all, one for each waiter.
    constexpr int waiters = 200;
    int woken = 0;
    spawn_waiters(ctx, w, waiters, woken);
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
        // The context is not running meanwhile, so every accepted notify must claim a different
        // parked waiter. Folding them into the single remembered one would make some calls return
        // false.
        threads.emplace_back([&] {
            for (int i = 0; i < waiters / 4; ++i) accepted += w.notify() ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    // Waiters resume on this thread alone, which is why `woken` can be a plain int while
    // `accepted` is atomic.
    ctx.run();
    EXPECT_EQ(accepted.load(), waiters);
    EXPECT_EQ(woken, waiters);
}

TEST(AsyncMutex, AGiveUpWaiterLeavesTheLockFree) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    tessel::AsyncMutex m(ctx.get_executor());
    std::optional<tessel::AsyncMutex::Guard> held;
    // The guard is moved out of the coroutine, so the lock stays held after it ends, until `held`
    // is reset.
    run_async(ctx, [&]() -> awaitable<void> { held.emplace(co_await m.lock()); }());
    auto gave_up = run_async(ctx, [&]() -> awaitable<std::size_t> {
        auto r = co_await (m.lock() || tessel::test::sleep_for(10ms));
        co_return r.index();
    }());
    ASSERT_EQ(gave_up, 1u) << "the lock is held, so the timer wins";
    // Had the waiter that gave up kept its place in the queue, this release would hand it the lock
    // and the next attempt would time out with index 1.
    held.reset();
    auto got = run_async(ctx, [&]() -> awaitable<std::size_t> {
        auto r = co_await (m.lock() || tessel::test::sleep_for(5s));
        co_return r.index();
    }());
    EXPECT_EQ(got, 0u);
}

TEST(Channel, ManyProducerThreadsOneConsumer) {
    asio::thread_pool pool(4);
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    tessel::Sender<std::pair<int, int>> tx;
    tessel::Receiver<std::pair<int, int>> rx;
    // 80,000 values pass through 64 slots, so producers are likely to fill the channel and wait.
    std::tie(tx, rx) = tessel::make_channel<std::pair<int, int>>(pool.get_executor(), 64);
    for (int p = 0; p < producers; ++p) {
        asio::co_spawn(
            pool,
            [p, tx = tx]() mutable -> awaitable<void> {
                for (int i = 0; i < per_producer; ++i) co_await tx.send({p, i});
            },
            asio::detached);
    }
    tx.reset();
    // These three are touched only by the consumer coroutine until `fut.get()` returns, so they
    // need no lock.
    std::vector<int> next(producers, 0);
    int total = 0;
    bool in_order = true;
    auto fut = asio::co_spawn(
        pool,
        [&]() -> awaitable<void> {
            while (auto v = co_await rx.recv()) {
                // The order is checked for each producer on its own; values of different producers
                // may interleave freely. One mismatch keeps the flag false for good.
                in_order = in_order && v->second == next[v->first];
                next[v->first] = v->second + 1;
                ++total;
            }
        },
        asio::use_future);
    // Waits for the consumer and rethrows anything it threw, before the results are read.
    fut.get();
    pool.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, producers * per_producer);
}

TEST(Channel, MarketChannelsHaveTheirCapacities) {
    asio::io_context ctx;
    auto c = tessel::make_market_channels(ctx.get_executor());
    // Nothing receives here, so the number of values accepted before the first refusal is the
    // capacity: for contract_info four succeed and the fifth is refused.
    auto fill = [](auto& tx, auto value) {
        std::size_t n = 0;
        while (tx.try_send(value)) ++n;
        return n;
    };
    EXPECT_EQ(fill(c.senders.depth, tessel::DepthEvent{}), 1000u);
    EXPECT_EQ(fill(c.senders.trade, tessel::TradeEvent{}), 1000u);
    EXPECT_EQ(fill(c.senders.volume, tessel::VolumeEvent{}), 200u);
    EXPECT_EQ(fill(c.senders.contract_info, tessel::ContractInfoEvent{}), 4u);
    EXPECT_EQ(fill(c.senders.depth_status, tessel::DepthStatusEvent{}), 16u);
    EXPECT_EQ(fill(c.senders.luld, tessel::LuldBandEvent{}), 50u);
}

}  // namespace
