/*
 * Checks how the reader service fetches a token through a plug-in: the arguments it sends, how it
 * words and logs failures, and how it shares the card with other operations. A fake plug-in
 * answers through a callback set by each test and can be held at a gate to keep a fetch in flight.
 * Time comes from a scheduler that tests advance by hand, so timeouts need no real waiting.
 * Failures are read back from a real error log in a temporary directory, which the service reaches
 * through the global service registry.
 */
#include "CardTestFixture.h"
#include "FakePlugin.h"

#include "card/CardReaderService.h"
#include "card/ChannelValue.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/registry/ServiceRegistry.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <cstdlib>

namespace orvane::test {
namespace {

using ::testing::HasSubstr;

const std::string kReader = "ACS ACR39U 00 00";
const std::string kUrl = "https://api.sandbox.taxcore.test/api/v3/sdc/token";

// CardReaderService.fetchToken over the fake PC/SC and a plug-in linked in.
class TokenFetchTest : public CardFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(docs.isValid());
        ::unsetenv("VELTRA_TIMEOUT_MS");
        errorLog = std::make_shared<ErrorLogService>(docs.path(), std::make_shared<OfflineConnectivity>(), scheduler,
                                                     [] { return std::optional<std::string>(); });
        auto log = errorLog;
        // The registry is global, so the log is registered before any fetch and removed again in
        // TearDown. The lambda holds its own shared_ptr instead of the fixture's this pointer.
        ServiceRegistry::instance().registerLazy<ErrorLogService>([log] { return log; });
        pcsc->addReader(kReader);
        // Every command is answered with the status 90 00, success without data, so an exchange
        // can fail only for reasons outside the card.
        pcsc->insertCard(kReader, [](const Bytes&) { return Bytes{0x90, 0x00}; });
        service->setPluginChannel(plugin);
    }
    void TearDown() override
    {
        // The order matters: opening the gate releases a plug-in call that a test left blocked,
        // and draining lets its work finish while the log still exists. Only then are the log
        // disposed and the registry cleared.
        fake->open();
        drain();
        Pending<bool> disposed(done(errorLog->dispose()));
        EXPECT_TRUE(disposed.wait());
        ServiceRegistry::instance().reset();
        CardFixture::TearDown();
    }
    void selectReader() { ASSERT_TRUE(Pending<bool>(done(service->selectReader(kReader))).wait()); }
    Pending<std::string> fetch() { return Pending<std::string>(service->fetchToken("1234", kUrl)); }
    // The failure text of a fetch that must fail.
    std::string failureOf(Pending<std::string>& fetching)
    {
        // Waiting first means the fetch has ended when this returns, so a caller may replace the
        // fake's answer right afterwards.
        EXPECT_TRUE(fetching.wait());
        try {
            fetching.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "the fetch succeeded";
        return {};
    }
    // Entries are polled for because they may reach the log after the fetch itself has failed. On
    // a timeout it returns what was found, so callers check the size themselves. With an expected
    // count of 0 the first read is enough, whatever it finds.
    std::vector<ErrorLogEntry> logged(std::size_t expected)
    {
        // The range is one fixed day, so an entry counts only if the clock behind the log stands
        // within it.
        DateRange today{*DateTime::parse("2024-05-01T00:00:00"), *DateTime::parse("2024-05-01T23:59:59")};
        std::vector<ErrorLogEntry> found;
        waitUntil([&] {
            Pending<std::vector<ErrorLogEntry>> read(errorLog->getEntries(today));
            found = read.wait() ? read.get() : std::vector<ErrorLogEntry>();
            return found.size() >= expected;
        });
        return found;
    }

    QTemporaryDir docs;
    std::shared_ptr<ErrorLogService> errorLog;
    // Declared before plugin and service because the channel is built over this fake.
    std::shared_ptr<FakePlugin> fake = std::make_shared<FakePlugin>();
    std::shared_ptr<PluginChannel> plugin = channelOver(fake);
    std::shared_ptr<CardReaderService> service = std::make_shared<CardReaderService>(pcsc, scheduler, storageProvider(),
                                                                                     monotonic());
};

TEST_F(TokenFetchTest, SendsExactlyUrlPinAndTheSelectedReaderAndReturnsTheBody)
{
    std::vector<veltra::Value> received;
    fake->answer = [&](const std::string& method, const veltra::Value& arguments, VeltraReply* reply) {
        EXPECT_EQ(method, "fetchToken");
        received.push_back(arguments);
        replySuccess(reply, veltra::Value(R"({"token":"t"})"));
    };
    auto first = fetch(); // no reader selected yet: the plug-in takes its first reader
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.get(), R"({"token":"t"})");
    selectReader();
    auto second = fetch();
    ASSERT_TRUE(second.wait());

