#pragma once
// The narrow view of the desktop shell that the backend needs. The GTK/WebKitGTK window
// implements it; tests use a recording implementation.

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "tessel/core/result.hpp"

namespace tessel::backend {

using Done = Result<std::monostate>;

class Shell {
  public:
    virtual ~Shell() = default;

    // Sends an event to every window's listeners. Events sent before the page listens are lost.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // Window operations; callable from any thread (the shell forwards them to its own).
    virtual bool has_window(std::string_view label) = 0;
    virtual Done set_title(std::string_view label, const std::string& title) = 0;
    virtual Done set_always_on_top(std::string_view label, bool enabled) = 0;
    virtual Done close(std::string_view label) = 0;

    // The asynchronous runtime that commands and tasks run on.
    virtual boost::asio::any_io_executor runtime() = 0;
};

inline constexpr std::string_view main_window = "main";

}  // namespace tessel::backend
