#pragma once
// ShutdownSignal: a boolean cell with change notification. It starts false and is raised once
// to stop the tasks that watch it; when the signal itself is destroyed without being raised,
// its watchers see it as closed, which counts as raised.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessel {

namespace detail {
struct ShutdownState;
struct ShutdownSlot;
}  // namespace detail

class ShutdownWatch;

class ShutdownSignal {
  public:
    explicit ShutdownSignal(boost::asio::any_io_executor ex);
    ShutdownSignal(ShutdownSignal&&) noexcept = default;
    ShutdownSignal& operator=(ShutdownSignal&&) noexcept;
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;
    ~ShutdownSignal();

    void raise();
    bool raised() const;
    ShutdownWatch watch() const;

  private:
    void close();
    std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWatch {
  public:
    ShutdownWatch(const ShutdownWatch& other);
    ShutdownWatch& operator=(const ShutdownWatch& other);
    ShutdownWatch(ShutdownWatch&&) noexcept;
    ShutdownWatch& operator=(ShutdownWatch&&) noexcept;
    ~ShutdownWatch();

    // The current value; a closed signal reads as raised.
    bool raised() const;
    // True when the owner went away without raising.
    bool closed() const;
    // Completes on the next change not yet seen by this watch, or at once when the signal is
    // closed. Cancellable, so it can be raced against other operations: a cancelled wait just
    // completes (the waiting coroutine, if it is the one cancelled, unwinds at its next
    // co_await), since a race's loser is cancelled each time the other side wins.
    boost::asio::awaitable<void> changed();
    // Completes once the signal is raised or closed, or when cancelled, as changed().
    boost::asio::awaitable<void> wait_raised();

  private:
    friend class ShutdownSignal;
    // False when cancelled.
    boost::asio::awaitable<bool> changed_unless_cancelled();
    explicit ShutdownWatch(std::shared_ptr<detail::ShutdownState> state);
    void attach();
    void detach();

    std::shared_ptr<detail::ShutdownState> state_;
    std::shared_ptr<detail::ShutdownSlot> slot_;
    std::uint64_t seen_ = 0;
};

}  // namespace tessel
