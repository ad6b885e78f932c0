#pragma once
// Where the relay API key lives between runs. The key never goes into a log line or an error
// text. A read that fails is "no key"; a write or delete reports whether the store took it, so
// that a caller never drops the only other copy of a key the store did not keep.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tessel/core/result.hpp"

namespace tessel::backend {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The stored key, or nothing when there is none or the store cannot be reached in time.
    virtual std::optional<std::string> read_api_key() = 0;
    // Success only once the store has kept the key; the error says why not.
    virtual Result<std::monostate> store_api_key(const std::string& key) = 0;
    // Removes the entry; a missing entry is not an error.
    virtual Result<std::monostate> delete_api_key() = 0;
};

// The freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret; one entry with the
// attributes service = "orvane-tessel-gui" and user = "api-key".
//
// Each call blocks its caller for at most `timeout`: the libsecret call runs asynchronously on
// a private GLib main context driven by a worker thread owned by the store, and is cancelled
// when the time is up; a write or delete that ran out of time counts as failed, even though the
// store may still complete it later. A locked keyring may wait for a password prompt forever,
// so the calls must never be made on the GTK thread. Thread-safe; calls may overlap.
class SecretServiceStore final : public CredentialStore {
  public:
    static constexpr std::chrono::milliseconds default_timeout{5000};

    explicit SecretServiceStore(std::chrono::milliseconds timeout = default_timeout);
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    std::optional<std::string> read_api_key() override;
    Result<std::monostate> store_api_key(const std::string& key) override;
    Result<std::monostate> delete_api_key() override;

  private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

// Keeps the key in memory only: for tests, and for code paths that must not touch the user's
// real keyring.
class MemoryCredentialStore final : public CredentialStore {
  public:
    MemoryCredentialStore() = default;
    explicit MemoryCredentialStore(std::string key) : key_(std::move(key)) {}

    std::optional<std::string> read_api_key() override {
        std::lock_guard lock(mutex_);
        return key_;
    }
    Result<std::monostate> store_api_key(const std::string& key) override {
        std::lock_guard lock(mutex_);
        key_ = key;
        ++writes_;
        return std::monostate{};
    }
    Result<std::monostate> delete_api_key() override {
        std::lock_guard lock(mutex_);
        key_.reset();
        return std::monostate{};
    }

    // How many times store_api_key was called.
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> key_;
    int writes_ = 0;
};

}  // namespace tessel::backend
