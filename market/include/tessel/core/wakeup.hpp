#pragma once
// A one-slot wake-up flag for coroutines, safe to notify from any thread.
//
// A notify wakes the oldest waiter; while nobody waits, one notify is remembered and the next
// wait takes it. A wait cancelled before a notify took it leaves the flag as it was, so a
// notify that arrives afterwards is never lost. (A one-slot asio channel does lose it:
// cancelling a waiting receive leaves the channel looking full to the next try_send.) A wait
// that a notify took completes successfully even if it is cancelled meanwhile, so callers look
// at their own state again before each wait.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tessel::detail {

class Wakeup {
  public:
    explicit Wakeup(boost::asio::any_io_executor ex)
        : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Waits still pending end with operation_aborted, as with any destroyed I/O object.
    ~Wakeup() { finish_all(boost::asio::error::operation_aborted, false); }

    // Wakes the oldest waiter, or remembers the notify when nobody waits. False when a notify
    // is already remembered or the flag is closed.
    bool notify() {
        std::unique_lock lock(st_->mutex);
        if (st_->closed) return false;
        if (!st_->waiters.empty()) {
            auto op = std::move(st_->waiters.front().second);
            st_->waiters.pop_front();
            lock.unlock();
            op->complete(boost::system::error_code{});
            return true;
        }
        if (st_->signalled) return false;
        st_->signalled = true;
        return true;
    }

    // Every waiter, present and future, completes at once.
    void close() { finish_all(boost::system::error_code{}, true); }

    // Completes with no error on a notify or once closed, with operation_aborted when cancelled.
    template <class Token>
    auto async_wait(Token&& token) {
        // `this->` spelled out: clang 14 does not count an implicit `this` in a generic
        // lambda's dependent call as a use of the capture.
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { this->start(std::move(handler)); }, token);
    }

  private:
    struct Op {
        virtual ~Op() = default;
        virtual void complete(boost::system::error_code ec) = 0;
    };

    struct State {
        std::mutex mutex;
        bool signalled = false;
        bool closed = false;
        std::uint64_t last_id = 0;
        std::deque<std::pair<std::uint64_t, std::unique_ptr<Op>>> waiters;
    };

    template <class Handler>
    struct HandlerOp final : Op {
        HandlerOp(Handler h, const boost::asio::any_io_executor& io_ex)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler, io_ex),
                                       boost::asio::execution::outstanding_work.tracked)) {}

        // Always through the handler's own executor, never inline: a notify may come from any
        // thread, and the cancellation handler is released there, where it was installed.
        void complete(boost::system::error_code ec) override {
            boost::asio::post(work, [h = std::move(handler), ec]() mutable {
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(ec);
            });
        }

        Handler handler;
        boost::asio::any_io_executor work;
    };

    struct CancelWait {
        std::shared_ptr<State> st;
        std::uint64_t id;
        void operator()(boost::asio::cancellation_type type) const {
            if (type == boost::asio::cancellation_type::none) return;
            std::unique_ptr<Op> op;
            {
                std::lock_guard lock(st->mutex);
                for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                    if (it->first == id) {
                        op = std::move(it->second);
                        st->waiters.erase(it);
                        break;
                    }
                }
            }
            // Not found: a notify already took this wait, and its completion is on its way.
            if (op) op->complete(boost::asio::error::operation_aborted);
        }
    };

    template <class Handler>
    void start(Handler handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<HandlerOp<Handler>>(std::move(handler), ex_);
        {
            std::lock_guard lock(st_->mutex);
            if (!st_->closed && !st_->signalled) {
                const auto id = ++st_->last_id;
                if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{st_, id});
                st_->waiters.emplace_back(id, std::move(op));
                return;
            }
            st_->signalled = false;
        }
        op->complete(boost::system::error_code{});
    }

    void finish_all(boost::system::error_code ec, bool close) {
        std::vector<std::unique_ptr<Op>> ops;
        {
            std::lock_guard lock(st_->mutex);
            if (close) st_->closed = true;
            for (auto& w : st_->waiters) ops.push_back(std::move(w.second));
            st_->waiters.clear();
        }
        for (auto& op : ops) op->complete(ec);
    }

    boost::asio::any_io_executor ex_;
    std::shared_ptr<State> st_;
};

// Waits for a notify or for close(); cancellation is thrown so that the waiting coroutine
// unwinds.
inline boost::asio::awaitable<void> wait_wakeup(Wakeup& w) {
    auto [ec] = co_await w.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
}

// Waits for a notify or for close() (true), or until cancelled (false). For the waits that are
// raced against others: the loser of a race is cancelled every time the other side wins, which
// on a busy feed is once a record, and an exception each time costs more than the record. A
// coroutine that is itself cancelled still unwinds, at its next co_await.
inline boost::asio::awaitable<bool> wait_wakeup_unless_cancelled(Wakeup& w) {
    auto [ec] = co_await w.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

}  // namespace tessel::detail
