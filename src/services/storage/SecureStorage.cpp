/*
 * Encrypts texts with AES-128 in counter mode and keeps them in a secret store, together with the
 * key that encrypts them. Reads and writes first obtain that key, which is loaded or created once,
 * held in memory and shared by concurrent callers; after a failed load, further attempts are
 * refused until a delay has passed. A read then fetches and decrypts the stored text, and an entry
 * that does not decrypt is reported, removed and treated as absent. A write encrypts under a fresh
 * counter block and passes the result to the store. The coroutines work on a shared state, so they
 * do not depend on the object that started them.
 */
#include "services/storage/SecureStorage.h"

#include "services/errors/ErrorHandler.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArrayView>
#include <QDebug>

namespace orvane {

using namespace secure_storage;

FailureReporter errorHandlerReporter()
{
    // The views are passed on as they are, so they need to stay valid only for the length of the
    // call.
    return [](std::string_view message, std::string_view category, std::string_view context) {
        ErrorHandler::handle(message, category, context);
    };
}

// ---- value cipher ------------------------------------------------------------------------

namespace {

std::runtime_error cipherError(const char* what)
{
    return std::runtime_error(std::string("AES-128-CTR ") + what);
}

// Counter mode is its own inverse: the same call encrypts and decrypts.
QByteArray aes128Ctr(const QByteArray& key, const QByteArray& counterBlock, const QByteArray& input)
{
    // OpenSSL gets bare pointers and reads 16 bytes from each, so a shorter array would be read
    // past its end.
    if (key.size() != static_cast<qsizetype>(kKeyBytes)
        || counterBlock.size() != static_cast<qsizetype>(kCounterBlockBytes))
        throw cipherError("needs a 16-byte key and counter block");
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* counter = reinterpret_cast<const unsigned char*>(counterBlock.constData());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, keyBytes, counter) != 1)
        throw cipherError("setup failed");
    // Counter mode gives one byte out for each byte in, so the input's size is enough room.
    QByteArray output(input.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    const auto* in = reinterpret_cast<const unsigned char*>(input.constData());
    int written = 0;
    int tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &written, in, static_cast<int>(input.size())) != 1)
        throw cipherError("failed");
    if (EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) != 1)
        throw cipherError("failed");
    output.resize(written + tail);
    return output;
}

QByteArray padded(std::string_view text)
{
    // Fills up to whole blocks with bytes that state their own number, from 1 to 16. A text of 5
    // bytes gets 11 bytes of value 11; an empty text or one of 16 bytes gets a full block of 16s,
    // so there is always padding to remove.
    const auto fill = static_cast<char>(kCounterBlockBytes - text.size() % kCounterBlockBytes);
    QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    bytes.append(static_cast<qsizetype>(fill), fill);
    return bytes;
}

QByteArray unpadded(const QByteArray& bytes)
{
    // Needs at least one whole block, which decryptValue has checked: the last byte is read at
    // once, and a fill of up to 16 must not reach before the start.
    const auto fill = static_cast<unsigned char>(bytes.back());
    if (fill == 0 || fill > kCounterBlockBytes)
        throw std::runtime_error("bad padding");
    // All the fill bytes must agree: a last byte of 3 is accepted only if the two before it are 3
    // as well.
    for (qsizetype i = bytes.size() - fill; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) != fill)
            throw std::runtime_error("bad padding");
    return bytes.left(bytes.size() - fill);
}

QByteArray strictBase64(std::string_view text, const char* what)
{
    // Without the abort option Qt skips invalid characters and returns whatever is left, which
    // would hide a damaged entry.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw std::runtime_error(std::string(what) + " is not Base64");
    return *decoded;
}

std::string quotedKey(std::string_view key)
{
    return "\"" + std::string(key) + "\"";
}

// Call it only inside a catch block; elsewhere there is no current exception to describe.
std::string currentErrorText()
{
    return errorText(std::current_exception());
}

} // namespace

// The counter block must be new for each call with the same key, since two texts under the same
// one would share a keystream. It is no secret and is stored in front of the ciphertext. For
// "abc", 13 fill bytes make one block, so both Base64 parts are 24 characters long.
std::string secure_storage::encryptValue(const QByteArray& key, std::string_view text, const QByteArray& counterBlock)
{
    const QByteArray ciphertext = aes128Ctr(key, counterBlock, padded(text));
    return kValuePrefix + counterBlock.toBase64().toStdString() + ":" + ciphertext.toBase64().toStdString();
}

