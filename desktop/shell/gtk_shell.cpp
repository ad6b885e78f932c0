/*
 * Runs the GTK window and carries traffic both ways between its web page and the backend. Outgoing
 * events go from emit into the frame queue, and flush hands a batch to the page; batch_ran then
 * paces the next one. Incoming calls reach page_call on the GTK thread, run as coroutines on the
 * runtime executor, and return to the GTK thread for their reply. Window operations from other
 * threads are posted to the GTK thread and waited for. Widget pointers belong to that thread,
 * while atomics and a mutex cover what other threads read.
 */
#include "gtk_shell.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "assets.hpp"
#include "frame_queue.hpp"
#include "tessel/core/logging.hpp"

namespace tessel::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* app_scheme = "tessel";
constexpr const char* app_origin = "tessel://app/";
constexpr const char* message_handler = "tessel";

using backend::CommandResult;

// Hands `f` to the GTK thread's main context. GLib owns the job until it has run.
void run_on_gtk(std::function<void()> f) {
    // The C callback takes only a plain pointer, so the function moves to the heap and release()
    // gives it up to the destroy notifier, which deletes it. If the caller already owns the
    // context, the job runs before this returns.
    auto job = std::make_unique<std::function<void()>>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // GLib would call the function again if it returned true.
            return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The page is sent at most one batch a frame, below GTK's redraw so that drawing the last batch
// goes first, and above idle work.
constexpr auto frame_interval = 16ms;
// In GLib a larger number means a lower priority: redraw is 120, so this is 130, still ahead of
// default idle work at 200.
constexpr int flush_priority = GDK_PRIORITY_REDRAW + 10;

double unix_ms_now() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True while the calling thread holds the default context, as the thread inside the GTK loop does.
bool on_gtk_thread() {
    return g_main_context_is_owner(g_main_context_default()) != 0;
}

bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(app_origin);
}

}  // namespace

struct GtkShell::Impl {
    // Touched on the GTK thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;

    // Atomic because has_window, emit and call read these flags on whatever thread they are called
    // from, where the widget pointers above may not be touched.
    std::atomic<bool> window_open{false};
    std::atomic<bool> loop_ended{false};

    FrameQueue events;
    // GTK thread only: when the batch out now was handed to the page.
    std::chrono::steady_clock::time_point last_flush{};

    // From any thread. The timeout is attached to the default main context, which GLib allows
    // from any thread; the Impl outlives every source, since nothing runs the context once the
    // GTK loop has ended.
    void schedule_flush(std::chrono::milliseconds delay) {
        g_timeout_add_full(flush_priority, static_cast<guint>(delay.count()), &Impl::flush_due,
                           this, nullptr);
    }

    static gboolean flush_due(gpointer data) {
        static_cast<Impl*>(data)->flush();
        return G_SOURCE_REMOVE;
    }

