/*
 * These tests run InvoiceService against FiscalRoad, a fixture that supplies the card, its
 * channel, the clock source, the scheduler and the folders. A typical test configures the road and
 * enters the PIN, alters one condition, fiscalizes a sample sale, then checks the returned result,
 * the stored files and sometimes the card or error log. Set-up order matters: the service takes
 * its collaborators at construction, and a clock offset is set before the time service starts. The
 * later tests call readyToSign and signPosInvoice separately, so that rates or card can change
 * between validation and signing.
 */
#include "fiscal_service/InvoiceService.h"

#include "async/Files.h"
#include "base/Errors.h"
#include "services/errors/ErrorLogService.h"
#include "services/state/AppStateManager.h"
#include "support/AuditPackageReader.h"
#include "support/FiscalRoad.h"
#include "support/Gate.h"
#include "support/SampleSale.h"
#include "support/TestText.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>

namespace orvane {
namespace {

using test::FiscalRoad;
using test::runTask;

// The path must name an existing file with valid JSON: the parse result is dereferenced unchecked,
// so callers use it just where the file has to be there.
Json parsed(const QString& path)
{
    return *json::tryParse(readFileWhole(path).toStdString());
}

// The body goes through the same parse step for either protocol, and the journal language is set
// afterwards, so it overrides whatever parsing gave. The defaults yield Serbian Cyrillic texts
// such as the "ПП" extension; v4 with "en-US" yields "NS" instead.
InvoiceRequest saleRequest(PosProtocol protocol = PosProtocol::v3, const char* language = "sr-Cyrl-RS")
{
    InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(100.07, "Ђ", test::SaleScript::cyrillic),
                                                   protocol);
    request.journalLanguage = language;
    return request;
}

// A submission to a TaxCore that never answers.
Task<> neverAnswered(int& started)
{
    // Counting comes before the suspension, so the caller can tell that the submission began.
    // Nothing keeps the coroutine's handle to resume it, so whoever awaited its end would wait
    // forever.
    ++started;
    std::suspend_always never;
    co_await never;
}

// GoogleTest builds a new fixture object for each test, so card counters, stored files and clock
// offsets do not carry over from one test to the next.
class InvoiceServiceTest : public ::testing::Test {
protected:
    FiscalRoad road;

