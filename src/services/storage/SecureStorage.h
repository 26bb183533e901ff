#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "services/storage/SecretStore.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane {

// Where SecureStorage and MrcService report a failure; by default ErrorHandler::handle.
using FailureReporter
    = std::function<void(std::string_view message, std::string_view category, std::string_view context)>;
FailureReporter errorHandlerReporter();

// The failure of a write or delete, and of a strict load (SecureStorage::loadValueOrThrow).
class SecureStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace secure_storage {
inline constexpr const char* kEncryptionKeyKey = "app_encryption_key";
inline constexpr std::size_t kKeyBytes = 16;
inline constexpr std::size_t kCounterBlockBytes = 16;
// Stored form of a value: "v2:" + Base64(counter block) + ":" + Base64(ciphertext). A
// value without the prefix is the older form: Base64(ciphertext) under a zero counter.
inline constexpr const char* kValuePrefix = "v2:";

inline constexpr const char* kFailedToStore = "Failed to store ";
inline constexpr const char* kFailedToClear = "Failed to clear ";
inline constexpr const char* kFailedToRead = "Failed to read stored value for ";
inline constexpr const char* kFailedToDecrypt = "Failed to decrypt stored value for ";
inline constexpr const char* kClearingCorrupted = " — clearing corrupted entry: ";
inline constexpr const char* kFailedToInitialize = "Failed to initialize encryption: ";
inline constexpr const char* kKeyUnavailable = "the encryption key is not available: ";
inline constexpr const char* kReservedKey = "the key is reserved for the encryption key";
inline constexpr const char* kLoadContext = "SecureStorage.loadValue";
inline constexpr const char* kInitContext = "SecureStorage.initEncryptionKey";
// After a failed read of the key, calls within this time answer at once without asking
// the platform store again.
inline constexpr std::chrono::milliseconds kKeyRetryDelay{2000};

// AES-128 in counter mode over the PKCS#7-padded UTF-8 bytes, in the stored form above.
std::string encryptValue(const QByteArray& key, std::string_view text, const QByteArray& counterBlock);
// Reverses encryptValue (and reads the older form); throws std::runtime_error for bad
// Base64, a ciphertext of the wrong length, bad padding or bytes that are not UTF-8.
std::string decryptValue(const QByteArray& key, std::string_view stored);
// Bytes from the secure random source; throws when it fails.
QByteArray secureRandomBytes(std::size_t count);
} // namespace secure_storage

// The encrypted key/value store of small texts: every value is encrypted with the
// application key, itself kept under "app_encryption_key" in the platform store.
//
// The key is read at the first call that needs it (one read for callers that overlap)
// and kept. When nothing is stored a key is made and stored. When the read fails the
// store is unavailable: loads answer none and delete nothing, writes fail, and the key
// is read again at the first call after a short delay. Only a value that does not
// decrypt under a key that really came from the store (or was just stored into it) is
// taken as corrupted and cleared.
class SecureStorage final {
public:
    SecureStorage(std::shared_ptr<SecretStore> store, std::shared_ptr<Scheduler> scheduler,
                  FailureReporter report = errorHandlerReporter());

    // The process-wide instance over the product's platform store.
    static std::shared_ptr<SecureStorage> instance();

    // The stored text or none. Never fails: failures are reported and answered with none.
    Task<std::optional<std::string>> loadValue(std::string key);
    // Like loadValue, but a store that could not be read (key unavailable, read failed)
    // fails with SecureStorageError instead of answering none, for callers that must not
    // take a failed read for "nothing stored".
    Task<std::optional<std::string>> loadValueOrThrow(std::string key);
    // Fails with SecureStorageError "Failed to store " + key + ": " + the cause.
    Task<> writeValue(std::string key, std::string text);
    // Fails with SecureStorageError "Failed to clear " + key + ": " + the cause.
    Task<> clearValue(std::string key);

private:
    struct State;
    enum class Outcome { value, absent, unreadable };
    struct Loaded {
        Outcome outcome;
        std::optional<std::string> text;
        std::string cause;
    };
    static Task<QByteArray> encryptionKey(std::shared_ptr<State> state);
    static Task<QByteArray> readOrCreateKey(std::shared_ptr<State> state);
    static Task<Loaded> load(std::shared_ptr<State> state, std::string key);
    static Task<> clear(std::shared_ptr<State> state, std::string key);

    std::shared_ptr<State> m_state;
};

} // namespace orvane