    void flush() {
        auto batch = events.take();
        if (!batch) return;
        // The view is null before create_window and after the window is destroyed. Draining until
        // take returns nothing also marks the queue idle; returning early would leave it busy, and
        // no later push would schedule a flush.
        if (!view || loop_ended) {
            // Nobody to show it to: what is queued now is dropped as it arrives.
            while (events.take()) {
            }
            return;
        }
        last_flush = std::chrono::steady_clock::now();
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        // The dictionary keys become the argument names that page_call uses, so "events" and
        // "oldest" must match its text.
        g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(batch->events.c_str()));
        g_variant_builder_add(&args, "{sv}", "oldest", g_variant_new_double(batch->oldest_ms));
        const auto call = FrameBatch::page_call;
        // The queue stays busy until batch_ran is called, which keeps a second batch from being
        // sent meanwhile. The null world name selects the page's own script world, where its
        // dispatch function lives.
        webkit_web_view_call_async_javascript_function(
            view, call.data(), static_cast<gssize>(call.size()), g_variant_builder_end(&args),
            nullptr, nullptr, nullptr, &Impl::batch_ran, this);
    }

    // The page has run the batch: the next one may go, a frame after the last.
    static void batch_ran(GObject* source, GAsyncResult* result, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
            log::get(log::gui)->debug("A batch of events did not run in the page: {}",
                                      error->message);
            g_error_free(error);
        }
        // Reached after a failed batch too: without done the queue would stay busy and no further
        // batch would be sent.
        if (!impl->events.done()) return;
        const auto since = std::chrono::steady_clock::now() - impl->last_flush;
        // The frame is counted from the hand-over, not from completion. A batch that took 6 ms
        // leaves a wait of about 10 ms; one that took 40 ms gives a negative value.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(frame_interval - since);
        // The clamp to zero is needed because schedule_flush casts the delay to an unsigned type,
        // where a negative one would become a huge timeout.
        impl->schedule_flush(std::max(wait, 0ms));
    }
    std::mutex backend_mutex;
    std::shared_ptr<backend::Backend> backend;
    // Weak, because the shell owns this Impl and a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<GtkShell> self;

    // Returns a copy, so the caller keeps the backend alive without holding the lock, even if
    // set_backend replaces it.
    std::shared_ptr<backend::Backend> current_backend() {
        std::lock_guard lock(backend_mutex);
        return backend;
    }

    // Runs a window operation on the GTK thread and returns its result to any thread.
    template <class F>
    backend::Done call(F f) {
        if (loop_ended) return Error{"the window has been closed"};
        // Posting and then waiting on the GTK thread itself would block the very loop that has to
        // run the job.
        if (on_gtk_thread()) return f();
        // The promise is shared because the job can outlive the wait: after a timeout it is not
        // cancelled, and it still needs somewhere to put its result.
        auto promise = std::make_shared<std::promise<backend::Done>>();
        auto answer = promise->get_future();
        run_on_gtk([promise, f]() mutable { promise->set_value(f()); });
        if (answer.wait_for(5s) != std::future_status::ready) {
            return Error{"the window did not answer"};
        }
        return answer.get();
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        auto asset = is_app_uri(uri) && path ? find_asset(path) : std::nullopt;
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The bytes are static, so the stream may point at them directly.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
        webkit_uri_scheme_response_set_content_type(response, asset->mime);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The view is copied because the header call needs a null-terminated string.
        const std::string csp(content_security_policy());
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // The response takes ownership of the headers, so only the response and the stream are
        // released below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Anything but the app's own pages is refused, and nothing opens a new window.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Returning TRUE tells WebKit the decision has been made here. FALSE at the end leaves
            // app navigations and the other decision types to its default handling.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!is_app_uri(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // Returning null from the "create" signal means no view is made for a script's request to open
    // a window.
    static GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;
    }

    static gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        // TRUE stops WebKit from showing its context menu.
        return TRUE;
    }

    // The engine asks to close the view (a WebDriver session closing its browsing context):
    // close the window as the trader would, which ends the program.
    static void view_close_requested(WebKitWebView*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
    }

    static void window_destroyed(GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Clearing both pointers makes jobs already queued for this thread, and later flushes, see
        // that the window is gone instead of using freed widgets. Quitting the loop comes last.
        impl->window_open = false;
        impl->window = nullptr;
        impl->view = nullptr;
        gtk_main_quit();
    }

    static void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    }

    // A call from the page: {"cmd": name, "args": {...}}. Answered later, from the runtime.
    static gboolean page_call(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        auto self = impl->self.lock();
        char* text = jsc_value_to_json(value, 0);
        // With exceptions off, bad JSON yields a discarded value that is not an object. It then
        // fails the check below, as does the empty text used when the conversion gives null.
        nlohmann::json message =
            nlohmann::json::parse(text ? text : "", nullptr, /*allow_exceptions=*/false);
        g_free(text);
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            reply_error(reply, "malformed command call");
            return TRUE;
        }
        std::string name = message["cmd"].get<std::string>();
        nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
        // The returns of TRUE in this handler mean that it has dealt with the reply, whether sent
        // already or still to come.
        if (!backend::is_command(name)) {
            reply_error(reply, "unknown command `" + name + "`");
            return TRUE;
        }
        auto backend = impl->current_backend();
        // The shell pointer is empty if the shell is being destroyed; the backend is null until
        // set_backend has been called.
        if (!self || !backend) {
            reply_error(reply, "the application is not ready");
            return TRUE;
        }
        // Answered on the spot, without a trip through the runtime.
        if (name == "get_version") {
            const std::string json = nlohmann::json(backend::get_version()).dump();
            JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), json.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            return TRUE;
        }
        // The reply and the script context are used after this handler returns, so each gets its
        // own reference here. The job posted by `finish` releases both, so `finish` must run
        // exactly once.
        webkit_script_message_reply_ref(reply);
        JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        auto finish = [reply, js](CommandResult result) {
            // The command ends on the runtime, but WebKit and script objects may be used only on
            // the GTK thread.
            run_on_gtk([reply, js, result = std::move(result)] {
                if (result) {
                    const std::string json =
                        result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    JSCValue* answer = jsc_value_new_from_json(js, json.c_str());
                    webkit_script_message_reply_return_value(reply, answer);
                    g_object_unref(answer);
                } else {
                    reply_error(reply, result.error());
                }
                g_object_unref(js);
                webkit_script_message_reply_unref(reply);
            });
        };
        // The coroutine lambda captures nothing and takes its state as parameters, since these are
        // moved into the coroutine frame. Captures would live in the temporary lambda, which is
        // gone before the coroutine finishes.
        boost::asio::co_spawn(
            self->runtime(),
            [](std::shared_ptr<backend::Backend> b, std::string n, nlohmann::json a,
               decltype(finish) done) -> boost::asio::awaitable<void> {
                CommandResult r = Error{"the command failed"};
                try {
                    r = co_await backend::run_command(std::move(b), std::move(n), std::move(a),
                                                      std::string(backend::main_window));
                } catch (const std::exception& e) {
                    // A std::exception from the command becomes an error reply, so the page's call
                    // is still answered and the references are released.
                    r = Error{e.what()};
                }
                done(std::move(r));
            }(std::move(backend), std::move(name), std::move(args), std::move(finish)),
            boost::asio::detached);
        return TRUE;
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "ovL2");
        webkit_application_info_set_version(info, TESSEL_VERSION_MAJOR, TESSEL_VERSION_MINOR,
                                            TESSEL_VERSION_PATCH);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The session is given the existing view instead of a new one, so a driver controls the
        // same window. The plus sign turns the lambda into the plain function pointer that
        // G_CALLBACK casts.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->view;
                         }),
                         data);
    }
};

