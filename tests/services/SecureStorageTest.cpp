/*
 * Checks encrypted storage of settings from the cipher up to the typed service and its token
 * format. A fake secret store holds the encrypted entries and the encryption key side by side, and
 * its switches make reads, writes or removals fail. Building another storage over the same fake
 * store plays the part of a later program run. Failures reach a test either as exceptions or
 * through the report callback, and many tests compare the entries before and after to prove that a
 * failure destroyed nothing.
 */
#include "services/storage/SecureStorage.h"

#include "base/Errors.h"
#include "services/errors/ErrorHandler.h"
#include "services/storage/SecureStorageService.h"
#include "support/FakeSecretStore.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "taxcore_format/AuthToken.h"

#include <gtest/gtest.h>

using namespace orvane;
using namespace std::chrono_literals;
namespace ss = orvane::secure_storage;

namespace {

using test::FakeSecretStore;

// Owns copies of the three texts, so a report can be examined long after the callback has
// returned.
struct Report {
    std::string message;
    std::string category;
    std::string context;
};

// Fixed vectors made with an independent AES-128-CTR implementation.
const std::string kGoldenKey = "AAECAwQFBgcICQoLDA0ODw=="; // bytes 00..0f
// In UTF-8 this is 36 bytes, padded to 48, so the vectors cover three blocks and the counter has
// to advance twice.
const std::string kGoldenText = "Gotovina — račun №7, Ђорђе";
// Older form: no counter block of its own, zero initial counter.
const std::string kGoldenOlder = "gc5PWPHmNeNPrQH2gbq5vf4zfbV3RCIpZVttYbVK/IqYRFfmlZeqgO+FdmRsjbyR";
// Counter block ff..ff: the second block's counter wraps to zero.
const std::string kGoldenNewer
    = "v2://///////////////////w==:eytrXbhu7EJENSINLiLa10vUVRdlC821Q29R4HF2Cfmi1MMgmcy4EkV3se9p+CEG";

// The raw 16 bytes that the cipher functions take; the store entry holds the same key as Base64.
QByteArray goldenKey()
{
    return QByteArray::fromBase64(QByteArray::fromStdString(kGoldenKey));
}

// The scheduler is declared before the store because the store is constructed with it. Every
// storage made here shares that one store and the one list of reports.
class SecureStorageTest : public ::testing::Test {
protected:
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>(scheduler);
    std::vector<Report> reports;

