/*
 * Checks how MrcService obtains the device serial and turns it into an MRC for an environment
 * code, first through the free functions and then through the service. The fixture keeps one
 * FakeSecretStore and puts a fresh SecureStorage over it for each service, so whatever a second
 * service knows must have come from the store. A missing serial is generated and saved. When the
 * storage fails, the service falls back to a serial made from the clock, keeps it for its lifetime
 * and reports once.
 */
#include "services/storage/MrcService.h"

#include "base/Errors.h"
#include "services/errors/ErrorHandler.h"
#include "services/registry/ServiceRegistry.h"
#include "services/storage/SecureStorageService.h"
#include "support/FakeSecretStore.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <gtest/gtest.h>

#include <set>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

using test::FakeSecretStore;

const std::string kSerialKey = secure_storage::kDeviceSerialKey;

// The alphabet search starts after the prefix, so the prefix's own "-" is not judged by it. The
// exact size check rejects a suffix that is too short or too long.
bool isGeneratedSerial(const std::string& serial)
{
    const std::string prefix = std::string(mrc::defaultMrcPrefix) + "-";
    if (!serial.starts_with(prefix) || serial.size() != prefix.size() + mrc::kSerialSuffixLength)
        return false;
    return serial.find_first_not_of(mrc::kSerialAlphabet, prefix.size()) == std::string::npos;
}

class MrcServiceTest : public ::testing::Test {
protected:
    // Gives the fallback its fixed number: these microseconds shorten to 1714557600123 ms.
    // Declared before the store, whose initializer uses it.
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create(
        *DateTime::parse("2024-05-01T10:00:00.123456Z"));
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>(scheduler);
    std::vector<std::string> reports;

    std::shared_ptr<SecureStorage> storage()
    {
        return std::make_shared<SecureStorage>(store, scheduler, [](auto, auto, auto) {});
    }
    // A service over a fresh SecureStorage, as after a restart of the process.
    std::shared_ptr<MrcService> makeService()
    {
        // The closure keeps one SecureStorage for the service's whole life, while each lookup
        // wraps it in a new SecureStorageService.
        return makeService([s = storage()] { return std::make_shared<SecureStorageService>(s); });
    }
    std::shared_ptr<MrcService> makeService(MrcService::StorageLookup lookup)
    {
        // The reporter checks category and context on each report and collects the messages. It
        // captures the fixture, so a service must not outlive the test.
        return std::make_shared<MrcService>(scheduler, std::move(lookup),
                                            [this](auto message, auto category, auto context) {
            EXPECT_EQ(category, category::kInternal);
            EXPECT_EQ(context, mrc::kSerialContext);
            reports.emplace_back(message);
        });
    }
    // Goes through the real storage service, so the entry has the very form that a service under
    // test will read.
    void storeSerial(const std::string& serial)
    {
        test::runTask(SecureStorageService(storage()).saveDeviceSerial(serial));
    }
    std::optional<std::string> storedSerial()
    {
        return test::runTask(SecureStorageService(storage()).loadDeviceSerial());
    }
    // Follows the scheduler's present time, so it equals a service's fallback only while the clock
    // has not moved since that one was made.
    std::string fallback() const { return mrc::fallbackDeviceSerial(scheduler->clock()); }
};