    ASSERT_EQ(received.size(), 2u);
    // Without a selection the reader name is sent as an empty string, not left out. Comparing
    // whole objects also catches any extra argument.
    const Json expected{{"url", kUrl}, {"pin", "1234"}, {"readerName", ""}};
    EXPECT_EQ(fromChannelValue(received[0]), expected);
    Json selected = expected;
    selected["readerName"] = kReader;
    EXPECT_EQ(fromChannelValue(received[1]), selected);
    EXPECT_TRUE(logged(0).empty());
}

TEST_F(TokenFetchTest, WithOnlyOneReaderAllowedAFetchWithoutSelectionNamesThatReader)
{
    // A second reader beside the one from SetUp, so that picking the first reader and picking the
    // allowed one give different names.
    const std::string allowed = "Virtual PCD 00 01";
    pcsc->addReader(allowed);
    service->setOnlyReader(allowed);
    std::vector<veltra::Value> received;
    fake->answer = [&](const std::string&, const veltra::Value& arguments, VeltraReply* reply) {
        received.push_back(arguments);
        replySuccess(reply, veltra::Value(R"({"token":"t"})"));
    };
    // Nothing selected yet: the plug-in is never left to take its first reader (here kReader).
    auto fetching = fetch();
    ASSERT_TRUE(fetching.wait());
    fetching.get();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(fromChannelValue(received[0])["readerName"], allowed);
}

// One plug-in reply with the failure text the caller must see and the category and code the log
// must hold.
struct FailureCase {
    const char* name;
    std::function<void(VeltraReply*)> reply;
    const char* failure;
    const char* category;
    // The plug-in's own error code if it sent one, otherwise the type name of the exception raised
    // for the reply.
    const char* code;
};

TEST_F(TokenFetchTest, EachFailureIsPassedOnAndFiledUnderItsCategory)
{
    // The category doesn't follow from the error code alone: SMART_CARD_ERROR is filed under
    // APDU_ERROR for missing readers or a failed session, but under TAXCORE_ERROR for a TLS
    // timeout. Type names come from typeid because their spelling differs between compilers.
    const std::vector<FailureCase> cases = {
        {"no reader", [](VeltraReply* r) { replyError(r, "SMART_CARD_ERROR", "No smart card readers found"); },
         "Failed to fetch token: No smart card readers found", "APDU_ERROR", "SMART_CARD_ERROR"},
        {"argument", [](VeltraReply* r) { replyError(r, "INVALID_ARGUMENTS", "URL is required"); },
         "Failed to fetch token: URL is required", "TAXCORE_ERROR", "INVALID_ARGUMENTS"},
        {"session, any case",
         [](VeltraReply* r) { replyError(r, "SMART_CARD_ERROR", "Failed to open SESSION: SCardConnect failed"); },
         "Failed to fetch token: Failed to open SESSION: SCardConnect failed", "APDU_ERROR", "SMART_CARD_ERROR"},
        {"network", [](VeltraReply* r) { replyError(r, "SMART_CARD_ERROR", "TLS handshake timed out after 1500 ms"); },
         "Failed to fetch token: TLS handshake timed out after 1500 ms", "TAXCORE_ERROR", "SMART_CARD_ERROR"},
        {"null", [](VeltraReply* r) { replySuccess(r, veltra::Value()); }, "Native plugin returned null",
         "TAXCORE_ERROR", typeid(std::runtime_error).name()},
        {"not text", [](VeltraReply* r) { replySuccess(r, veltra::Value(std::int32_t(7))); },
         "Native plugin returned a value that is not text", "TAXCORE_ERROR", typeid(std::runtime_error).name()},
        {"not implemented", [](VeltraReply* r) { r->notImplemented(r); }, "Native plugin does not implement fetchToken",
         "TAXCORE_ERROR", typeid(std::runtime_error).name()},
    };
    for (const FailureCase& c : cases) {
        fake->answer = [&c](const std::string&, const veltra::Value&, VeltraReply* reply) { c.reply(reply); };
        auto fetching = fetch();
        // The fetch is over before the next pass sets a new answer, so replies can't mix and the
        // log entries should follow the order of the cases.
        EXPECT_EQ(failureOf(fetching), c.failure) << c.name;
    }
    const auto entries = logged(cases.size());
    ASSERT_EQ(entries.size(), cases.size());
    // Entries are matched to cases by position. The size check above must be fatal, or this loop
    // could read past the end of entries.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(entries[i].message, std::string("Token fetch failed: ") + cases[i].failure) << cases[i].name;
        EXPECT_EQ(entries[i].category, cases[i].category) << cases[i].name;
        EXPECT_EQ(entries[i].errorCode, cases[i].code) << cases[i].name;
    }
}