    // Runs the coroutine to its end before returning, so the references to the request and to a
    // temporary id stay valid throughout. An exception from the service reaches the test as if the
    // call were an ordinary one.
    InvoiceResult fiscalize(const InvoiceRequest& request, const std::string& requestId = "req1")
    {
        return runTask(road.invoices->fiscalize(request, requestId));
    }
    // What TaxCore reads from the outbox package of the invoice.
    Json openedPackage(const std::string& invoiceNumber)
    {
        // The outbox file is named after the invoice number, not the request id; the response
        // folder uses the request id.
        const Json package = parsed(road.folder(DataType::outbox) + QLatin1Char('/')
                                    + QString::fromStdString(invoiceNumber) + QStringLiteral(".json"));
        // The content is opened with TaxCore's key from the test key set, so a test compares what
        // the receiver would read and not merely that some encrypted text was written.
        return *json::tryParse(
            test::openAuditPackage(test::cardKeys().taxCoreKey, package["key"], package["iv"], package["payload"]));
    }
};

TEST_F(InvoiceServiceTest, SignedInvoiceCarriesCountersNumberSellerAndIsStoredWithItsPackage)
{
    road.configureAndEnterPin();
    // Signing moves both counters on by one: the total goes from 11 to 12 and the type counter
    // from 4 to 5. That gives "5/12ПП" as the invoice counter and "-12" at the end of the invoice
    // number.
    road.card->setTotalCounter(11);
    road.card->setTransactionTypeCounter(0, 0, 4);
    const InvoiceRequest request = saleRequest();
    const InvoiceResult result = fiscalize(request);

    const std::string uid = test::cardKeys().identity.uid;
    EXPECT_EQ(result.invoiceCounter, "5/12ПП");
    EXPECT_EQ(result.invoiceCounterExtension, "ПП");
    EXPECT_EQ(result.invoiceNumber, uid + "-" + uid + "-12");
    EXPECT_EQ(result.requestedBy, uid);
    EXPECT_EQ(result.mrc, "04-0001-DEVICE42");
    EXPECT_EQ(result.businessName, "Shop 1");
    EXPECT_EQ(result.locationName, "Test Shop d.o.o.");
    EXPECT_EQ(result.address, "Main Street 1");
    EXPECT_EQ(result.district, "Serbia");
    EXPECT_EQ(result.tin, "123456789");
    EXPECT_EQ(result.messages, "Success");
    EXPECT_DOUBLE_EQ(result.totalAmount, 100.07);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix; the rest of the URL differs with each invoice.
    EXPECT_EQ(result.verificationUrl.rfind(test::kRoadVerificationUrl, 0), 0u);
    ASSERT_TRUE(result.verificationQRCode.has_value());
    EXPECT_NE(result.journal.find("ПФР број рачуна:"), std::string::npos);
    ASSERT_EQ(result.taxItems.size(), 1u);
    EXPECT_EQ(result.taxItems[0].label, "Ђ");

    // The POS record as returned, under the request id; the package opens to the audit record.
    const Json stored = parsed(road.folder(DataType::response) + QStringLiteral("/req1.json"));
    EXPECT_EQ(json::write(stored), json::write(SignedInvoiceRecord{request, result}.toJson()));
    Json expectedAudit = SignedInvoiceRecord{request, result}.toJson();
    // The audit record equals the POS record except for the QR picture, which the package leaves
    // out, so the expected value drops it before the comparison.
    expectedAudit["result"].erase("verificationQRCode");
    EXPECT_EQ(json::write(openedPackage(result.invoiceNumber)), json::write(expectedAudit));
    // A v3 request leaves no protocol marker in the package; the v4 test below expects "v4" in the
    // same field.
    EXPECT_FALSE(parsed(road.folder(DataType::outbox) + QLatin1Char('/') + QString::fromStdString(result.invoiceNumber)
                        + QStringLiteral(".json"))
                     .contains("protocolVersion"));

    // The scheduler's time is moved by hand, so work due within these 100 ms runs before the state
    // is read.
    road.scheduler->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(road.state->currentState().amount, "100.07 / 1000000.0");
    EXPECT_TRUE(road.state->currentState().isAuditRequired);
}

TEST_F(InvoiceServiceTest, OmittedPictureAndTextLeaveTheAuditPackageItsFullJournal)
{
    road.configureAndEnterPin();
    InvoiceRequest request = saleRequest(PosProtocol::v4, "en-US");
    // Setting both options to "1" drops the picture and the journal text from the POS answer. They
    // act on that answer alone: the journal is still produced and goes whole into the audit
    // package.
    request.options = InvoiceOptions{"1", "1"};
    const InvoiceResult result = fiscalize(request);

    EXPECT_FALSE(result.verificationQRCode.has_value());
    // An omitted journal is an empty string, whereas an omitted picture is an optional without a
    // value.
    EXPECT_EQ(result.journal, "");
    EXPECT_EQ(result.invoiceCounterExtension, "NS");
    const Json audit = openedPackage(result.invoiceNumber);
    EXPECT_NE(audit["result"]["journal"].get<std::string>().find("END OF FISCAL INVOICE"), std::string::npos);
    EXPECT_FALSE(audit["result"].contains("verificationQRCode"));
    const Json package = parsed(road.folder(DataType::outbox) + QLatin1Char('/')
                                + QString::fromStdString(result.invoiceNumber) + QStringLiteral(".json"));
    EXPECT_EQ(package["protocolVersion"], "v4");
}

TEST_F(InvoiceServiceTest, TheStoredPackageIsHandedOverAndThePosIsAnsweredWithoutWaitingForTaxCore)
{
    road.configureAndEnterPin();
    std::vector<StoredAuditPackage> handed;
    int submissionsUnderWay = 0;
    auto collaborators = road.invoiceCollaborators();
    // The hook receives the package and starts a detached submission that stays suspended. If
    // fiscalize waited for the submission, it could not finish.
    collaborators.auditPackageStored = [&](StoredAuditPackage stored) {
        handed.push_back(std::move(stored));
        spawn(neverAnswered(submissionsUnderWay), "TEST", "submission");
    };
    // The hook reaches the service through its constructor, so a new service is built for each
    // changed set of collaborators, here and again below.
    road.invoices = std::make_shared<InvoiceService>(collaborators);

    // The five-second limit turns an unwanted wait for TaxCore into a test failure rather than an
    // endless run.
    const InvoiceResult result = runTask(road.invoices->fiscalize(saleRequest(), "req7"), std::chrono::seconds(5));
    EXPECT_EQ(submissionsUnderWay, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].requestId, "req7");
    EXPECT_EQ(handed[0].uidDirectory, road.uidFolder());
    EXPECT_EQ(handed[0].package.invoiceNumber, result.invoiceNumber);
    // The package handed over and the file in the outbox must hold the same content, since either
    // may be the one that gets submitted.
    EXPECT_EQ(handed[0].package.toJson(),
              parsed(road.folder(DataType::outbox) + QLatin1Char('/') + QString::fromStdString(result.invoiceNumber)
                     + QStringLiteral(".json")));