TEST(MrcFunctionsTest, EnvironmentCodeFromCertificate)
{
    // The arc "1.3.6.1.4.1.49952." is cut out and the second number of the rest is the code:
    // "4.2.6" gives 2, "7.12" gives 12. In the last row both arcs must go to leave "9.6" and give
    // 6; after one cut the second number would be 3.
    const struct {
        const char* oid;
        const char* code;
    } cases[] = {
        {"1.3.6.1.4.1.49952.4.2.6", "2"},
        {"1.3.6.1.4.1.49952.4.11.5", "11"},
        {"1.3.6.1.4.1.49952.7.12", "12"},
        // Every occurrence of the arc goes.
        {"1.3.6.1.4.1.49952.1.3.6.1.4.1.49952.9.6", "6"},
    };
    for (const auto& c : cases) {
        CertificateInfo certificate;
        // The second extension would give 7, which no row expects, so the first one listed must
        // decide.
        certificate.extensions = {{c.oid, "value"}, {"1.3.6.1.4.1.49952.4.7.5", "other"}};
        EXPECT_EQ(mrc::environmentCodeFromCertificate(certificate), c.code) << c.oid;
    }

    CertificateInfo none;
    EXPECT_THROW(mrc::environmentCodeFromCertificate(none), FormatError);
    CertificateInfo short_;
    // Only "4" is left after the arc, so there is no second number to take and the function
    // throws.
    short_.extensions = {{"1.3.6.1.4.1.49952.4", "v"}};
    EXPECT_THROW(mrc::environmentCodeFromCertificate(short_), FormatError);
}

TEST(MrcFunctionsTest, PrefixByEnvironmentCode)
{
    // Codes are compared as whole texts: "20" and "02" do not count as "2", and an empty code gets
    // the default prefix like an absent one.
    const struct {
        std::optional<std::string> code;
        const char* prefix;
    } cases[] = {
        {std::nullopt, mrc::defaultMrcPrefix},
        {"2", mrc::environmentCode2MrcPrefix},
        {"6", mrc::sharedEnvironmentMrcPrefix},
        {"7", mrc::sharedEnvironmentMrcPrefix},
        {"11", mrc::sharedEnvironmentMrcPrefix},
        {"12", mrc::sharedEnvironmentMrcPrefix},
        {"1", mrc::defaultMrcPrefix},
        {"20", mrc::defaultMrcPrefix},
        {"02", mrc::defaultMrcPrefix},
        {"", mrc::defaultMrcPrefix},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mrc::mrcPrefixForEnvironment(c.code), c.prefix) << c.code.value_or("(none)");

    // Four distinct prefixes of the form two digits, "-", four digits.
    const std::set<std::string> prefixes{mrc::defaultMrcPrefix, mrc::environmentCode2MrcPrefix,
                                         mrc::sharedEnvironmentMrcPrefix, mrc::invoiceResultMrc};
    EXPECT_EQ(prefixes.size(), 4u);
    for (const auto& prefix : prefixes)
        EXPECT_TRUE(prefix.size() == 7 && prefix[2] == '-'
                    && prefix.find_first_not_of("0123456789-") == std::string::npos)
            << prefix;
}