TEST_F(TokenFetchTest, WithoutAPluginTheChannelsFailureIsPassedOn)
{
    service->setPluginChannel(PluginChannel::load({"/nonexistent/libveltra.so"}));
    auto fetching = fetch();
    // Only the start is compared, since the text after the path gives the reason for the load
    // failure, which depends on the system.
    EXPECT_THAT(failureOf(fetching),
                ::testing::StartsWith("TaxCore cannot be reached: the plug-in libveltra.so is "
                                      "not loaded (/nonexistent/libveltra.so: "));
    const auto entries = logged(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "TAXCORE_ERROR");
    EXPECT_EQ(entries[0].errorCode, "PluginUnavailableError");
}

// The plug-in's card commands never fall between those of another card operation: the
// fetch holds the command lock, and presence ticks wait while it runs.
TEST_F(TokenFetchTest, TheFetchHoldsTheCardLockAndPresenceTicksWait)
{
    selectReader();
    fake->answer = [this](const std::string&, const veltra::Value&, VeltraReply* reply) {
        fake->waitAtGate();
        replySuccess(reply, veltra::Value("body"));
    };
    auto fetching = fetch();
    // The lock is checked only once the plug-in has been entered; before that the fetch might not
    // have taken it yet.
    ASSERT_TRUE(waitUntil([&] { return fake->enteredCalls() == 1; }));
    EXPECT_TRUE(service->commandLock().isHeld());
    EXPECT_TRUE(service->backend()->isBusy());

    // Forgets the calls made while selecting the reader, so an empty list below means that nothing
    // touched the card during the fetch.
    pcsc->clearCalls();
    Pending<ApduResponse> exchange(service->transmit({0x00, 0xA4, 0x04, 0x00}));
    // The poll must complete while the card is busy, but without making a PC/SC call. The exchange
    // started above stays pending instead.
    ASSERT_TRUE(Pending<bool>(done(service->backend()->pollReaders())).wait());
    settle();
    EXPECT_FALSE(exchange.done());
    EXPECT_TRUE(pcsc->calls().empty()) << "no card call while the plug-in works with the card";

    fake->open();
    // The exchange can finish only after the fetch has given up the lock, so its end also shows
    // that the fetch released it.
    ASSERT_TRUE(exchange.wait());
    EXPECT_EQ(fetching.get(), "body");
    // Exactly one transmit: the waiting exchange was carried out once, neither dropped nor
    // repeated.
    EXPECT_EQ(pcsc->count(FakePcsc::Op::transmit), 1);
    EXPECT_FALSE(service->backend()->isBusy());
}

TEST_F(TokenFetchTest, APluginThatOutlivesTheBoundGivesATimeOutAndFreesTheCard)
{
    ::setenv("VELTRA_TIMEOUT_MS", "2000", 1);
    selectReader();
    fake->answer = [this](const std::string&, const veltra::Value&, VeltraReply* reply) {
        fake->waitAtGate();
        replySuccess(reply, veltra::Value("late"));
    };
    auto fetching = fetch();
    ASSERT_TRUE(waitUntil([&] { return fake->enteredCalls() == 1; }));
    // With the variable at 2000 the service gives up after 7000 ms, so it waits longer than the
    // configured value. At 6999 ms the fetch must still be pending, and one more millisecond ends
    // it.
    scheduler->advance(6999ms);
    settle();
    EXPECT_FALSE(fetching.done());
    scheduler->advance(1ms);
    EXPECT_EQ(failureOf(fetching), "The plug-in did not answer within 7000 ms (fetchToken)");
    // The plug-in is still blocked at the gate here, so this exchange succeeds only because the
    // timeout itself released the card. The late reply comes when TearDown opens the gate, long
    // after the fetch has failed.
    Pending<ApduResponse> exchange(service->transmit({0x00, 0xA4, 0x04, 0x00}));
    ASSERT_TRUE(exchange.wait());
    EXPECT_TRUE(exchange.get().isSuccess());

    const auto entries = logged(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "TAXCORE_ERROR");
    EXPECT_EQ(entries[0].errorCode, "PluginTimeoutError");
    ::unsetenv("VELTRA_TIMEOUT_MS");
}

} // namespace
} // namespace orvane::test