    // A hand-over that fails leaves the invoice signed and its package in the outbox.
    collaborators.auditPackageStored = [](StoredAuditPackage) { throw std::runtime_error("submitter gone"); };
    road.invoices = std::make_shared<InvoiceService>(collaborators);
    const InvoiceResult second = fiscalize(saleRequest(), "req8");
    EXPECT_TRUE(QFile::exists(road.folder(DataType::outbox) + QLatin1Char('/')
                              + QString::fromStdString(second.invoiceNumber) + QStringLiteral(".json")));
}

TEST_F(InvoiceServiceTest, UntrustedClockRefusesBeforeTheCardIsAsked)
{
    road.configureAndEnterPin();
    // The offset is 3600.5 seconds, twice the 30 minutes (1800 seconds) allowed. It is set before
    // ensureStarted so that the time service measures it on starting.
    road.ntp->offsetMicros = 3'600'500'000LL; // half a second above, so the whole seconds stay 3600
    runTask(road.time->ensureStarted());
    // Commands recorded during set-up are dropped here, so the empty list checked below speaks for
    // the fiscalize call alone.
    road.channel->clearRecords();
    try {
        fiscalize(saleRequest());
        FAIL() << "signed with an untrusted clock";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Time synchronization error: Device time is off by 3600 seconds. Maximum allowed offset is 30 minutes");
    }
    EXPECT_TRUE(road.channel->commands().empty());
    EXPECT_TRUE(QDir(road.folder(DataType::outbox)).isEmpty());
}