    // Each call gives a storage that has not read the key yet. The callback captures the fixture,
    // so the storage must not outlive it.
    std::shared_ptr<SecureStorage> makeStorage()
    {
        return std::make_shared<SecureStorage>(store, scheduler, [this](auto message, auto category, auto context) {
            reports.push_back({std::string(message), std::string(category), std::string(context)});
        });
    }
    std::optional<std::string> load(SecureStorage& storage, const std::string& key)
    {
        return test::runTask(storage.loadValue(key));
    }
    void write(SecureStorage& storage, const std::string& key, const std::string& text)
    {
        test::runTask(storage.writeValue(key, text));
    }
    // Turns a failure into its message so that whole texts can be compared. A task that succeeds
    // gives a text no expected message equals, and the comparison then fails readably.
    std::string failureOf(Task<> task)
    {
        try {
            test::runTask(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    // To be called before a storage first needs its key, as a storage may otherwise make one of
    // its own.
    void useGoldenKey() { store->entries[ss::kEncryptionKeyKey] = kGoldenKey; }
};

TEST(SecureStorageCipherTest, MatchesIndependentVectorsAndReadsTheOlderForm)
{
    const QByteArray key = goldenKey();
    // With key and counter block both given, encryption is deterministic and the whole stored text
    // can be compared. Starting at ff..ff, the three blocks use the counters ff..ff, 00..00 and
    // 00..01, so the carry must run through all 16 bytes.
    EXPECT_EQ(ss::encryptValue(key, kGoldenText, QByteArray(16, '\xff')), kGoldenNewer);
    EXPECT_EQ(ss::decryptValue(key, kGoldenNewer), kGoldenText);
    EXPECT_EQ(ss::decryptValue(key, kGoldenOlder), kGoldenText);
    // The empty text is one block of padding.
    EXPECT_EQ(ss::decryptValue(key, "1rErJ5efS5J/X5FysdjIaQ=="), "");
}

TEST(SecureStorageCipherTest, RejectsWhatDoesNotDecrypt)
{
    const QByteArray key = goldenKey();
    // The rows follow the order in which a stored text is taken apart: Base64, block length,
    // counter block, padding and finally UTF-8. The 15-byte row is valid Base64 but one byte short
    // of a block. In the last two rows decryption itself works: c3 must be followed by a
    // continuation byte, which 28 is not, and ed a0 80 would encode the surrogate U+D800.
    const struct {
        const char* name;
        std::string stored;
        QByteArray key;
    } cases[] = {
        {"not Base64", "%%%not base64%%%", key},
        {"empty", "", key},
        {"not a whole block", QByteArray(15, 'x').toBase64().toStdString(), key},
        {"no counter block", "v2:" + QByteArray(32, 'x').toBase64().toStdString(), key},
        {"short counter block",
         "v2:" + QByteArray(8, 'x').toBase64().toStdString() + ":" + QByteArray(16, 'x').toBase64().toStdString(), key},
        {"bad padding (another key)", kGoldenOlder, QByteArray(16, '\x42')},
        {"not UTF-8", ss::encryptValue(key, "\xc3\x28 broken", QByteArray(16, '\x01')), key},
        {"surrogate in UTF-8", ss::encryptValue(key, "\xed\xa0\x80", QByteArray(16, '\x01')), key},
    };
    // CTR mode has no integrity check of its own, so a wrong key is noticed only because the
    // resulting bytes are not valid padding or text.
    for (const auto& c : cases)
        EXPECT_ANY_THROW(ss::decryptValue(c.key, c.stored)) << c.name;
}

TEST_F(SecureStorageTest, FirstStartMakesAndStoresAKeyWithoutReport)
{
    auto storage = makeStorage();
    // Even a load that finds no value makes and stores the key.
    EXPECT_EQ(load(*storage, "device_serial_number"), std::nullopt);
    EXPECT_TRUE(reports.empty());
    const std::string key = store->entries.at(ss::kEncryptionKeyKey);
    // 16 bytes are five groups of three and one byte over, which Base64 writes as 20 + 4 = 24
    // characters.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(key)).size(), 16);
}

TEST_F(SecureStorageTest, ValuesReadBackAlsoInALaterRun)
{
    // The lengths matter: nothing at all, less than a block, exactly one block of 16, and 1000
    // bytes, which end in the middle of a block (62 * 16 = 992).
    const std::string texts[] = {"", "sr", "Ђорђе čćžšđ — ü", std::string(16, 'a'), std::string(1000, 'z')};
    auto storage = makeStorage();
    for (const auto& text : texts) {
        write(*storage, "k", text);
        EXPECT_EQ(load(*storage, "k"), text);
        const std::string& stored = store->entries.at("k");
        EXPECT_TRUE(stored.starts_with(ss::kValuePrefix)) << stored;
        // A short text can stand in the Base64 of the cipher text by chance.
        if (text.size() >= 8) {
            EXPECT_EQ(stored.find(text), std::string::npos) << "plain text stored";
        }
    }
    write(*storage, "kept", "still here");
    // The new storage has to pick up the stored key; with a key of its own it could not read the
    // entry.
    EXPECT_EQ(load(*makeStorage(), "kept"), "still here");
    EXPECT_TRUE(reports.empty());
}

// Each write needs its own counter block. Under one key, a repeated counter block repeats the key
// stream, and then equal texts give equal entries and the XOR of two entries gives the XOR of
// their texts.
TEST_F(SecureStorageTest, TwoWritesOfOneTextStoreDifferentTexts)
{
    auto storage = makeStorage();
    write(*storage, "a", "same text");
    write(*storage, "b", "same text");
    EXPECT_NE(store->entries.at("a"), store->entries.at("b"));
    EXPECT_EQ(load(*storage, "a"), "same text");
    EXPECT_EQ(load(*storage, "b"), "same text");
}

TEST_F(SecureStorageTest, StoredOlderAndNewerFormsAreRead)
{
    // Both forms are put into the store directly, so the load has to tell them apart by the prefix
    // alone.
    useGoldenKey();
    store->entries["older"] = kGoldenOlder;
    store->entries["newer"] = kGoldenNewer;
    auto storage = makeStorage();
    EXPECT_EQ(load(*storage, "older"), kGoldenText);
    EXPECT_EQ(load(*storage, "newer"), kGoldenText);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SecureStorageTest, CorruptedEntryIsReportedOnceAndCleared)
{
    // Not Base64, a partial block, a counter block that is too short (four Base64 characters hold
    // three bytes), and a well-formed entry made with a different key.
    const std::string cases[] = {"%%%", QByteArray(15, 'x').toBase64().toStdString(), "v2:AAAA:BBBB",
                                 ss::encryptValue(QByteArray(16, '\x42'), "under another key", QByteArray(16, '\0'))};
    useGoldenKey();
    // One storage serves all cases, so a corrupted entry must not spoil the loads that come after
    // it.
    auto storage = makeStorage();
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored);
        reports.clear();
        store->entries["reader"] = stored;
        EXPECT_EQ(load(*storage, "reader"), std::nullopt);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(
            reports[0].message.starts_with(std::string(ss::kFailedToDecrypt) + "\"reader\"" + ss::kClearingCorrupted))
            << reports[0].message;
        EXPECT_EQ(reports[0].category, category::kInternal);
        EXPECT_EQ(reports[0].context, ss::kLoadContext);
        EXPECT_FALSE(store->entries.contains("reader"));
        EXPECT_EQ(load(*storage, "reader"), std::nullopt);
        EXPECT_EQ(reports.size(), 1u) << "the next load finds nothing";
    }
    // Clearing is limited to the damaged entry. Without the key entry every other value would be
    // lost as well.
    EXPECT_EQ(store->entries.at(ss::kEncryptionKeyKey), kGoldenKey);
}

TEST_F(SecureStorageTest, CorruptedEntryThatCannotBeDeletedIsReportedTwice)
{
    useGoldenKey();
    store->entries["k"] = "%%%";
    // The load first reports the failed decryption and then tries to delete the entry. The refused
    // removal gives the second report, in which the read prefix wraps the clear prefix and the
    // store's own cause. The caller still gets no value instead of an exception.
    store->failRemoves = true;
    EXPECT_EQ(load(*makeStorage(), "k"), std::nullopt);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message,
              std::string(ss::kFailedToRead) + "\"k\": " + ss::kFailedToClear + "k: store refused the removal");
}

TEST_F(SecureStorageTest, FailedValueReadIsReportedAndDeletesNothing)
{
    auto storage = makeStorage();
    write(*storage, "k", "v");
    // The snapshot includes the key entry made by the write above.
    const auto before = store->entries;
    // Only this entry fails; the key is already loaded. A store that does not answer says nothing
    // about the entry's content, so it must not be treated as corrupted and deleted.
    store->failReadsOf = {"k"};
    EXPECT_EQ(load(*storage, "k"), std::nullopt);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, std::string(ss::kFailedToRead) + "\"k\": store offline");
    EXPECT_EQ(reports[0].context, ss::kLoadContext);
    EXPECT_EQ(store->entries, before);
    // The throwing variant hands the same failure to its caller, who can then tell it from an
    // absent value.
    EXPECT_ANY_THROW(test::runTask(storage->loadValueOrThrow("k")));
}

