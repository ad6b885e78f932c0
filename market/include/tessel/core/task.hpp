#pragma once
// A task: a coroutine spawned on the runtime plus a handle that can abort it and await its end.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "tessel/core/channel.hpp"

namespace tessel {

class Task {
  public:
    // Starts `work` on its own strand of `ex`. The task ends when the coroutine returns, throws
    // or is aborted.
    static Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work) {
        auto st = std::make_shared<State>(ex);
        boost::asio::co_spawn(
            st->strand, std::move(work),
            boost::asio::bind_cancellation_slot(st->signal.slot(), [st](const std::exception_ptr&) {
                st->finished = true;
                st->done.close();
            }));
        return Task(std::move(st));
    }

    // Asks the task to stop: the operation it waits on is cancelled and it unwinds.
    void abort() {
        auto st = state_;
        boost::asio::post(st->strand, [st] {
            if (!st->finished) st->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    // Completes once the task has ended.
    boost::asio::awaitable<void> wait() const {
        auto st = state_;
        while (!st->finished) co_await detail::wait_wakeup(st->done);
    }

    bool finished() const { return state_->finished; }

  private:
    struct State {
        explicit State(const boost::asio::any_io_executor& ex)
            : strand(boost::asio::make_strand(ex)), done(ex) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
        detail::Wakeup done;
        std::atomic<bool> finished{false};
    };
    explicit Task(std::shared_ptr<State> st) : state_(std::move(st)) {}
    std::shared_ptr<State> state_;
};

// A lock that may be held across suspension points; waiters are served in arrival order.
class AsyncMutex {
  public:
    explicit AsyncMutex(const boost::asio::any_io_executor& ex) : slot_(ex) { slot_.notify(); }

    class Guard {
      public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->slot_.notify();
        }

      private:
        AsyncMutex* m_;
    };

    boost::asio::awaitable<Guard> lock() {
        co_await detail::wait_wakeup(slot_);
        co_return Guard(this);
    }

  private:
    detail::Wakeup slot_;
};

}  // namespace tessel