// A failed invoice leaves its entries in the error log: the request as it came and its id.
TEST_F(InvoiceServiceTest, FailedInvoiceIsLoggedWithItsRequestAndRequestId)
{
    QTemporaryDir docs;
    auto log = std::make_shared<ErrorLogService>(docs.path(), nullptr, road.scheduler,
                                                 [] { return std::optional<std::string>(); });
    runTask(log->initialize());
    InvoiceService::Collaborators c = road.invoiceCollaborators();
    c.errorLog = [log]() -> Task<std::shared_ptr<ErrorLogService>> { co_return log; };
    road.invoices = std::make_shared<InvoiceService>(c);
    const auto entries = [&] {
        // The range spans a century, so entries stamped with the present time fall inside it
        // whatever day the test runs.
        const DateRange all{*DateTime::parse("2000-01-01T00:00:00"), *DateTime::parse("2100-01-01T00:00:00")};
        return runTask(log->getEntries(all));
    };
    const InvoiceRequest request = saleRequest();
    // The expected payload is taken from the request before any call, and both failures below must
    // log exactly this text.
    const std::string payload = json::write(request.toJson());

    // No card: one entry, the failure's text after the fixed words.
    EXPECT_THROW(fiscalize(request, "NOCARD01"), SdcException);
    auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, "FISCALIZATION_ERROR");
    EXPECT_EQ(logged[0].message.rfind("Invoice fiscalization failed: ", 0), 0u) << logged[0].message;
    EXPECT_NE(logged[0].message.find("1300"), std::string::npos) << logged[0].message;
    EXPECT_EQ(logged[0].errorCode, std::nullopt);
    EXPECT_EQ(logged[0].requestPayload, payload);
    EXPECT_EQ(logged[0].metadata, (Json{{"requestId", "NOCARD01"}}));

    // An untrusted clock: the time entry with its code first, then the failure's.
    road.configureAndEnterPin();
    road.ntp->offsetMicros = 3'600'500'000LL;
    runTask(road.time->ensureStarted());
    EXPECT_THROW(fiscalize(request, "CLOCK001"), std::runtime_error);
    logged = entries();
    // The log accumulates: the entry of NOCARD01 stays at index 0, and the refused clock adds two
    // more. Only the time entry has an error code; the general failure entry that follows it has
    // none.
    ASSERT_EQ(logged.size(), 3u);
    const std::string status = "Device time is off by 3600 seconds. Maximum allowed offset is 30 minutes";
    EXPECT_EQ(logged[1].category, "FISCALIZATION_ERROR");
    EXPECT_EQ(logged[1].message, "Time synchronization validation failed: " + status);
    EXPECT_EQ(logged[1].errorCode, "TIME_SYNC_FAILED");
    EXPECT_EQ(logged[1].requestPayload, payload);
    EXPECT_EQ(logged[1].metadata, (Json{{"requestId", "CLOCK001"}}));
    EXPECT_EQ(logged[2].category, "FISCALIZATION_ERROR");
    EXPECT_EQ(logged[2].message, "Invoice fiscalization failed: Time synchronization error: " + status);
    EXPECT_EQ(logged[2].errorCode, std::nullopt);
    EXPECT_EQ(logged[2].requestPayload, payload);
    EXPECT_EQ(logged[2].metadata, (Json{{"requestId", "CLOCK001"}}));
    // The log is closed while its temporary folder still exists, as the folder is deleted when
    // docs goes out of scope.
    runTask(log->dispose());
}