// The key read fails once: nothing is deleted, nothing is written, and the values come
// back once the store answers again.
TEST_F(SecureStorageTest, FailedKeyReadMakesTheStoreUnavailableAndDeletesNothing)
{
    // A separate storage writes the value, so the one under test still has to read the key itself.
    write(*makeStorage(), "device_serial_number", "01-0001-SERIAL");
    const auto before = store->entries;

    auto storage = makeStorage();
    store->failReadsOf = {ss::kEncryptionKeyKey};
    EXPECT_EQ(load(*storage, "device_serial_number"), std::nullopt);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, std::string(ss::kFailedToInitialize) + "store offline");
    EXPECT_EQ(reports[0].context, ss::kInitContext);
    // The message grows from the inside out: the store's cause, the note that the key is
    // unavailable, then the entry's name and the store prefix.
    EXPECT_EQ(failureOf(storage->writeValue("device_serial_number", "other")),
              std::string(ss::kFailedToStore) + "device_serial_number: " + ss::kKeyUnavailable + "store offline");
    EXPECT_ANY_THROW(test::runTask(storage->loadValueOrThrow("device_serial_number")));
    // A new key made at this point would leave the existing entries unreadable for good, so an
    // unreadable key must not be taken for a missing one.
    EXPECT_EQ(store->entries, before);
    EXPECT_TRUE(store->removed.empty());

    // The store answers again; within the retry delay the key is not read again.
    store->failReadsOf.clear();
    // The scheduler has not moved since the failure, so the load below still falls within the
    // retry delay and must leave this count unchanged.
    const int keyReads = store->reads[ss::kEncryptionKeyKey];
    EXPECT_EQ(load(*storage, "device_serial_number"), std::nullopt);
    EXPECT_EQ(store->reads[ss::kEncryptionKeyKey], keyReads);
    scheduler->advance(ss::kKeyRetryDelay);
    EXPECT_EQ(load(*storage, "device_serial_number"), "01-0001-SERIAL");
    EXPECT_EQ(store->entries.at(ss::kEncryptionKeyKey), before.at(ss::kEncryptionKeyKey));
}