std::string secure_storage::decryptValue(const QByteArray& key, std::string_view stored)
{
    // Used as it is when the stored text lacks the prefix; the whole text is then taken as
    // ciphertext.
    QByteArray counterBlock(static_cast<qsizetype>(kCounterBlockBytes), '\0');
    std::string_view body = stored;
    if (stored.starts_with(kValuePrefix)) {
        const std::string_view rest = stored.substr(std::string_view(kValuePrefix).size());
        // The first colon is the separator, as Base64 has no colon in its alphabet.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos)
            throw std::runtime_error("no counter block");
        counterBlock = strictBase64(rest.substr(0, colon), "counter block");
        if (counterBlock.size() != static_cast<qsizetype>(kCounterBlockBytes))
            throw std::runtime_error("counter block of the wrong length");
        body = rest.substr(colon + 1);
    }
    const QByteArray ciphertext = strictBase64(body, "ciphertext");
    // The emptiness test protects unpadded, which reads the last byte. A ciphertext of 32 bytes
    // passes, one of 20 is refused.
    if (ciphertext.isEmpty() || ciphertext.size() % static_cast<qsizetype>(kCounterBlockBytes) != 0)
        throw std::runtime_error("ciphertext of the wrong length");
    const QByteArray plain = unpadded(aes128Ctr(key, counterBlock, ciphertext));
    // Counter mode decrypts under a wrong key without an error, so bad padding or invalid UTF-8 is
    // what shows that the key or the entry does not fit.
    if (!QByteArrayView(plain).isValidUtf8())
        throw std::runtime_error("decrypted bytes are not UTF-8");
    return plain.toStdString();
}

QByteArray secure_storage::secureRandomBytes(std::size_t count)
{
    QByteArray bytes(static_cast<qsizetype>(count), '\0');
    // Throwing on failure keeps the zero-filled buffer from being used as random data.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the secure random source failed");
    return bytes;
}

// ---- SecureStorage -------------------------------------------------------------------------------

struct SecureStorage::State {
    std::shared_ptr<SecretStore> store;
    std::shared_ptr<Scheduler> scheduler;
    FailureReporter report;
    // Empty until the first successful load, then kept as long as this state lives.
    std::optional<QByteArray> key;
    // The cause of the last failed key read and when the next read may be tried.
    std::string keyError;
    // None while no failed key read is on record.
    std::optional<std::int64_t> retryAtMicros;
    SingleFlight flight;

    std::int64_t nowMicros() const { return scheduler->clock().nowUtc().epochMicros(); }
    void reportFailure(const std::string& message, const char* context) const noexcept
    {
        // A reporter that throws must not replace the failure being handled, so the message goes
        // to the log instead.
        try {
            report(message, category::kInternal, context);
        } catch (...) {
            qCritical().noquote() << QString::fromStdString(message);
        }
    }
};

SecureStorage::SecureStorage(std::shared_ptr<SecretStore> store, std::shared_ptr<Scheduler> scheduler,
                             FailureReporter report)
    : m_state(std::make_shared<State>())
{
    m_state->store = std::move(store);
    m_state->scheduler = std::move(scheduler);
    m_state->report = std::move(report);
}

std::shared_ptr<SecureStorage> SecureStorage::instance()
{
    // Built once, at the first call, and shared by all callers; the store is not read until the
    // first operation.
    static const std::shared_ptr<SecureStorage> storage = [] {
        const auto scheduler = Scheduler::system();
        return std::make_shared<SecureStorage>(defaultSecretStore(scheduler), scheduler);
    }();
    return storage;
}

Task<QByteArray> SecureStorage::readOrCreateKey(std::shared_ptr<State> state)
{
    const auto stored = co_await state->store->read(kEncryptionKeyKey);
    // Only a confirmed absence creates a key. A failed read has thrown before this point, because
    // a new key over an existing one would make the values stored so far unreadable.
    if (!stored) {
        const QByteArray key = secureRandomBytes(kKeyBytes);
        std::string text = key.toBase64().toStdString();
        // Stored before it is returned: if the write fails, the key is not used and no value is
        // encrypted with a key that would be lost at exit.
        co_await state->store->write(kEncryptionKeyKey, std::move(text));
        qInfo().noquote() << QStringLiteral("Created and stored a new application encryption key");
        co_return key;
    }
    // The messages never quote the stored key.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*stored),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // A malformed key is an error and not a reason to create another, which would overwrite it.
    if (!decoded || decoded.decoded.size() != static_cast<qsizetype>(kKeyBytes))
        throw std::runtime_error("the stored encryption key is malformed");
    co_return decoded.decoded;
}

// co_return of a member copies explicitly: QCoro moves from a non-const lvalue.
Task<QByteArray> SecureStorage::encryptionKey(std::shared_ptr<State> state)
{
    // If the load waited for has failed, the waiters wake with the retry time already set and fail
    // below with the same cause, without a read of their own.
    while (!state->key && state->flight.running())
        co_await state->flight.wait();
    if (state->key)
        co_return QByteArray(*state->key);
    // During the delay each call fails at once with the remembered cause, without touching the
    // store or reporting again. From the retry time on, the next caller reads anew.
    if (state->retryAtMicros && state->nowMicros() < *state->retryAtMicros)
        throw SecureStorageError(kKeyUnavailable + state->keyError);

    // Lives until the coroutine leaves, so the key or the error is in place before the waiters go
    // on.
    const auto guard = state->flight.begin();
    std::string cause;
    try {
        state->key = co_await readOrCreateKey(state);
        state->retryAtMicros.reset();
        co_return QByteArray(*state->key);
    } catch (...) {
        cause = currentErrorText();
    }
    state->keyError = cause;
    state->retryAtMicros = state->nowMicros() + std::chrono::microseconds(kKeyRetryDelay).count();
    state->reportFailure(kFailedToInitialize + cause, kInitContext);
    throw SecureStorageError(kKeyUnavailable + cause);
}

