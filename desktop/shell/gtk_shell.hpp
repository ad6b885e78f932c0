#pragma once
// The window on GTK 3 + WebKitGTK: one window `main` whose web view shows the embedded page,
// served from the app's own URI scheme, with the page bridge installed before the page runs.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tessel/backend/commands.hpp"
#include "tessel/backend/shell.hpp"

namespace tessel::shell {

struct WindowOptions {
    bool automation = false;  // let WebKitWebDriver drive the window (tests only)
};

class GtkShell final : public backend::Shell, public std::enable_shared_from_this<GtkShell> {
  public:
    explicit GtkShell(boost::asio::any_io_executor runtime);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates and shows the window; GTK thread only, once, after gtk_init.
    void create_window(const WindowOptions& options);
    // The backend that page commands go to; set before the page can call.
    void set_backend(std::shared_ptr<backend::Backend> backend);
    // Called once the GTK loop has ended: window operations fail from then on.
    void loop_ended();

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    bool has_window(std::string_view label) override;
    backend::Done set_title(std::string_view label, const std::string& title) override;
    backend::Done set_always_on_top(std::string_view label, bool enabled) override;
    backend::Done close(std::string_view label) override;
    boost::asio::any_io_executor runtime() override { return runtime_; }

    struct Impl;

  private:
    boost::asio::any_io_executor runtime_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::shell