TEST_F(SecureStorageTest, MalformedStoredKeyIsNeitherUsedNorReplaced)
{
    // No Base64, half of the 16 bytes needed, and an empty entry. The last is still an entry, so
    // it does not count as a first start that may make a key.
    const std::string keys[] = {"not base64!", QByteArray(8, 'k').toBase64().toStdString(), ""};
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        reports.clear();
        store->entries = {{ss::kEncryptionKeyKey, key}, {"k", kGoldenOlder}};
        const auto before = store->entries;
        auto storage = makeStorage();
        EXPECT_EQ(load(*storage, "k"), std::nullopt);
        EXPECT_ANY_THROW(write(*storage, "n", "v"));
        EXPECT_EQ(store->entries, before);
        // The load reports the problem; the write after it throws to its caller and adds no
        // report.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].message.starts_with(ss::kFailedToInitialize));
        // An empty text is found at position 0 of any message, so the search would prove nothing
        // for the empty key.
        if (!key.empty()) {
            EXPECT_EQ(reports[0].message.find(key), std::string::npos) << "the key text is shown";
        }
    }
}

// A key that was not stored must not encrypt anything, since those values would be unreadable in
// the next run. Once the retry delay has passed, a write makes a key again, and the second storage
// confirms that this one was kept.
TEST_F(SecureStorageTest, KeyThatCannotBeStoredIsMadeAgainLater)
{
    store->failWrites = true;
    auto storage = makeStorage();
    EXPECT_EQ(load(*storage, "k"), std::nullopt);
    EXPECT_FALSE(store->entries.contains(ss::kEncryptionKeyKey));
    store->failWrites = false;
    scheduler->advance(ss::kKeyRetryDelay);
    write(*storage, "k", "v");
    EXPECT_EQ(load(*makeStorage(), "k"), "v");
}

