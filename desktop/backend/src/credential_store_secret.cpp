#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tessel/backend/credential_store.hpp"

namespace tessel::backend {

namespace {

constexpr const char* service_name = "orvane-tessel-gui";
constexpr const char* user_name = "api-key";

// Matches by attributes only, so an entry made by another tool (secret-tool) with the same
// service and user is found too.
const SecretSchema* api_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.orvane.TesselGui.ApiKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

enum class Kind { read, store, clear };

// One store operation, shared by the caller (who may give up waiting) and the worker thread
// (which owns it until libsecret reports back).
struct Call {
    Call(Kind k, std::string secret) : kind(k), key(std::move(secret)) {}
    ~Call() {
        // The key should not linger in freed memory.
        explicit_bzero(key.data(), key.size());
        if (result) explicit_bzero(result->data(), result->size());
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void finish(std::optional<std::string> value, std::optional<std::string> why = std::nullopt) {
        {
            std::lock_guard lock(mutex);
            result = std::move(value);
            failure = std::move(why);
            done = true;
        }
        done_cv.notify_all();
    }

    const Kind kind;
    std::string key;
    std::unique_ptr<GCancellable, GObjectUnref> cancellable{g_cancellable_new()};

    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> result;
    std::optional<std::string> failure;  // why a write or delete did not happen
};

// What a call came back with: the value read, or why the store did not do what was asked.
struct Outcome {
    std::optional<std::string> value;
    std::optional<std::string> failure;
};

// GLib's message, which names the bus or the store's complaint but never the secret.
std::string failure_text(const GError* error, const char* fallback) {
    return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                         : std::string(fallback);
}

Result<std::monostate> as_done(Outcome outcome) {
    if (outcome.failure) return Error{std::move(*outcome.failure)};
    return std::monostate{};
}

using CallRef = std::shared_ptr<Call>;

}  // namespace

// Runs a private GLib main context on its own thread. Every libsecret call is started and
// completed there; callers only post work and wait on a condition variable, so a store that
// never answers delays a caller by the timeout and nothing else.
struct SecretServiceStore::Worker {
    explicit Worker(std::chrono::milliseconds t) : timeout(t) {
        thread = std::thread([this] { run(); });
    }

    ~Worker() {
        g_main_context_invoke(context.get(), &Worker::begin_shutdown, this);
        thread.join();
    }

    Outcome call(Kind kind, std::string key) {
        auto call = std::make_shared<Call>(kind, std::move(key));
        g_main_context_invoke_full(context.get(), G_PRIORITY_DEFAULT, &Worker::start_call,
                                   boxed(call),
                                   [](gpointer data) { delete static_cast<Pending*>(data); });
        std::unique_lock lock(call->mutex);
        if (!call->done_cv.wait_for(lock, timeout, [&] { return call->done; })) {
            lock.unlock();
            g_cancellable_cancel(call->cancellable.get());
            return {.value = std::nullopt,
                    .failure = "the credential store did not answer within " +
                               std::to_string(timeout.count()) + " ms"};
        }
        return {.value = std::move(call->result), .failure = std::move(call->failure)};
    }

  private:
    // What a GLib callback is handed: a heap object that the callback adopts and frees (or the
    // destroy notify of a posted function does).
    struct Pending {
        Worker* worker;
        CallRef call;
    };

    gpointer boxed(CallRef call) { return new Pending{this, std::move(call)}; }

    void run() {
        g_main_context_push_thread_default(context.get());
        g_main_loop_run(loop.get());
        g_main_context_pop_thread_default(context.get());
    }

    // Worker thread from here on.

    static gboolean start_call(gpointer data) {
        auto& [self, call] = *static_cast<Pending*>(data);
        if (self->stopping) {
            call->finish(std::nullopt, "the credential store is closing");
            return G_SOURCE_REMOVE;
        }
        self->in_flight.push_back(call);
        GCancellable* cancellable = call->cancellable.get();
        switch (call->kind) {
            case Kind::read:
                secret_password_lookup(api_key_schema(), cancellable, &Worker::on_lookup,
                                       self->boxed(call), "service", service_name, "user",
                                       user_name, nullptr);
                break;
            case Kind::store:
                secret_password_store(api_key_schema(), SECRET_COLLECTION_DEFAULT,
                                      "ovL2 relay API key", call->key.c_str(), cancellable,
                                      &Worker::on_store, self->boxed(call), "service", service_name,
                                      "user", user_name, nullptr);
                break;
            case Kind::clear:
                secret_password_clear(api_key_schema(), cancellable, &Worker::on_clear,
                                      self->boxed(call), "service", service_name, "user", user_name,
                                      nullptr);
                break;
        }
        return G_SOURCE_REMOVE;
    }

    static void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        gchar* password = secret_password_lookup_finish(result, &error);
        std::optional<std::string> value;
        if (password != nullptr) {
            value.emplace(password);
            secret_password_free(password);
        }
        g_clear_error(&error);
        pending->worker->complete(pending->call, std::move(value));
    }

    static void on_store(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        std::optional<std::string> failure;
        if (!secret_password_store_finish(result, &error)) {
            failure = failure_text(error, "the credential store did not keep the key");
        }
        g_clear_error(&error);
        pending->worker->complete(pending->call, std::nullopt, std::move(failure));
    }

    static void on_clear(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        std::optional<std::string> failure;
        // FALSE without an error means there was nothing to delete.
        if (!secret_password_clear_finish(result, &error) && error != nullptr) {
            failure = failure_text(error, "the credential store did not delete the key");
        }
        g_clear_error(&error);
        pending->worker->complete(pending->call, std::nullopt, std::move(failure));
    }

    void complete(const CallRef& call, std::optional<std::string> value,
                  std::optional<std::string> failure = std::nullopt) {
        in_flight.remove(call);
        call->finish(std::move(value), std::move(failure));
        if (stopping && in_flight.empty()) g_main_loop_quit(loop.get());
    }

    // Cancels what is still running and lets the cancellations come back, so that no callback
    // is left holding a pointer into this worker; a store that ignores the cancellation gets a
    // short grace period and is then abandoned.
    static gboolean begin_shutdown(gpointer data) {
        auto* self = static_cast<Worker*>(data);
        self->stopping = true;
        if (self->in_flight.empty()) {
            g_main_loop_quit(self->loop.get());
            return G_SOURCE_REMOVE;
        }
        for (const auto& call : self->in_flight) g_cancellable_cancel(call->cancellable.get());
        GSource* grace = g_timeout_source_new(1000);
        g_source_set_callback(
            grace,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            self->loop.get(), nullptr);
        g_source_attach(grace, self->context.get());
        g_source_unref(grace);
        return G_SOURCE_REMOVE;
    }

    const std::chrono::milliseconds timeout;
    std::unique_ptr<GMainContext, ContextUnref> context{g_main_context_new()};
    std::unique_ptr<GMainLoop, LoopUnref> loop{g_main_loop_new(context.get(), FALSE)};
    std::list<CallRef> in_flight;  // worker thread only
    bool stopping = false;         // worker thread only
    std::thread thread;
};

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout)
    : worker_(std::make_unique<Worker>(timeout)) {}

SecretServiceStore::~SecretServiceStore() = default;

std::optional<std::string> SecretServiceStore::read_api_key() {
    return worker_->call(Kind::read, {}).value;
}

Result<std::monostate> SecretServiceStore::store_api_key(const std::string& key) {
    return as_done(worker_->call(Kind::store, key));
}

Result<std::monostate> SecretServiceStore::delete_api_key() {
    return as_done(worker_->call(Kind::clear, {}));
}

}  // namespace tessel::backend
