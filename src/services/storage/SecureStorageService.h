#pragma once

#include "async/Async.h"
#include "fiscal/Enums.h"
#include "services/storage/SecureStorage.h"
#include "taxcore_format/AuthToken.h"

#include <memory>
#include <optional>
#include <string>

namespace orvane {

namespace secure_storage {
inline constexpr const char* kTokenKeyPrefix = "auth_token";
inline constexpr const char* kSelectedReaderKey = "selected_card_reader";
inline constexpr const char* kDeviceSerialKey = "device_serial_number";
inline constexpr const char* kLanguageKey = "app_language";

inline constexpr const char* kFailedToReadLanguage = "Failed to read language preference: ";
inline constexpr const char* kFailedToReadReader = "Failed to read selected reader: ";
inline constexpr const char* kFailedToSaveReader = "Failed to save selected reader: ";
inline constexpr const char* kFailedToClearReader = "Failed to clear selected reader: ";
inline constexpr const char* kFailedToReadSerial = "Failed to read device serial number: ";
inline constexpr const char* kFailedToSaveSerial = "Failed to save device serial number: ";
inline constexpr const char* kFailedToReadToken = "Failed to read token from secure storage: ";
inline constexpr const char* kFailedToSaveToken = "Failed to save token to secure storage: ";
inline constexpr const char* kFailedToDeleteToken = "Failed to delete token from secure storage: ";
} // namespace secure_storage

// The registered façade over SecureStorage that names the keys. Cheap: a new one at
// every lookup, all over the one SecureStorage. Each failure is a SecureStorageError
// whose message is the operation's prefix followed by the cause.
class SecureStorageService final {
public:
    // Over SecureStorage::instance().
    SecureStorageService();
    explicit SecureStorageService(std::shared_ptr<SecureStorage> storage);

    // Whose tokens a key holds: the environment and the card, environmentId + "_" + uid, so
    // that another card of the same environment never takes this card's token; the
    // environment id alone without a card ("default").
    static std::string tokenOwner(const std::string& environmentId, const std::optional<std::string>& uid);
    // "auth_token_" + owner for v3, "auth_token_v4_" + owner for v4; the owner is
    // tokenOwner's (environment and card uid).
    static std::string tokenKey(const std::string& owner, PosProtocol version = PosProtocol::v3);

    Task<std::optional<std::string>> loadLanguage();

    Task<> saveSelectedReader(std::string name);
    Task<std::optional<std::string>> loadSelectedReader();
    Task<> clearSelectedReader();

    Task<> saveDeviceSerial(std::string serial);
    // Fails (rather than answering none) when the store could not be read, so that a
    // failed read never leads to a new serial overwriting the stored one.
    Task<std::optional<std::string>> loadDeviceSerial();

    // The tokens of one owner (tokenOwner). None when no token is stored; a stored text
    // that is not an AuthToken fails.
    Task<std::optional<AuthToken>> readToken(std::string owner, PosProtocol version = PosProtocol::v3);
    Task<> saveToken(AuthToken token, std::string owner, PosProtocol version = PosProtocol::v3);
    // Deletes the v3 token only.
    Task<> deleteToken(std::string owner);

private:
    std::shared_ptr<SecureStorage> m_storage;
};

} // namespace orvane