TEST_F(SecureStorageTest, OverlappingFirstCallsMakeOneKey)
{
    // The delay holds the first call at the store while the other two arrive.
    store->latency = 10ms;
    auto storage = makeStorage();
    // The tasks are kept here so that all three writes are under way together.
    std::vector<Task<>> writes;
    for (const char* key : {"a", "b", "c"})
        writes.push_back(storage->writeValue(key, std::string("value of ") + key));
    // Done at four entries, the key and three values. The limit of 20 steps, 200 ms of scheduler
    // time, ends the loop even if a write never finishes.
    for (int i = 0; i < 20 && store->entries.size() < 4; ++i)
        scheduler->advance(10ms);
    // Two keys would mean that values encrypted with the first could not be read with the second,
    // so the calls must share one read and one new key.
    EXPECT_EQ(store->writes[ss::kEncryptionKeyKey], 1);
    EXPECT_EQ(store->reads[ss::kEncryptionKeyKey], 1);
    // Nothing below advances the scheduler, so the store has to answer without delay from here on.
    store->latency = 0ms;
    auto later = makeStorage();
    for (const char* key : {"a", "b", "c"})
        EXPECT_EQ(load(*later, key), std::string("value of ") + key);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SecureStorageTest, WriteAndClearFailuresNameKeyAndCause)
{
    auto storage = makeStorage();
    write(*storage, "k", "v");
    store->failWrites = true;
    store->failRemoves = true;
    EXPECT_EQ(failureOf(storage->writeValue("k", "w")), std::string(ss::kFailedToStore) + "k: store is read-only");
    EXPECT_EQ(failureOf(storage->clearValue("k")), std::string(ss::kFailedToClear) + "k: store refused the removal");
    // Both refused operations leave the earlier value readable.
    EXPECT_EQ(load(*storage, "k"), "v");
}

// The key lives in the same store as the values, so its name is blocked for callers. A load
// answers as if nothing were there, while writing and clearing throw, because either would make
// all the stored values unreadable.
TEST_F(SecureStorageTest, EncryptionKeyEntryIsNotReachableAsAValue)
{
    auto storage = makeStorage();
    write(*storage, "k", "v");
    const std::string key = store->entries.at(ss::kEncryptionKeyKey);
    EXPECT_EQ(load(*storage, ss::kEncryptionKeyKey), std::nullopt);
    EXPECT_ANY_THROW(write(*storage, ss::kEncryptionKeyKey, "replaced"));
    EXPECT_ANY_THROW(test::runTask(storage->clearValue(ss::kEncryptionKeyKey)));
    EXPECT_EQ(store->entries.at(ss::kEncryptionKeyKey), key);
    // Reading in a new storage proves that the stored key still fits, not just the one held in
    // memory.
    EXPECT_EQ(load(*makeStorage(), "k"), "v");
}

// ---- SecureStorageService ----------------------------------------------------------------

class SecureStorageServiceTest : public SecureStorageTest {
protected:
    // The base class members already exist when this initialiser runs, so makeStorage() can use
    // the store and the scheduler. The service comes after the storage it is built on.
    std::shared_ptr<SecureStorage> storage = makeStorage();
    SecureStorageService service{storage};
};

TEST_F(SecureStorageServiceTest, OperationsUseTheirKeys)
{
    test::runTask(service.saveSelectedReader("ACS ACR39U 00 00"));
    // Reading through the storage with the literal key pins the entry's name: a renamed key would
    // no longer find values saved earlier.
    EXPECT_EQ(load(*storage, "selected_card_reader"), "ACS ACR39U 00 00");
    EXPECT_EQ(test::runTask(service.loadSelectedReader()), "ACS ACR39U 00 00");
    test::runTask(service.clearSelectedReader());
    EXPECT_EQ(test::runTask(service.loadSelectedReader()), std::nullopt);

    test::runTask(service.saveDeviceSerial("01-0001-ABC"));
    EXPECT_EQ(load(*storage, "device_serial_number"), "01-0001-ABC");
    EXPECT_EQ(test::runTask(service.loadDeviceSerial()), "01-0001-ABC");

    EXPECT_EQ(test::runTask(service.loadLanguage()), std::nullopt);
    write(*storage, "app_language", "sr");
    EXPECT_EQ(test::runTask(SecureStorageService(storage).loadLanguage()), "sr");
}

