/*
 * Maps the reader name, device serial, language and auth tokens to keys in SecureStorage and puts
 * an operation-specific prefix before the cause of a failure. Most methods pass a storage task to
 * guarded(), which awaits it and rethrows through failWith(); readToken has its own try block
 * because it also parses the text.
 */
#include "services/storage/SecureStorageService.h"

#include "base/Errors.h"

namespace orvane {

using namespace secure_storage;

namespace {

// Call it only while handling an exception: the cause is taken from std::current_exception().
[[noreturn]] void failWith(const char* prefix)
{
    throw SecureStorageError(prefix + errorText(std::current_exception()));
}

// The task's result; any failure becomes prefix + cause.
template <typename T>
Task<T> guarded(const char* prefix, Task<T> task)
{
    // The task is awaited inside the try, so a failure stored in it is rethrown here and gets the
    // prefix.
    try {
        co_return co_await task;
    } catch (...) {
        failWith(prefix);
    }
}

AuthToken decodeToken(const std::string& text)
{
    // The parser's own messages may quote the text: they are not passed on.
    const auto doc = json::tryParse(text);
    if (!doc)
        throw FormatError("the stored token is not JSON");
    return AuthToken::fromJson(*doc);
}

} // namespace

SecureStorageService::SecureStorageService() : m_storage(SecureStorage::instance())
{
}

SecureStorageService::SecureStorageService(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage))
{
}

std::string SecureStorageService::tokenOwner(const std::string& environmentId, const std::optional<std::string>& uid)
{
    // Environment "env1" with card "AB12" gives "env1_AB12".
    return uid ? environmentId + "_" + *uid : environmentId;
}

std::string SecureStorageService::tokenKey(const std::string& owner, PosProtocol version)
{
    // Stored tokens are found by this exact text, so changing either form makes those already
    // saved unreachable.
    if (version == PosProtocol::v3)
        return std::string(kTokenKeyPrefix) + "_" + owner;
    return std::string(kTokenKeyPrefix) + "_v" + std::to_string(versionOf(version)) + "_" + owner;
}

Task<std::optional<std::string>> SecureStorageService::loadLanguage()
{
    // The copy in the coroutine frame keeps the storage alive; from here on the coroutine does not
    // touch this object.
    const auto storage = m_storage;
    co_return co_await guarded(kFailedToReadLanguage, storage->loadValue(kLanguageKey));
}

Task<> SecureStorageService::saveSelectedReader(std::string name)
{
    const auto storage = m_storage;
    co_await guarded(kFailedToSaveReader, storage->writeValue(kSelectedReaderKey, std::move(name)));
}

Task<std::optional<std::string>> SecureStorageService::loadSelectedReader()
{
    const auto storage = m_storage;
    co_return co_await guarded(kFailedToReadReader, storage->loadValue(kSelectedReaderKey));
}

Task<> SecureStorageService::clearSelectedReader()
{
    const auto storage = m_storage;
    co_await guarded(kFailedToClearReader, storage->clearValue(kSelectedReaderKey));
}

Task<> SecureStorageService::saveDeviceSerial(std::string serial)
{
    const auto storage = m_storage;
    co_await guarded(kFailedToSaveSerial, storage->writeValue(kDeviceSerialKey, std::move(serial)));
}

Task<std::optional<std::string>> SecureStorageService::loadDeviceSerial()
{
    const auto storage = m_storage;
    // The other loads use loadValue, where an unreadable store looks like nothing stored.
    co_return co_await guarded(kFailedToReadSerial, storage->loadValueOrThrow(kDeviceSerialKey));
}

Task<std::optional<AuthToken>> SecureStorageService::readToken(std::string owner, PosProtocol version)
{
    const auto storage = m_storage;
    // The try covers the decoding too, so a text that is not JSON fails with the same prefix.
    try {
        const auto text = co_await storage->loadValue(tokenKey(owner, version));
        if (!text)
            co_return std::nullopt;
        co_return decodeToken(*text);
    } catch (...) {
        failWith(kFailedToReadToken);
    }
}

Task<> SecureStorageService::saveToken(AuthToken token, std::string owner, PosProtocol version)
{
    const auto storage = m_storage;
    // The token is stored as JSON text, which decodeToken parses again; reading it back needs the
    // same owner and version.
    co_await guarded(kFailedToSaveToken, storage->writeValue(tokenKey(owner, version), json::write(token.toJson())));
}

Task<> SecureStorageService::deleteToken(std::string owner)
{
    const auto storage = m_storage;
    co_await guarded(kFailedToDeleteToken, storage->clearValue(tokenKey(owner)));
}

} // namespace orvane