// The entries are written once the error log is there, after the failing step has gone on:
// the texts its callers made for them must still be theirs then.
TEST_F(InvoiceServiceTest, AFailureLoggedOnceTheErrorLogIsReadyKeepsItsTexts)
{
    QTemporaryDir docs;
    auto log = std::make_shared<ErrorLogService>(docs.path(), nullptr, road.scheduler,
                                                 [] { return std::optional<std::string>(); });
    runTask(log->initialize());
    test::Gate logReady;
    InvoiceService::Collaborators c = road.invoiceCollaborators();
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine's frame.
    // This one suspends at the gate and uses log afterwards, so the closure must outlive the
    // suspended task; c holds one for the whole test.
    c.errorLog = [log, &logReady]() -> Task<std::shared_ptr<ErrorLogService>> {
        co_await logReady.wait();
        co_return log;
    };
    road.invoices = std::make_shared<InvoiceService>(c);
    road.configureAndEnterPin();
    road.ntp->offsetMicros = 3'600'500'000LL;
    runTask(road.time->ensureStarted());
    const InvoiceRequest request = saleRequest();
    const std::string requestId = "CLOCK002"; // outlives the call, as fiscalize's arguments must

    Task<InvoiceResult> failing = road.invoices->fiscalize(request, requestId);
    // One waiter at the gate means that the failing call has already asked for the error log and
    // is held there. Opening the gate earlier would let the lookup finish at once, and the
    // lifetime of the texts would go untested.
    ASSERT_TRUE(test::waitUntil([&] { return logReady.waiting() == 1; }));
    logReady.open();
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);

    const DateRange all{*DateTime::parse("2000-01-01T00:00:00"), *DateTime::parse("2100-01-01T00:00:00")};
    const auto logged = runTask(log->getEntries(all));
    // Both entries must arrive after the gate opens, in the same order as with a log that is ready
    // at once: the time entry, then the general failure.
    ASSERT_EQ(logged.size(), 2u);
    const std::string status = "Device time is off by 3600 seconds. Maximum allowed offset is 30 minutes";
    EXPECT_EQ(logged[0].message, "Time synchronization validation failed: " + status);
    EXPECT_EQ(logged[0].errorCode, "TIME_SYNC_FAILED");
    EXPECT_EQ(logged[1].message, "Invoice fiscalization failed: Time synchronization error: " + status);
    EXPECT_EQ(logged[1].errorCode, std::nullopt);
    for (const auto& entry : logged) {
        EXPECT_EQ(entry.category, "FISCALIZATION_ERROR");
        EXPECT_EQ(entry.metadata, (Json{{"requestId", requestId}}));
    }
    runTask(log->dispose());
}

TEST_F(InvoiceServiceTest, WithoutACardContextTheAnswerIsSecureElementNotPresent)
{
    try {
        // The road stays as constructed, with no configuration and no PIN entry, so there is no
        // card context for the service to use.
        fiscalize(saleRequest());
        FAIL() << "signed without a card";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent);
    }
}

TEST_F(InvoiceServiceTest, CardRemovedRightAfterSigningStillStoresTheInvoiceInItsOwnFolder)
{
    road.configureAndEnterPin();
    // The removal resets the environment while the card's answer is on its way.
    road.channel->setAnswerFilter([this](const Bytes& command, Bytes answer) {
        // The second byte of a command APDU is its instruction, and the size check guards that
        // access. The answer passes through unchanged, so signing itself succeeds, but the context
        // is gone when the service resumes. It must therefore store the files using what it held
        // from before the removal.
        if (command.size() > 1 && command[1] == 0x13)
            road.env->reset();
        return answer;
    });
    const InvoiceResult result = fiscalize(saleRequest());
    EXPECT_TRUE(QFile::exists(road.folder(DataType::response) + QStringLiteral("/req1.json")));
    EXPECT_TRUE(QFile::exists(road.folder(DataType::outbox) + QLatin1Char('/')
                              + QString::fromStdString(result.invoiceNumber) + QStringLiteral(".json")));
}

TEST_F(InvoiceServiceTest, VerificationUrlTooLongForAPictureGivesAResultWithoutOne)
{
    road.configureAndEnterPin();
    // A lower-case letter needs a QR code's byte mode, which holds at most 2953 characters, so
    // 5000 cannot fit. The invoice must still succeed and keep its full URL.
    road.env->environmentContext()->verificationUrl = std::string(5000, 'x');
    const InvoiceResult result = fiscalize(saleRequest());
    EXPECT_FALSE(result.verificationQRCode.has_value());
    EXPECT_EQ(result.verificationUrl.rfind(std::string(5000, 'x'), 0), 0u);
}