TEST_F(SecureStorageServiceTest, TokensAreKeptPerEnvironmentAndVersion)
{
    // The default version has no mark in its key and v4 adds one, so both tokens can exist for the
    // same environment.
    EXPECT_EQ(SecureStorageService::tokenKey("api.example.test"), "auth_token_api.example.test");
    EXPECT_EQ(SecureStorageService::tokenKey("api.example.test", PosProtocol::v4), "auth_token_v4_api.example.test");

    const AuthToken v3{"token-three", "2024-05-01T12:00:00Z"};
    const AuthToken v4{"token-four", "2024-05-01T13:00:00Z"};
    test::runTask(service.saveToken(v3, "env"));
    test::runTask(service.saveToken(v4, "env", PosProtocol::v4));
    // The stored JSON is compared as a whole, including field names and order, because later runs
    // have to read it.
    EXPECT_EQ(load(*storage, "auth_token_env"), R"({"token":"token-three","expiresAt":"2024-05-01T12:00:00Z"})");
    EXPECT_EQ(test::runTask(service.readToken("env")), v3);
    EXPECT_EQ(test::runTask(service.readToken("env", PosProtocol::v4)), v4);
    EXPECT_EQ(test::runTask(service.readToken("other")), std::nullopt);

    test::runTask(service.deleteToken("env"));
    EXPECT_EQ(test::runTask(service.readToken("env")), std::nullopt);
    EXPECT_EQ(test::runTask(service.readToken("env", PosProtocol::v4)), v4) << "only the v3 token is deleted";
}

TEST_F(SecureStorageServiceTest, FailuresCarryTheirPrefix)
{
    // These entries must be written before the switches below make every write fail. One is
    // cut-off JSON, the other is valid JSON with a number as its expiry.
    write(*storage, "auth_token_bad", "{\"token\": \"SECRET-TOKEN\"");
    write(*storage, "auth_token_partial", R"({"token": "SECRET-TOKEN", "expiresAt": 5})");
    store->failWrites = true;
    store->failRemoves = true;
    store->failReadsOf = {"device_serial_number"};
    // Each row holds a function instead of a task, so an operation starts only when its turn
    // comes. The rows that load something are coroutines which drop the value to fit Task<>; their
    // closures stay alive in this table while they run.
    const struct {
        const char* prefix;
        std::function<Task<>()> operation;
    } cases[] = {
        {ss::kFailedToSaveReader, [&] { return service.saveSelectedReader("r"); }},
        {ss::kFailedToClearReader, [&] { return service.clearSelectedReader(); }},
        {ss::kFailedToSaveSerial, [&] { return service.saveDeviceSerial("s"); }},
        {ss::kFailedToReadSerial, [&]() -> Task<> { co_await service.loadDeviceSerial(); }},
        {ss::kFailedToSaveToken, [&] { return service.saveToken(AuthToken{"SECRET-TOKEN", "x"}, "env"); }},
        {ss::kFailedToDeleteToken, [&] { return service.deleteToken("env"); }},
        {ss::kFailedToReadToken, [&]() -> Task<> { co_await service.readToken("bad"); }},
        {ss::kFailedToReadToken, [&]() -> Task<> { co_await service.readToken("partial"); }},
    };
    for (const auto& c : cases) {
        const std::string message = failureOf(c.operation());
        EXPECT_TRUE(message.starts_with(c.prefix)) << message;
        // Two rows fail while parsing a token and one while saving it; none may carry the token
        // text into the message.
        EXPECT_EQ(message.find("SECRET-TOKEN"), std::string::npos) << message;
    }
    // Each layer adds its prefix: the service, then the storage with the entry's name, and last
    // the cause given by the store.
    EXPECT_EQ(failureOf(service.saveDeviceSerial("s")),
              std::string(ss::kFailedToSaveSerial) + ss::kFailedToStore + "device_serial_number: store is read-only");
}