TEST(MrcFunctionsTest, SerialParts)
{
    // Two dashes are enough for three parts, even empty ones as in "--", and more dashes do no
    // harm. Such a serial already is the MRC and the prefix is ignored; otherwise the prefix and
    // "-" go in front, so "A-B" becomes "99-9999-A-B".
    const struct {
        const char* serial;
        bool threeParts;
        const char* mrcWithPrefix99;
    } cases[] = {
        {"ABC123", false, "99-9999-ABC123"},
        {"A-B", false, "99-9999-A-B"},
        {"01-0001-XYZ", true, "01-0001-XYZ"},
        {"a-b-c-d", true, "a-b-c-d"},
        {"--", true, "--"},
        {"", false, "99-9999-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mrc::hasThreeMrcParts(c.serial), c.threeParts) << c.serial;
        EXPECT_EQ(mrc::mrcFromSerial(c.serial, "99-9999"), c.mrcWithPrefix99) << c.serial;
    }
}

TEST(MrcFunctionsTest, RandomSuffixUsesTheWholeAlphabet)
{
    std::set<char> seen;
    std::set<std::string> suffixes;
    for (int i = 0; i < 200; ++i) {
        const std::string suffix = mrc::randomDeviceSuffix();
        ASSERT_EQ(suffix.size(), mrc::kSerialSuffixLength);
        ASSERT_EQ(suffix.find_first_not_of(mrc::kSerialAlphabet), std::string::npos) << suffix;
        seen.insert(suffix.begin(), suffix.end());
        suffixes.insert(suffix);
    }
    // Characters outside the alphabet have already stopped the test, so these 36 all belong to it.
    // The next check wants no suffix repeated in 200 draws.
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(suffixes.size(), 200u);
}

TEST(MrcFunctionsTest, FallbackSerialIsTheClocksMilliseconds)
{
    EXPECT_EQ(mrc::fallbackDeviceSerial(FixedClock(*DateTime::parse("2024-05-01T10:00:00.123999Z"))),
              std::string(mrc::defaultMrcPrefix) + "-1714557600123");
    // One microsecond before the epoch rounds down to -1 ms, not to 0. The first dash is the
    // separator, the second the minus sign.
    EXPECT_EQ(mrc::fallbackDeviceSerial(FixedClock(DateTime::utcFromMicros(-1))),
              std::string(mrc::defaultMrcPrefix) + "--1");
}

TEST_F(MrcServiceTest, StoredSerialGivesTheMrcOfEachEnvironment)
{
    // A stored serial with three parts is returned unchanged whatever the code. A plain one such
    // as "ABC123" gets the prefix of the code asked for.
    const struct {
        const char* stored;
        std::optional<std::string> code;
        std::string mrc;
    } cases[] = {
        {"01-0001-ABCDEFGHIJKLM", std::nullopt, "01-0001-ABCDEFGHIJKLM"},
        {"01-0001-ABCDEFGHIJKLM", "2", "01-0001-ABCDEFGHIJKLM"},
        {"01-0001-ABCDEFGHIJKLM", "11", "01-0001-ABCDEFGHIJKLM"},
        {"a-b-c-d", "9", "a-b-c-d"},
        {"ABC123", "2", std::string(mrc::environmentCode2MrcPrefix) + "-ABC123"},
        {"ABC123", "9", std::string(mrc::defaultMrcPrefix) + "-ABC123"},
        {"ABC123", "12", std::string(mrc::sharedEnvironmentMrcPrefix) + "-ABC123"},
        {"ABC123", std::nullopt, std::string(mrc::defaultMrcPrefix) + "-ABC123"},
    };
    for (const auto& c : cases) {
        storeSerial(c.stored);
        // A new service for each row, because a service keeps the first serial it has loaded.
        EXPECT_EQ(test::runTask(makeService()->getMrc(c.code)), c.mrc) << c.stored;
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(MrcServiceTest, MissingOrEmptySerialIsGeneratedOnceAndKept)
{
    for (const bool storedEmpty : {false, true}) {
        SCOPED_TRACE(storedEmpty ? "empty text stored" : "nothing stored");
        store->entries.clear();
        if (storedEmpty)
            storeSerial("");
        auto service = makeService();
        const std::string serial = test::runTask(service->deviceSerial());
        EXPECT_TRUE(isGeneratedSerial(serial)) << serial;
        EXPECT_EQ(storedSerial(), serial);
        // A generated serial starts with the default prefix and so has three parts. Code "2"
        // therefore does not put its own prefix in front.
        EXPECT_EQ(test::runTask(service->getMrc("2")), serial);
        EXPECT_EQ(test::runTask(makeService()->deviceSerial()), serial) << "the next run reads it back";
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(MrcServiceTest, StoreThatCannotWriteGivesAStableFallbackAndReportsIt)
{
    store->failWrites = true;
    auto service = makeService();
    const std::string first = test::runTask(service->deviceSerial());
    EXPECT_EQ(first, std::string(mrc::defaultMrcPrefix) + "-1714557600123");
    // A fallback computed anew would now end in 605123, so an equal answer shows that the first
    // one was kept.
    scheduler->advance(5s);
    store->failWrites = false;
    EXPECT_EQ(test::runTask(service->deviceSerial()), first) << "the store is not retried";
    EXPECT_EQ(test::runTask(service->getMrc("2")), first);
    ASSERT_EQ(reports.size(), 1u);
    // Only the start is compared, which leaves room for details after the fixed text.
    EXPECT_TRUE(reports[0].starts_with(mrc::kSerialInMemoryOnly)) << reports[0];
    EXPECT_FALSE(store->entries.contains(kSerialKey));
}

// A store that fails to read must not lead to a new serial replacing the stored one.
TEST_F(MrcServiceTest, FailedReadKeepsTheStoredSerial)
{
    // Loading the serial needs both entries, so a failure of either must end in the fallback
    // without a write.
    const char* failingKeys[] = {secure_storage::kEncryptionKeyKey, secure_storage::kDeviceSerialKey};
    for (const char* failing : failingKeys) {
        SCOPED_TRACE(failing);
        reports.clear();
        store->entries.clear();
        storeSerial("01-0001-KEEPTHISSERIAL");
        // The raw entry is compared later, so even storing the same serial in another form would
        // show.
        const std::string stored = store->entries.at(kSerialKey);

        store->failReadsOf = {failing};
        EXPECT_EQ(test::runTask(makeService()->deviceSerial()), fallback());
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(store->entries.at(kSerialKey), stored);

        store->failReadsOf.clear();
        // Asks a new service, since the one that fell back would go on giving its fallback.
        EXPECT_EQ(test::runTask(makeService()->deviceSerial()), "01-0001-KEEPTHISSERIAL");
    }
}

TEST_F(MrcServiceTest, OverlappingFirstCallsStoreOneSerial)
{
    store->latency = 10ms;
    auto service = makeService();
    std::vector<std::string> serials;
    // Captures nothing and takes its inputs as parameters: these live in the coroutine frame and
    // stay valid across the suspensions.
    auto collect = [](std::shared_ptr<MrcService> s, std::vector<std::string>* out) -> Task<> {
        out->push_back(co_await s->deviceSerial());
    };
    auto a = collect(service, &serials);
    auto b = collect(service, &serials);
    auto c = collect(service, &serials);
    // Moves the clock in steps of one latency, at most 500 ms in all, so a call that never
    // finishes fails the check below and does not hang the test.
    for (int i = 0; i < 50 && serials.size() < 3; ++i)
        scheduler->advance(10ms);
    ASSERT_EQ(serials.size(), 3u);
    EXPECT_TRUE(isGeneratedSerial(serials[0])) << serials[0];
    EXPECT_EQ(serials[1], serials[0]);
    EXPECT_EQ(serials[2], serials[0]);
    EXPECT_EQ(store->writes[kSerialKey], 1);
    // storedSerial() runs without anyone advancing the clock, so a latency would leave it waiting.
    store->latency = 0ms;
    EXPECT_EQ(storedSerial(), serials[0]);
}

TEST_F(MrcServiceTest, NoStorageServiceGivesTheFallback)
{
    // A lookup that throws and one that returns null end alike: the fallback and one report. The
    // fallback has three parts, so getMrc("2") returns it as it is.
    const struct {
        const char* name;
        MrcService::StorageLookup lookup;
    } cases[] = {
        {"not registered",
         []() -> std::shared_ptr<SecureStorageService> {
             throw ServiceNotRegistered("Service not registered: SecureStorageService");
         }},
        {"no service", [] { return std::shared_ptr<SecureStorageService>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        EXPECT_EQ(test::runTask(makeService(c.lookup)->getMrc("2")), fallback());
        EXPECT_EQ(reports.size(), 1u);
    }
}

TEST_F(MrcServiceTest, CachedSerialNeedsNoStore)
{
    storeSerial("01-0001-CACHED");
    int lookups = 0;
    auto service = makeService([&, s = storage()] {
        ++lookups;
        return std::make_shared<SecureStorageService>(s);
    });
    EXPECT_EQ(test::runTask(service->deviceSerial()), "01-0001-CACHED");
    // With both reads failing, another trip to the store would end in the fallback. The lookup
    // count shows that the storage service is not even asked for again.
    store->failReadsOf = {kSerialKey, secure_storage::kEncryptionKeyKey};
    EXPECT_EQ(test::runTask(service->deviceSerial()), "01-0001-CACHED");
    EXPECT_EQ(lookups, 1);
}

} // namespace
