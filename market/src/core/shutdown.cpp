/*
 * Lets one signal tell many coroutines to shut down. The signal and its watches share a
 * ShutdownState, whose mutex guards the flags, a version and a list with one wakeup slot per
 * watch. raise() and close() change the state first and then wake the slots, while a waiting watch
 * compares the version with the one it last saw.
 */
#include "tessel/core/shutdown.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tessel/core/channel.hpp"

namespace tessel {

namespace detail {
struct ShutdownSlot {
    explicit ShutdownSlot(const boost::asio::any_io_executor& ex) : wakeup(ex) {}
    Wakeup wakeup;
};

struct ShutdownState {
    explicit ShutdownState(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    mutable std::mutex mutex;
    bool value = false;
    bool closed = false;
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<ShutdownSlot>> slots;
};
}  // namespace detail

ShutdownSignal::ShutdownSignal(boost::asio::any_io_executor ex)
    : state_(std::make_shared<detail::ShutdownState>(std::move(ex))) {}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
    if (this != &other) {
        // Watches of the old state are released here instead of waiting on a signal that is gone.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSignal::~ShutdownSignal() {
    close();
}

void ShutdownSignal::raise() {
    std::vector<std::shared_ptr<detail::ShutdownSlot>> slots;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->value) return;
        state_->value = true;
        ++state_->version;
        // The copied pointers keep slots alive if a watch detaches before its notify, which runs
        // outside the lock.
        slots = state_->slots;
    }
    for (auto& s : slots) s->wakeup.notify();
}

bool ShutdownSignal::raised() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

ShutdownWatch ShutdownSignal::watch() const {
    return ShutdownWatch(state_);
}

void ShutdownSignal::close() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::ShutdownSlot>> slots;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        slots = state_->slots;
    }
    for (auto& s : slots) s->wakeup.close();
    state_.reset();
}

ShutdownWatch::ShutdownWatch(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {
    attach();
}

ShutdownWatch::ShutdownWatch(const ShutdownWatch& other) : state_(other.state_) {
    attach();
    // Undoes the version attach() took, so a raise the source has not yet noticed is still new to
    // the copy.
    seen_ = other.seen_;
}

ShutdownWatch& ShutdownWatch::operator=(const ShutdownWatch& other) {
    if (this != &other) {
        detach();
        state_ = other.state_;
        attach();
        seen_ = other.seen_;
    }
    return *this;
}

// The slot stays registered and only changes owner; the source's null slot makes its detach() do
// nothing.
ShutdownWatch::ShutdownWatch(ShutdownWatch&& other) noexcept
    : state_(std::move(other.state_)), slot_(std::move(other.slot_)), seen_(other.seen_) {}

ShutdownWatch& ShutdownWatch::operator=(ShutdownWatch&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        slot_ = std::move(other.slot_);
        seen_ = other.seen_;
    }
    return *this;
}

ShutdownWatch::~ShutdownWatch() {
    detach();
}

void ShutdownWatch::attach() {
    slot_ = std::make_shared<detail::ShutdownSlot>(state_->ex);
    // Reading the version and registering under one lock means a concurrent raise() is either
    // already counted in seen_ or finds this slot.
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    // An earlier close() has already gone through its slots and would miss this one.
    if (state_->closed) slot_->wakeup.close();
    state_->slots.push_back(slot_);
}

void ShutdownWatch::detach() {
    if (!state_ || !slot_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->slots, slot_);
    slot_.reset();
}

// Unlike the signal's own raised(), this is also true once the signal is closed.
bool ShutdownWatch::raised() const {
    std::lock_guard lock(state_->mutex);
    return state_->value || state_->closed;
}

bool ShutdownWatch::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// Returns true for a closed signal or an unseen version, false if cancelled. State is checked
// again after each wakeup, and the lock is released before suspending.
boost::asio::awaitable<bool> ShutdownWatch::changed_unless_cancelled() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) co_return true;
            if (state_->version != seen_) {
                seen_ = state_->version;
                co_return true;
            }
        }
        const bool woken = co_await detail::wait_wakeup_unless_cancelled(slot_->wakeup);
        if (!woken) co_return false;
    }
}

boost::asio::awaitable<void> ShutdownWatch::changed() {
    co_await changed_unless_cancelled();
}

// Also returns on closure or cancellation; raised() afterwards tells cancellation apart.
boost::asio::awaitable<void> ShutdownWatch::wait_raised() {
    while (!raised()) {
        const bool changed = co_await changed_unless_cancelled();
        if (!changed) co_return;
    }
}

}  // namespace tessel