TEST_F(InvoiceServiceTest, ResultMrcKeepsTheDevicePartOfTheStoredMrc)
{
    struct Case {
        const char* stored;
        const char* expected;
    };
    // With three or more hyphen-separated parts, the first two give way to "04-0001" and the rest
    // stays, inner hyphens included: "AA-BBBB-DEV-ICE" keeps "DEV-ICE". With fewer parts the whole
    // text counts as the device part, so "AA-BBBB" becomes "04-0001-AA-BBBB".
    for (const Case& c : {Case{"01-0001-DEVICE", "04-0001-DEVICE"}, Case{"AA-BBBB-DEV-ICE", "04-0001-DEV-ICE"},
                          Case{"DEVICE", "04-0001-DEVICE"}, Case{"AA-BBBB", "04-0001-AA-BBBB"}})
        EXPECT_EQ(invoiceResultMrc(c.stored), c.expected) << c.stored;
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// Input for signPosInvoice, which the tests below call directly with a readiness taken earlier, so
// they can change the road between the two steps.
InvoiceService::PosInvoice posInvoice(const std::string& requestId)
{
    InvoiceService::PosInvoice invoice;
    invoice.request = saleRequest();
    invoice.requestId = requestId;
    return invoice;
}

// TaxCore's rates command replaces the context's rates in place while an invoice is under
// way: the invoice is signed with the rates it was validated against, those its readiness
// saw, whether they changed before the sign call or while its time was checked.
TEST_F(InvoiceServiceTest, AnInvoiceIsSignedWithTheRatesItWasValidatedAgainst)
{
    // Ђ at 15 % in a new group.
    const Json replacement = *json::tryParse(
        R"({"taxRateGroups":[{"validFrom":"2024-06-01T00:00:00","groupId":8,"taxCategories":[)"
        R"({"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"label":"A","rate":20.0},)"
        R"({"label":"Ђ","rate":15.0}]}]}]})");
    for (const bool duringTheTimeCheck : {false, true}) {
        SCOPED_TRACE(duringTheTimeCheck ? "during the time check" : "before the sign call");
        // Each pass needs its own road, because the first pass leaves the replaced rates behind.
        FiscalRoad fresh;
        fresh.configureAndEnterPin();
        // Readiness is taken before the rates change in both passes; it is what ties the invoice
        // to the old rates.
        const SigningReadiness ready = fresh.invoices->readyToSign();
        // A failing ASSERT inside this lambda ends only the lambda and not the test, though the
        // failure is still recorded.
        const auto replaceRates = [&] {
            fresh.env->saveTaxRates(replacement);
            ASSERT_TRUE(fresh.env->reloadEnvironmentData());
            ASSERT_EQ(fresh.env->environmentContext()->taxRates.taxRateGroups.front().groupId, 8);
        };
        if (!duringTheTimeCheck)
            replaceRates();
        // Resetting the time service makes the next signing check the time anew, and holdNext
        // keeps that query pending. Both must come before signPosInvoice, or there would be no
        // pause in which to change the rates.
        fresh.time->reset();
        fresh.ntp->holdNext = true;
        Task<InvoiceResult> signing = fresh.invoices->signPosInvoice(ready, posInvoice("rates"));
        // No event loop runs between the call and this check, so signPosInvoice must reach the
        // time query within the call itself.
        ASSERT_TRUE(fresh.ntp->holding());
        if (duringTheTimeCheck)
            replaceRates();
        fresh.ntp->release();
        const InvoiceResult result = runTask(std::move(signing));
        // The old group has revision 7 and taxes Ђ at 10 %. Had the replacement been used, the
        // result would show 8 and 15 %, so these values tell which rates were signed.
        EXPECT_EQ(result.taxGroupRevision, 7);
        ASSERT_EQ(result.taxItems.size(), 1u);
        EXPECT_EQ(result.taxItems[0].label, "Ђ");
        EXPECT_EQ(result.taxItems[0].rate, 10.0);
    }
}