// Works in three steps: obtain the key, read the entry, decrypt it. A failure in the first two
// gives "unreadable" and leaves the entry alone; only a failed decryption removes it.
Task<SecureStorage::Loaded> SecureStorage::load(std::shared_ptr<State> state, std::string key)
{
    QByteArray aesKey;
    std::optional<std::string> stored;
    std::optional<std::string> failure;
    try {
        // Keeps the encryption key from being handed out as an ordinary value or cleared as a
        // damaged one.
        if (key == kEncryptionKeyKey)
            throw std::runtime_error(kReservedKey);
        aesKey = co_await encryptionKey(state);
    } catch (...) {
        // A failed key read was reported where it happened.
        failure = currentErrorText();
    }
    if (failure)
        co_return Loaded{Outcome::unreadable, std::nullopt, *failure};

    try {
        stored = co_await state->store->read(key);
    } catch (...) {
        failure = currentErrorText();
    }
    if (failure) {
        state->reportFailure(kFailedToRead + quotedKey(key) + ": " + *failure, kLoadContext);
        co_return Loaded{Outcome::unreadable, std::nullopt, *failure};
    }
    if (!stored)
        co_return Loaded{Outcome::absent, std::nullopt, {}};

    try {
        co_return Loaded{Outcome::value, decryptValue(aesKey, *stored), {}};
    } catch (...) {
        // The cause is copied out because C++ does not allow co_await inside a catch block, and
        // the removal below has to wait.
        failure = currentErrorText();
    }
    state->reportFailure(kFailedToDecrypt + quotedKey(key) + kClearingCorrupted + *failure, kLoadContext);
    std::optional<std::string> clearFailure;
    try {
        co_await clear(state, key);
    } catch (...) {
        clearFailure = currentErrorText();
    }
    // The result stays "absent" even if the removal fails; the entry is then still there, and the
    // next load meets it again.
    if (clearFailure)
        state->reportFailure(kFailedToRead + quotedKey(key) + ": " + *clearFailure, kLoadContext);
    co_return Loaded{Outcome::absent, std::nullopt, {}};
}

Task<std::optional<std::string>> SecureStorage::loadValue(std::string key)
{
    // The handler below needs the state after a suspension, when this object may be gone.
    const auto state = m_state;
    try {
        const Loaded loaded = co_await load(state, key);
        // Absent and unreadable both come out as none here; callers that must tell them apart use
        // loadValueOrThrow.
        co_return loaded.text;
    } catch (...) {
        state->reportFailure(kFailedToRead + quotedKey(key) + ": " + currentErrorText(), kLoadContext);
    }
    co_return std::nullopt;
}

Task<std::optional<std::string>> SecureStorage::loadValueOrThrow(std::string key)
{
    const Loaded loaded = co_await load(m_state, std::move(key));
    // A damaged entry that was cleared does not throw: load gives it as absent, so the caller gets
    // none.
    if (loaded.outcome == Outcome::unreadable)
        throw SecureStorageError(loaded.cause);
    co_return loaded.text;
}

Task<> SecureStorage::writeValue(std::string key, std::string text)
{
    const auto state = m_state;
    std::string cause;
    try {
        if (key == kEncryptionKeyKey)
            throw std::runtime_error(kReservedKey);
        const QByteArray aesKey = co_await encryptionKey(state);
        // A fresh counter block for each write also makes the same text look different each time
        // it is stored.
        std::string stored = encryptValue(aesKey, text, secureRandomBytes(kCounterBlockBytes));
        co_await state->store->write(key, std::move(stored));
        co_return;
    } catch (...) {
        cause = currentErrorText();
    }
    throw SecureStorageError(kFailedToStore + key + ": " + cause);
}

// Static and given the state, so that load can call it after a suspension. It does not ask for the
// encryption key, so entries can be removed even while that key is unavailable.
Task<> SecureStorage::clear(std::shared_ptr<State> state, std::string key)
{
    std::string cause;
    try {
        if (key == kEncryptionKeyKey)
            throw std::runtime_error(kReservedKey);
        co_await state->store->remove(key);
        co_return;
    } catch (...) {
        cause = currentErrorText();
    }
    throw SecureStorageError(kFailedToClear + key + ": " + cause);
}

Task<> SecureStorage::clearValue(std::string key)
{
    co_await clear(m_state, std::move(key));
}

} // namespace orvane