// The Impl exists from construction, so emit can be called before create_window; a flush that
// finds no view discards those events.
GtkShell::GtkShell(boost::asio::any_io_executor runtime)
    : runtime_(std::move(runtime)), impl_(std::make_unique<Impl>()) {}

// Defined here because the unique_ptr can delete Impl only where the type is complete.
GtkShell::~GtkShell() = default;

void GtkShell::set_backend(std::shared_ptr<backend::Backend> backend) {
    std::lock_guard lock(impl_->backend_mutex);
    impl_->backend = std::move(backend);
}

void GtkShell::loop_ended() {
    impl_->loop_ended = true;
}

void GtkShell::create_window(const WindowOptions& options) {
    Impl* impl = impl_.get();
    // Works only if a shared_ptr owns the shell; otherwise the weak pointer stays empty and
    // page_call answers that the application is not ready.
    impl->self = weak_from_this();

    // Nothing to cache and nothing to keep: the page is compiled in.
    impl->context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(impl->context, app_scheme, &Impl::serve_asset, impl,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    // Makes the engine treat the app's scheme as a secure origin, as it does https.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    if (options.automation) {
        // Automation needs both this permission on the context and the matching property on the
        // view, set at its construction below.
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started", G_CALLBACK(&Impl::automation_started),
                         impl);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge(bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // listener. The detail after "::" must equal message_handler.
    g_signal_connect(content, "script-message-with-reply-received::tessel",
                     G_CALLBACK(&Impl::page_call), impl);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler,
                                                                           nullptr);

    // The context and the content manager are construct-only properties, so they have to be passed
    // here. The view keeps its own reference to the manager, which lets the local one go.
    impl->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager", content,
        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A small page redrawn many times a second: drawing it on the CPU keeps the web process a
    // third smaller, and cheaper to run, than compositing it on the GPU.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(&Impl::decide_policy), impl);
    g_signal_connect(impl->view, "create", G_CALLBACK(&Impl::refuse_new_view), impl);
    g_signal_connect(impl->view, "context-menu", G_CALLBACK(&Impl::no_context_menu), impl);
    g_signal_connect(impl->view, "close", G_CALLBACK(&Impl::view_close_requested), impl);

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl->window), "ovL2");
    gtk_window_set_default_size(GTK_WINDOW(impl->window), 760, 450);
    gtk_widget_set_size_request(impl->window, 500, 300);
    gtk_window_set_resizable(GTK_WINDOW(impl->window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(impl->window), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(impl->window), FALSE);
    // The container takes over the view's floating reference, so destroying the window releases
    // the view too.
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "destroy", G_CALLBACK(&Impl::window_destroyed), impl);

    // Loaded after the signals are connected, so the first navigation already passes through
    // decide_policy.
    webkit_web_view_load_uri(impl->view, "tessel://app/index.html");
    gtk_widget_show_all(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
    impl->window_open = true;
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (impl_->loop_ended) return;
    // Only a push that finds the queue idle schedules a flush, without delay. While a batch is
    // out, batch_ran schedules the next one.
    if (impl_->events.push(event, payload, unix_ms_now())) impl_->schedule_flush(0ms);
}

bool GtkShell::has_window(std::string_view label) {
    return label == backend::main_window && impl_->window_open;
}

backend::Done GtkShell::set_title(std::string_view label, const std::string& title) {
    if (!has_window(label)) return Error{"window not found"};
    Impl* impl = impl_.get();
    // The title is captured by value because the job may run after a timed-out caller has
    // returned. The window is checked again inside, as it can close between has_window and the
    // job.
    return impl->call([impl, title]() -> backend::Done {
        if (!impl->window) return Error{"window not found"};
        gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
        return std::monostate{};
    });
}

backend::Done GtkShell::set_always_on_top(std::string_view label, bool enabled) {
    if (!has_window(label)) return Error{"window not found"};
    Impl* impl = impl_.get();
    return impl->call([impl, enabled]() -> backend::Done {
        if (!impl->window) return Error{"window not found"};
        gtk_window_set_keep_above(GTK_WINDOW(impl->window), enabled ? TRUE : FALSE);
        return std::monostate{};
    });
}

backend::Done GtkShell::close(std::string_view label) {
    if (!has_window(label)) return Error{"window not found"};
    Impl* impl = impl_.get();
    return impl->call([impl]() -> backend::Done {
        if (!impl->window) return Error{"window not found"};
        // Asks for a close as the window's own close button would. Success means the request was
        // made; the pointers are cleared later, in window_destroyed.
        gtk_window_close(GTK_WINDOW(impl->window));
        return std::monostate{};
    });
}

}  // namespace tessel::shell
