// The viewer's process entry: logging, command line, stored settings and key, the window.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "gtk_shell.hpp"
#include "tessel/backend/connection.hpp"
#include "tessel/backend/startup.hpp"
#include "tessel/core/args.hpp"
#include "tessel/core/logging.hpp"

namespace {

using namespace tessel;
using namespace tessel::backend;

std::string program_name(const char* argv0) {
    const auto name = std::filesystem::path(argv0 != nullptr ? argv0 : "").filename().string();
    return name.empty() ? "tessel-gui" : name;
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

int main(int argc, char** argv) {
    // The command line is read before anything else starts, so that help, the version and a
    // command line that cannot be used end the program without a window or a thread.
    auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
    if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
        std::fputs(exit->text.c_str(),
                   exit->stream == ArgsExit::Stream::standard_error ? stderr : stdout);
        return exit->exit_code;
    }
    const Args args = std::get<Args>(std::move(parsed));

    // A log file that was asked for and cannot be written ends the program, as a bad option
    // does: carrying on would lose the lines the file was wanted for.
    if (auto failed =
            log::init({.level = log::level_named(args.log_level).value_or(spdlog::level::info),
                       .file = args.log_file})) {
        std::fprintf(stderr, "%s: %s\n", program_name(argv[0]).c_str(), failed->text.c_str());
        return 2;
    }
    auto logger = log::get(log::gui);

    // The asynchronous runtime: commands, the auto-connect and every connection task.
    boost::asio::io_context runtime;
    auto work = boost::asio::make_work_guard(runtime);
    std::atomic<int> running{0};
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
        ++running;
        workers.emplace_back([&runtime, &running] {
            runtime.run();
            --running;
        });
    }

    auto settings_file = std::make_shared<SettingsFile>(Environment::from_process());
    auto store = std::make_shared<SecretServiceStore>();
    // The settings and the key are read while GTK starts, off the window's thread: a locked
    // keyring then costs at most the store's timeout and never blocks the window.
    auto stored = std::async(std::launch::async, [settings_file, store] {
        SavedSettings saved = settings_file->load(*store);
        // A key left in the file is the one to use, and the store has just failed to answer.
        auto key = saved.api_key ? std::nullopt : store->read_api_key();
        return std::make_pair(saved, key);
    });

    // The window's WM_CLASS must match the desktop entry's StartupWMClass for the dock to group
    // it, whatever name the program was started by: GDK would derive the class from argv[0] at
    // start and capitalise it, so both parts are set, the class once GDK has started.
    g_set_prgname("com.orvane.tessel");
    g_set_application_name("ovL2");
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("ovL2 cannot open its window: no graphical display is available\n", stderr);
        work.reset();
        runtime.stop();
        return 1;
    }
    gdk_set_program_class("com.orvane.tessel");
    // The installed icon, for window managers that do not look the window up in the desktop entry.
    gtk_window_set_default_icon_name("com.orvane.tessel");
    auto [saved, key] = stored.get();
    logger->info("Starting Tessel GUI (WebKitGTK {}.{}.{})", webkit_get_major_version(),
                 webkit_get_minor_version(), webkit_get_micro_version());
    const StartupValues start = merge_startup(args, saved, key);

    auto shell = std::make_shared<shell::GtkShell>(runtime.get_executor());

    // Set-up: the one application state, then the window, then the optional auto-connect.
    auto backend = std::make_shared<Backend>(Backend{
        std::make_shared<AppState>(runtime.get_executor(), start), shell, settings_file, store});
    // A relay with its own certificate authority (the local market simulator) is trusted through
    // an extra CA file; the system's trust store is always used as well.
    backend->extra_ca_file = CaFile::from_env(std::getenv("TESSEL_EXTRA_CA_FILE"));
    shell->set_backend(backend);
    shell->create_window({.automation = env_flag("TESSEL_AUTOMATION")});
    if (auto symbol = auto_connect_symbol(start)) {
        boost::asio::co_spawn(
            runtime,
            [](std::shared_ptr<Backend> b, std::string s,
               std::shared_ptr<spdlog::logger> lg) -> boost::asio::awaitable<void> {
                auto started = co_await start_connection(std::move(b), std::move(s));
                if (!started) lg->error("Auto-connect failed: {}", started.error());
            }(backend, *symbol, logger),
            boost::asio::detached);
    }

    gtk_main();

    // The window is gone. Let the connection's tasks end the way they always do, so that no
    // task is torn down half-way while the runtime is destroyed, then let the runtime run dry.
    shell->loop_ended();
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    // A connect still under way (the auto-connect, or one the page sent just before closing)
    // finishes first, so that the stop finds its whole connection, not half of it.
    boost::asio::co_spawn(
        runtime,
        [](std::shared_ptr<Backend> b) -> boost::asio::awaitable<void> {
            auto held = co_await b->state->connect_lock.lock();
            co_await stop_connection(b);
        }(backend),
        [stopped](std::exception_ptr) { stopped->set_value(); });
    done.wait_for(std::chrono::seconds(3));
    work.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.stop();
    return 0;
}
