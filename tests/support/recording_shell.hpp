/*
 * Stands in for the window with plain fields: the backend's calls append to an event list or
 * change the title, on-top and open flags, and a test reads them back through the const accessors.
 * Each access to that state takes the one mutex and the accessors return copies, so a test may
 * poll while another thread emits. Closing is one-way: nothing here reopens the window, and from
 * then on has_window() answers false for every label.
 */
#pragma once
// A Shell that records what the backend asks of the window, for tests without GTK.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessel/backend/shell.hpp"

namespace tessel::test {

class RecordingShell final : public backend::Shell {
  public:
    explicit RecordingShell(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return open_ && label == backend::main_window;
    }
    backend::Done set_title(std::string_view label, const std::string& title) override {
        std::lock_guard lock(mutex_);
        if (!open_ || label != backend::main_window) return Error{"window not found"};
        title_ = title;
        return std::monostate{};
    }
    // The forced refusal is looked at before the label and the open flag, so while it is on even
    // an unknown label gets the refusal text. A failed call leaves the recorded flag as it was.
    // close() keeps the same order; set_title() does not consult the switch.
    backend::Done set_always_on_top(std::string_view label, bool enabled) override {
        std::lock_guard lock(mutex_);
        if (fail_window_ops_) return Error{"the window manager refused"};
        if (!open_ || label != backend::main_window) return Error{"window not found"};
        always_on_top_ = enabled;
        return std::monostate{};
    }
    backend::Done close(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (fail_window_ops_) return Error{"the window manager refused"};
        if (!open_ || label != backend::main_window) return Error{"window not found"};
        open_ = false;
        return std::monostate{};
    }
    boost::asio::any_io_executor runtime() override { return ex_; }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Only the events of one name: tests poll this while thousands of others pile up.
    std::vector<Event> events(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    std::string title() const {
        std::lock_guard lock(mutex_);
        return title_;
    }
    bool always_on_top() const {
        std::lock_guard lock(mutex_);
        return always_on_top_;
    }
    bool open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void fail_window_ops(bool fail) {
        std::lock_guard lock(mutex_);
        fail_window_ops_ = fail;
    }

  private:
    boost::asio::any_io_executor ex_;
    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::string title_ = "ovL2";
    bool always_on_top_ = false;
    bool open_ = true;
    bool fail_window_ops_ = false;
};

}  // namespace tessel::test