// The card is pulled while an invoice's time is checked, and another card is read and its
// PIN entered: the invoice is refused as with no card, and neither card signs or stores it.
TEST_F(InvoiceServiceTest, AnInvoiceWhoseCardWasReplacedWhileItsTimeWasCheckedIsRefused)
{
    road.configureAndEnterPin();
    // This readiness belongs to the first card and is the one used for signing, even though
    // another card is ready by the time the check ends.
    const SigningReadiness ready = road.invoices->readyToSign();
    road.time->reset();
    road.ntp->holdNext = true;
    Task<InvoiceResult> signing = road.invoices->signPosInvoice(ready, posInvoice("replaced"));
    ASSERT_TRUE(road.ntp->holding());

    // The removal as the card reader handles it, then the other card's insertion.
    road.env->reset();
    road.secureElement->dispose();
    ++road.generation;
    // Copying the first card's configuration leaves the identity as the only setting that differs
    // between the two cards.
    test::ApduCardConfig otherConfig = road.config;
    otherConfig.identity = test::makeCardIdentity(test::CardIdentityOptions{.uid = "EF56GH78"});
    const auto other = std::make_shared<test::ApduCard>(otherConfig);
    other->powerOn();
    road.channel->replaceCard(other);
    // The second card's folder sits beside the first one's, under the same parent. Its environment
    // is written before the card is initialised.
    const QString otherFolder = QFileInfo(road.uidFolder()).path() + QStringLiteral("/EF56GH78");
    test::writeRoadEnvironment(otherFolder, "EF56GH78");
    runTask(road.initializer->initCard());
    ASSERT_EQ(runTask(road.initializer->initializeWithPin(test::kRoadPin)), ResponseCode::allOK);
    // Makes sure that a usable context for the other card exists. Without this, the refusal below
    // could come merely from there being no context at all.
    ASSERT_EQ(road.env->environmentContext()->uid, "EF56GH78");

    road.ntp->release();
    try {
        runTask(std::move(signing));
        // ADD_FAILURE records the failure and carries on, so the counters and folders below are
        // still checked.
        ADD_FAILURE() << "signed after its card was replaced";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent);
    }
    // A signature would raise the total counter, as the first test shows, so zero on both cards
    // means that neither signed.
    EXPECT_EQ(other->state().totalCounter, 0);
    EXPECT_EQ(road.card->state().totalCounter, 0);
    for (const QString& folder : {road.uidFolder(), otherFolder}) {
        EXPECT_TRUE(QDir(folder + QStringLiteral("/response")).isEmpty()) << folder.toStdString();
        EXPECT_TRUE(QDir(folder + QStringLiteral("/outbox")).isEmpty()) << folder.toStdString();
    }
}

TEST_F(InvoiceServiceTest, RepeatedRequestIdKeepsTheFirstRecordAndStoresTheRepeatBesideIt)
{
    road.configureAndEnterPin();
    const InvoiceResult first = fiscalize(saleRequest(), "SAME-ID");
    // The two ids differ only in case and count as the same id, which also holds where file names
    // ignore case. The repeat is signed as a new invoice, and its file name gains the total
    // counter: with counters starting at 0, the second sale gives "same-id-2.json".
    const InvoiceResult repeat = fiscalize(saleRequest(), "same-id");
    const QString response = road.folder(DataType::response);
    const Json kept = parsed(response + QStringLiteral("/SAME-ID.json"));
    EXPECT_EQ(kept["result"]["invoiceNumber"], first.invoiceNumber);
    const Json beside = parsed(response + QStringLiteral("/same-id-") + QString::number(repeat.totalCounter)
                               + QStringLiteral(".json"));
    EXPECT_EQ(beside["result"]["invoiceNumber"], repeat.invoiceNumber);

    // Look-ups match the whole id; the newest record is the repeat.
    EXPECT_EQ(road.invoices->findSignedInvoice("same-id")->result.invoiceNumber, first.invoiceNumber);
    // "same" begins the stored id but is not the whole of it, so nothing is found. Searching
    // "same-id" finds the first record, kept under "SAME-ID", and not the repeat.
    EXPECT_FALSE(road.invoices->findSignedInvoice("same").has_value());
    EXPECT_EQ(road.invoices->getLastSignedInvoice()->result.invoiceNumber, repeat.invoiceNumber);
}

} // namespace
} // namespace orvane