TEST_F(SecureStorageServiceTest, ReaderAndLanguageLoadsNeverFail)
{
    // With an entry present, the missing value below comes from the failed read and not from an
    // empty store.
    write(*storage, "selected_card_reader", "r");
    store->failReads = true;
    EXPECT_EQ(test::runTask(service.loadSelectedReader()), std::nullopt);
    EXPECT_EQ(test::runTask(service.loadLanguage()), std::nullopt);
}

// ---- AuthToken -----------------------------------------------------------------------------

TEST(AuthTokenTest, JsonFormRoundTripsAndRejectsOtherShapes)
{
    const AuthToken token{"SECRET-TOKEN", "2024-05-01T12:00:00Z"};
    EXPECT_EQ(json::write(token.toJson()), R"({"token":"SECRET-TOKEN","expiresAt":"2024-05-01T12:00:00Z"})");
    EXPECT_EQ(AuthToken::fromJson(token.toJson()), token);
    // The printable form keeps the expiry but leaves out the token, so it can be written to a log.
    EXPECT_EQ(token.toString().find("SECRET-TOKEN"), std::string::npos);
    EXPECT_NE(token.toString().find("2024-05-01T12:00:00Z"), std::string::npos);

    // A list, a missing expiry, a number as the expiry and a number as the token.
    const Json bad[] = {Json::array({"SECRET-TOKEN"}), Json{{"token", "SECRET-TOKEN"}},
                        Json{{"token", "SECRET-TOKEN"}, {"expiresAt", 1}}, Json{{"token", 1}, {"expiresAt", "x"}}};
    for (const auto& value : bad) {
        try {
            // Only FormatError is caught, so any other exception type fails the test.
            AuthToken::fromJson(value);
            ADD_FAILURE() << value.dump();
        } catch (const FormatError& e) {
            EXPECT_EQ(std::string(e.what()).find("SECRET-TOKEN"), std::string::npos);
        }
    }
}

TEST(AuthTokenTest, ExpiresFiveMinutesEarly)
{
    // An expiry of 12:00:00Z has its limit at 11:55:00Z. That instant still counts as valid, and
    // one microsecond later the token is expired. With an offset, 12:00+02:00 is 10:00Z, so the
    // limit is 09:55Z and 09:56Z is past it. An expiry that cannot be parsed counts as expired at
    // any time, here even in the year 2000.
    const struct {
        const char* expiresAt;
        const char* now;
        bool expired;
    } cases[] = {
        {"2024-05-01T12:00:00Z", "2024-05-01T11:54:59Z", false},
        {"2024-05-01T12:00:00Z", "2024-05-01T11:55:00Z", false},
        {"2024-05-01T12:00:00Z", "2024-05-01T11:55:00.000001Z", true},
        {"2024-05-01T12:00:00+02:00", "2024-05-01T09:56:00Z", true},
        // Without a zone the expiry is local time (Belgrade, UTC+2 in May).
        {"2024-05-01T14:00:00", "2024-05-01T11:54:00Z", false},
        {"2024-05-01T14:00:00", "2024-05-01T11:56:00Z", true},
        {"not a date", "2000-01-01T00:00:00Z", true},
        {"", "2000-01-01T00:00:00Z", true},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so every "now" in the table must be a valid
        // date.
        const FixedClock clock(*DateTime::parse(c.now));
        EXPECT_EQ((AuthToken{"t", c.expiresAt}.isExpired(clock)), c.expired) << c.expiresAt << " at " << c.now;
    }
}

} // namespace
