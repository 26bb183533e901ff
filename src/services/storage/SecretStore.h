#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"

#include <QString>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The platform's key/value store of small secret texts, under which SecureStorage keeps
// its key and its encrypted values.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored text, or none when the key holds nothing. Throws when the store could
    // not be read: a failed read is never reported as "nothing stored".
    virtual Task<std::optional<std::string>> read(std::string key) = 0;
    virtual Task<> write(std::string key, std::string value) = 0;
    // Removing a key that holds nothing succeeds.
    virtual Task<> remove(std::string key) = 0;
};

namespace secret_store {
// The service name under which every platform keychain entry of the product is kept.
inline constexpr const char* kKeychainServiceName = "Orvane";
// The key that the Secret Service probe reads; it is never written.
inline constexpr const char* kProbeKey = "secret-service-probe";
inline constexpr const char* kFileName = "secure-store.json";
// Beside the file store: which backend an earlier run chose.
inline constexpr const char* kBackendRecordName = "secure-store.backend";
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
// A keychain that prompts or hangs must not hold the caller forever.
inline constexpr std::chrono::milliseconds kKeychainTimeout{15000};
} // namespace secret_store

// The platform keychain through QtKeychain (the Secret Service on Linux desktops).
// Every operation gives up after its time-out.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::shared_ptr<Scheduler> scheduler,
                                 std::chrono::milliseconds timeout = secret_store::kKeychainTimeout,
                                 QString service = QString::fromLatin1(secret_store::kKeychainServiceName));

    Task<std::optional<std::string>> read(std::string key) override;
    Task<> write(std::string key, std::string value) override;
    Task<> remove(std::string key) override;

private:
    std::shared_ptr<Scheduler> m_scheduler;
    std::chrono::milliseconds m_timeout;
    QString m_service;
};

// A JSON file of key/value texts readable only by its owner (file 0600, folder 0700),
// for machines without a keychain (headless, CI). Every change rewrites the file whole;
// every read reads it afresh, so two instances on one path see each other's writes.
// File work runs on one worker thread, in call order.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(QString path);

    Task<std::optional<std::string>> read(std::string key) override;
    Task<> write(std::string key, std::string value) override;
    Task<> remove(std::string key) override;

    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// The application data folder, where the file store and its backend record live.
QString defaultSecretStoreFolder();

// True when a Secret Service answered a keychain read of the probe key within the
// time-out (an answer of "not found" counts); false on any error or time-out.
Task<bool> secretServiceReachable(std::shared_ptr<Scheduler> scheduler,
                                  std::chrono::milliseconds timeout = secret_store::kProbeTimeout);

enum class SecretStoreKind { keychain, file };

// The backend to use. The one an earlier run chose wins, so that a Secret Service that
// is slow on one start does not move the entries to another store (a new key there would
// mean a new device serial); otherwise the keychain when a Secret Service answered.
SecretStoreKind chooseSecretStore(std::optional<SecretStoreKind> recorded, bool secretServiceReachable);

// The choice recorded in the folder: its record file, or "file" when only the file store
// exists there; none when neither is there or the record is unreadable.
std::optional<SecretStoreKind> recordedSecretStore(const QString& folder);
void recordSecretStore(const QString& folder, SecretStoreKind kind);

// Lets one caller run a first load while the callers that come during it wait for its
// end. Main loop only; waiters resume on the loop after the load has ended.
class SingleFlight final {
public:
    class Guard final {
    public:
        explicit Guard(SingleFlight& flight) : m_flight(&flight) { m_flight->m_running = true; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { m_flight->finish(); }

    private:
        SingleFlight* m_flight;
    };

    bool running() const { return m_running; }
    // Marks the load as running until the guard goes.
    [[nodiscard]] Guard begin() { return Guard(*this); }
    // co_await flight.wait(): resumes once the running load has ended.
    auto wait()
    {
        struct Awaiter {
            SingleFlight* flight;
            bool await_ready() const noexcept { return !flight->m_running; }
            void await_suspend(std::coroutine_handle<> handle) { flight->m_waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    void finish();

    bool m_running = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// Chooses its backend at the first call (single-flight) and records the choice in the
// folder; every call then goes to that backend.
class SelectingSecretStore final : public SecretStore {
public:
    using Probe = std::function<Task<bool>()>;
    using Factory = std::function<std::shared_ptr<SecretStore>(SecretStoreKind)>;

    SelectingSecretStore(QString folder, Probe probe, Factory factory);

    Task<std::optional<std::string>> read(std::string key) override;
    Task<> write(std::string key, std::string value) override;
    Task<> remove(std::string key) override;

    // The chosen kind; none before the first call.
    std::optional<SecretStoreKind> chosen() const;

private:
    struct State;
    static Task<std::shared_ptr<SecretStore>> backend(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// The product's store: the keychain or the file store in the application data folder.
std::shared_ptr<SecretStore> defaultSecretStore(std::shared_ptr<Scheduler> scheduler);

} // namespace orvane
