#pragma once
// Bounded multi-producer single-consumer channel for coroutines.
//
// A send waits while the channel is full and fails (returns false) once the receiving end is
// gone. A receive yields the values in the order they were sent and reports the end
// (std::nullopt) once every sending end is gone and the queue is empty. Waiting sends and
// receives honour per-operation cancellation, so a task that is aborted while it waits ends.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tessel/core/wakeup.hpp"

namespace tessel {

namespace detail {

template <class T>
struct ChannelCore {
    ChannelCore(const boost::asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), data_ready(ex), space_ready(ex) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Wakeup data_ready;   // closed when the last sender goes
    Wakeup space_ready;  // closed when the receiver goes
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sending end; the receiver sees the end once all ends are dropped.
    void reset() {
        if (!core_) return;
        bool last = false;
        {
            std::lock_guard lock(core_->mutex);
            last = --core_->senders == 0;
        }
        if (last) core_->data_ready.close();
        core_.reset();
    }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Waits while the channel is full; false when the receiver is gone (or this end is empty).
    boost::asio::awaitable<bool> send(T value) {
        if (!core_) co_return false;
        bool waited = false;
        for (;;) {
            bool pushed = false;
            bool room_left = false;
            {
                std::lock_guard lock(core_->mutex);
                if (!core_->receiver_alive) co_return false;
                if (core_->queue.size() < core_->capacity) {
                    core_->queue.push_back(std::move(value));
                    pushed = true;
                    room_left = core_->queue.size() < core_->capacity;
                }
            }
            if (pushed) {
                core_->data_ready.notify();
                // Another sender may be parked behind us; pass the wake-up on.
                if (waited && room_left) core_->space_ready.notify();
                co_return true;
            }
            waited = true;
            co_await detail::wait_wakeup(core_->space_ready);
        }
    }

    // Sends without waiting; false when the channel is full or the receiver is gone.
    bool try_send(T value) {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive || core_->queue.size() >= core_->capacity) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->data_ready.notify();
        return true;
    }

    bool receiver_alive() const {
        if (!core_) return false;
        std::lock_guard lock(core_->mutex);
        return core_->receiver_alive;
    }

  private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Drops the receiving end: queued values are discarded and every send fails from now on.
    void reset() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_->space_ready.close();
        core_.reset();
    }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // The next value, or std::nullopt once every sender is gone and the queue is empty. To wait
    // for whichever comes first of a value and something else, race wait() instead: a recv()
    // that loses such a race may already have taken its value.
    boost::asio::awaitable<std::optional<T>> recv() {
        if (!core_) co_return std::nullopt;
        for (;;) {
            if (auto v = try_recv()) co_return v;
            {
                std::lock_guard lock(core_->mutex);
                if (core_->queue.empty() && core_->senders == 0) co_return std::nullopt;
            }
            co_await detail::wait_wakeup(core_->data_ready);
        }
    }

    // Completes when a value may be waiting or the channel has ended, or when cancelled. It
    // takes nothing off the queue, so it can be raced against other operations without ever
    // losing a value; follow it with try_recv().
    boost::asio::awaitable<void> wait() {
        if (!core_) co_return;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->queue.empty() || core_->senders == 0) co_return;
        }
        co_await detail::wait_wakeup_unless_cancelled(core_->data_ready);
    }

    // The next value if one is queued.
    std::optional<T> try_recv() {
        if (!core_) return std::nullopt;
        std::optional<T> out;
        bool was_full = false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->queue.empty()) return std::nullopt;
            was_full = core_->queue.size() == core_->capacity;
            out.emplace(std::move(core_->queue.front()));
            core_->queue.pop_front();
        }
        if (was_full) core_->space_ready.notify();
        return out;
    }

    // True once every sender is gone and nothing is left to receive.
    bool finished() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return core_->queue.empty() && core_->senders == 0;
    }

  private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& ex,
                                               std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(ex, capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tessel
