/*
 * Runs SecureElementService against a simulated card and checks the exact commands it sends, the
 * state it keeps and the lines it logs. A SimulatorChannel sits between the two and records the
 * commands together with the operation they belong to; the expected ones come from the same
 * builder the tests share. Most tests begin with a read and a PIN verification, in that order,
 * then clear the records so that only their own traffic is compared. Failures are made by injected
 * status words, answer filters or a failed transmit. Log lines go through a Qt message handler
 * into a list shared by the process, which is how the tests also see that no PIN is logged.
 */
#include "card/SecureElementService.h"

#include "base/Errors.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/CardAudit.h"
#include "secure_element/Certificate.h"
#include "secure_element/PinEncoding.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/NotificationService.h"
#include "support/CardKeys.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"
#include "support/SampleSale.h"
#include "support/SimulatorChannel.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

using test::runTask;
namespace text = secure_element_text;

constexpr const char* kPin = "4711";
constexpr const char* kWrongPin = "8086";
// The serial number in the card's certificate. It appears twice in an invoice number, before the
// counter.
constexpr const char* kUid = "AB12CD34";

// Static because Qt takes the message handler as a plain function, which cannot carry a fixture
// pointer. The list therefore outlives a test and has to be cleared by the next.
std::vector<std::string>& capturedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// Severity and source are dropped, so a PIN would be noticed in a debug line just as in a warning.
void capture(QtMsgType, const QMessageLogContext&, const QString& line)
{
    capturedLines().push_back(line.toStdString());
}

test::ApduCardConfig cardConfig()
{
    test::ApduCardConfig config = test::simulatedCardConfig();
    config.pin = kPin;
    return config;
}

// The sample card sale, to a buyer.
SignInvoiceRequest signRequest()
{
    SignInvoiceRequest request = test::sampleCardSale(*DateTime::parse("2024-05-01T08:00:00Z"));
    // Five letters but seven bytes in UTF-8, so a length counted in letters would cut the name on
    // its way through the card.
    request.buyerId = "Đorđe";
    return request;
}

class SecureElementServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capturedLines().clear();
        m_previousHandler = qInstallMessageHandler(capture);
        // Comes after the handler is installed, so that lines logged while the service is built
        // are captured too.
        useCard(cardConfig());
    }
    void TearDown() override
    {
        // Events already posted are handled while the card, the service and the handler still
        // exist.
        QCoreApplication::processEvents();
        // The registry is one for the process; a service registered by one test would otherwise be
        // found by the next.
        ServiceRegistry::instance().reset();
        qInstallMessageHandler(m_previousHandler);
    }

    // Replaces card, channel and service together, so nothing the old service knew carries over to
    // the next case of a table. The notifications and the scheduler stay the same throughout the
    // test.
    void useCard(const test::ApduCardConfig& config)
    {
        card = std::make_shared<test::ApduCard>(config);
        card->powerOn();
        channel = test::SimulatorChannel::create(card);
        // The reset time is read from the fixture when the service asks for it, not copied here.
        service = std::make_shared<SecureElementService>(
            channel, [n = notifications] { return n; }, [this] { return resetTime; }, scheduler->clock());
    }
    // A read and a verification, then the records cleared.
    void readAndVerify()
    {
        // The read must come first: the PIN is encoded for the applet version in the record, and
        // without a record no verify command is sent.
        runTask(service->readSecureElement());
        ASSERT_EQ(runTask(service->verifyPin(kPin)), ResponseCode::pinOK);
        // Clears the recorded commands but not the count of operations begun, which goes on from
        // the two made here.
        channel->clearRecords();
        capturedLines().clear();
    }
    // Runs the task and gives the code it failed with. Only SdcException is caught; another
    // exception leaves the helper and fails the test by itself.
    template <typename T>
    ResponseCode failureCode(Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const SdcException& e) {
            return e.code();
        }
        ADD_FAILURE() << "the operation did not fail";
        // Reached only after the failure has been recorded; the value just completes the function.
        return ResponseCode::allOK;
    }
    // Compares the whole line, context in brackets included, so a report with extra or missing
    // words does not count.
    bool reported(const std::string& context, const std::string& message) const
    {
        const std::string line = "[" + context + "] " + message;
        for (const std::string& l : capturedLines())
            if (l == line)
                return true;
        return false;
    }
    bool anyLineContains(const std::string& part) const
    {
        for (const std::string& l : capturedLines())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Needs a record in the service, because the PIN's encoding is taken from it.
    Bytes verifyCommand(const std::string& pin) const
    {
        return b.buildVerifyPinApdu(pinToBytes(*service->secureElement(), pin));
    }
    // The five commands of a full read in their order, under a single select.
    std::vector<Bytes> readSequence() const
    {
        return {b.buildSelectAppletApdu(), b.buildGetApiVersionApdu(), b.buildGetSeVersionApdu(),
                b.buildAmountStatusApdu(), b.buildReadCertificateApdu()};
    }
    bool readyToSignShown() const
    {
        for (const AppNotification& n : notifications->activeNotifications())
            if (n.type == NotificationType::readyToSign)
                return true;
        return false;
    }

    ApduCommandBuilder b;
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    // Declared after the scheduler it is built from.
    std::shared_ptr<NotificationService> notifications = std::make_shared<NotificationService>(scheduler);
    std::optional<DateTime> resetTime = DateTime::parse("2024-04-01T09:30:00");
    // Kept beside the channel so that a test can change the card's state or inject answers after
    // the service has been built.
    std::shared_ptr<test::ApduCard> card;
    std::shared_ptr<test::SimulatorChannel> channel;
    std::shared_ptr<SecureElementService> service;

private:
    QtMessageHandler m_previousHandler = nullptr;
};

TEST_F(SecureElementServiceTest, HappyRoadReadVerifySignAndAmountStatus)
{
    const auto record = runTask(service->readSecureElement());
    EXPECT_EQ(channel->commands(), readSequence());
    EXPECT_EQ(channel->operationsBegun(), 1);
    // The caller gets the record the service keeps, not a copy; the PIN check further down relies
    // on it.
    EXPECT_EQ(record, service->secureElement());
    EXPECT_EQ(record->appletVersion, "3.2.5");
    EXPECT_FALSE(record->pin);
    // This time comes from the provider given to the service in useCard.
    EXPECT_EQ(record->amountStatus.lastLimitResetTime, resetTime);
    EXPECT_EQ(record->certificateInfo->serialNumber, std::optional<std::string>(kUid));
    EXPECT_FALSE(service->unsupportedCard());

    channel->clearRecords();
    EXPECT_EQ(runTask(service->verifyPin(kPin)), ResponseCode::pinOK);
    // Applet 3.2.5 takes the digits' character codes; the last invoice is read while verified.
    const Bytes verify = {0x88, 0x11, 0x04, 0x00, 0x04, 0x34, 0x37, 0x31, 0x31, 0x00};
    EXPECT_EQ(channel->commands(),
              (std::vector<Bytes>{b.buildSelectAppletApdu(), verify, b.buildReadLastInvoiceApdu()}));
    EXPECT_EQ(channel->operationsBegun(), 2);
    // Seen through the record returned before the verification: the service wrote the PIN into
    // that same object.
    EXPECT_EQ(record->pin, std::optional<std::string>(kPin));
    EXPECT_TRUE(readyToSignShown());
    // True with no number means the service knows that the card has signed nothing yet, which is
    // different from not knowing.
    EXPECT_EQ(service->knownLastInvoice(), (KnownLastInvoice{true, std::nullopt}));

    // One operation: select, verification, signature and the amount status after it.
    channel->clearRecords();
    const SignInvoiceRequest request = signRequest();
    const SignedInvoice signedInvoice = runTask(service->signInvoice(request));
    const SignResult& signed_ = signedInvoice.signResult;
    EXPECT_EQ(channel->commands(),
              (std::vector<Bytes>{b.buildSelectAppletApdu(), verifyCommand(kPin),
                                  b.buildSignInvoiceApdu(request.encode()), b.buildAmountStatusApdu()}));
    // The first and the last command carry the same operation, so the select, the PIN, the
    // signature and the status form one hold of the card.
    EXPECT_EQ(channel->sent().front().operation, channel->sent().back().operation);
    ASSERT_TRUE(signedInvoice.amountStatus.has_value());
    // The sum counts ten-thousandths: the sale of 100.0 gives 100 x 10,000 = 1,000,000.
    EXPECT_EQ(signedInvoice.amountStatus->sum, 1'000'000u);
    EXPECT_EQ(signedInvoice.amountStatus->lastLimitResetTime, resetTime);
    EXPECT_EQ(service->secureElement()->amountStatus, *signedInvoice.amountStatus);
    // The counter in the signature updates the known number without another read of the card.
    EXPECT_EQ(service->knownLastInvoice(), (KnownLastInvoice{true, 1}));
    EXPECT_EQ(signed_.totalCounter, 1);
    EXPECT_EQ(signed_.tin, "123456789");
    EXPECT_EQ(signed_.buyerId, "Đorđe");
    EXPECT_EQ(signed_.totalAmount, 100.0);
    EXPECT_EQ(signed_.taxGroupRevision, 3);
    EXPECT_EQ(signed_.taxItems, request.taxCategories);

    channel->clearRecords();
    const AmountStatus status = runTask(service->getAmountStatus());
    // A new operation starts with select and verification again, although the PIN was verified in
    // the one before.
    EXPECT_EQ(channel->commands(),
              (std::vector<Bytes>{b.buildSelectAppletApdu(), verifyCommand(kPin), b.buildAmountStatusApdu()}));
    EXPECT_EQ(status.sum, 1'000'000u);
    EXPECT_EQ(status.lastLimitResetTime, resetTime);
    EXPECT_EQ(service->secureElement()->amountStatus, status);

    // The lines were not cleared in this test, so this covers the read, the verification, the
    // signature and the status.
    EXPECT_FALSE(anyLineContains(kPin));
}

TEST_F(SecureElementServiceTest, ReadAfterVerificationGivesARecordWithoutPin)
{
    readAndVerify();
    // The second read replaces the record instead of refreshing it, so the PIN has to be verified
    // again before the next signature.
    const auto fresh = runTask(service->readSecureElement());
    EXPECT_FALSE(fresh->pin);
    EXPECT_EQ(service->secureElement(), fresh);
}

TEST_F(SecureElementServiceTest, FailedVerificationReportsTriesNotThePin)
{
    // One wrong PIN is spent in each case: 3 tries leave 2 and give code 2100, while 1 try leaves
    // 0 and gives 2110, the locked card.
    const struct {
        const char* what;
        int tries;
        ResponseCode code;
        const char* report;
    } cases[] = {
        {"two tries left", 3, ResponseCode::pinNotOK, "PIN verification failed - 2 attempt(s) remaining (2100)"},
        {"last try used", 1, ResponseCode::cardLocked, "PIN verification failed - 0 attempt(s) remaining (2110)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = cardConfig();
        config.pinTries = c.tries;
        useCard(config);
        // The right PIN goes first and costs no try. It leaves a stored PIN and a ready
        // notification, so the checks below can show that the first survives the wrong PIN and the
        // second does not.
        readAndVerify();
        EXPECT_EQ(runTask(service->verifyPin(kWrongPin)), c.code);
        EXPECT_TRUE(reported(text::kVerifyPinContext, c.report));
        // The PIN verified earlier stays in place.
        EXPECT_EQ(service->secureElement()->pin, std::optional<std::string>(kPin));
        EXPECT_FALSE(readyToSignShown());
        EXPECT_FALSE(anyLineContains(kWrongPin));
        EXPECT_FALSE(anyLineContains(kPin));
    }
}

TEST_F(SecureElementServiceTest, VerifyOnALockedCardNamesTheCardError)
{
    card->lock();
    // Reading needs no PIN, so it still works on a locked card and supplies the record that the
    // verification needs.
    runTask(service->readSecureElement());
    EXPECT_EQ(runTask(service->verifyPin(kPin)), ResponseCode::cardLocked);
    // The card refuses outright here and gives no count of tries, so the report names the card's
    // error instead.
    EXPECT_TRUE(reported(text::kVerifyPinContext, "PIN verification failed: APDUErrors.authenticationBlocked (2110)"));
}

TEST_F(SecureElementServiceTest, VerifyWithoutRecordSelectsAndSendsNoVerify)
{
    EXPECT_EQ(runTask(service->verifyPin(kPin)), ResponseCode::seCommunicationFailed);
    // The select goes out before the missing record is noticed; the verify command cannot be built
    // without the applet version.
    EXPECT_EQ(channel->commands(), std::vector<Bytes>{b.buildSelectAppletApdu()});
    EXPECT_TRUE(reported(text::kVerifyPinContext, text::kNoRecord));
}

TEST_F(SecureElementServiceTest, SignWithoutPinSendsNothing)
{
    // First without any record, then below with a record that has no PIN: both ask for the PIN.
    EXPECT_EQ(failureCode(service->signInvoice(signRequest())), ResponseCode::pinCodeRequired);
    runTask(service->readSecureElement());
    channel->clearRecords();
    EXPECT_EQ(failureCode(service->signInvoice(signRequest())), ResponseCode::pinCodeRequired);
    EXPECT_TRUE(channel->commands().empty());
    EXPECT_EQ(failureCode(service->readLastInvoiceFromCard()), ResponseCode::pinCodeRequired);
    // The same lack of a PIN gives a different code here than for signing and for reading the last
    // invoice.
    EXPECT_EQ(failureCode(service->getAmountStatus()), ResponseCode::seCommunicationFailed);
    EXPECT_TRUE(channel->commands().empty());
}

TEST_F(SecureElementServiceTest, SignAsksForThePinAgainOnceOnly)
{
    readAndVerify();
    // The sign instruction 0x13 is answered with 63 01 twice, once for the first attempt and once
    // for the repeat, so the service has to give up.
    card->injectStatus(0x6301, 0x13, 2);
    const SignInvoiceRequest request = signRequest();
    EXPECT_EQ(failureCode(service->signInvoice(request)), ResponseCode::pinCodeRequired);
    // A repeat goes through select and verification again, not just the sign command, so two
    // attempts make six commands.
    const std::vector<Bytes> once = {b.buildSelectAppletApdu(), verifyCommand(kPin),
                                     b.buildSignInvoiceApdu(request.encode())};
    std::vector<Bytes> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(channel->commands(), twice);

    // One refusal of the kind: the second attempt signs.
    channel->clearRecords();
    card->injectStatus(0x6301, 0x13, 1);
    // The counter is 1, so the refused attempt was not counted by the card.
    EXPECT_EQ(runTask(service->signInvoice(request)).signResult.totalCounter, 1);
    // The amount status follows only a signature that succeeded, which makes seven commands.
    twice.push_back(b.buildAmountStatusApdu());
    EXPECT_EQ(channel->commands(), twice);
}

TEST_F(SecureElementServiceTest, SignRefusalsMapToTheirCodes)
{
    const struct {
        const char* what;
        // Applied after the verification, because useCard builds a new card and readAndVerify has
        // to work on it undisturbed. With the sum set to 9,999,999,999, the sale's 1,000,000 goes
        // past the limit; a counter at the 32-bit maximum has no next value.
        std::function<void(test::ApduCard&)> arrange;
        ResponseCode code;
    } cases[] = {
        {"limit passed (63 05)", [](test::ApduCard& c) { c.setSum(10'000'000'000 - 1); },
         ResponseCode::maximumLimitExceeded},
        {"counter at its end (63 FF)",
         [](test::ApduCard& c) { c.setTotalCounter(std::numeric_limits<std::int32_t>::max()); },
         ResponseCode::seCounterOverflow},
        {"fiscalisation disabled (63 07)", [](test::ApduCard& c) { c.setFiscalizationDisabled(true); },
         ResponseCode::fiscalizationDisabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useCard(cardConfig());
        readAndVerify();
        c.arrange(*card);
        EXPECT_EQ(failureCode(service->signInvoice(signRequest())), c.code);
        // Select, verification and one sign command: these refusals are not tried again, unlike 63
        // 01, and no amount status follows.
        EXPECT_EQ(channel->commands().size(), 3u);
        EXPECT_TRUE(reported(text::kSignContext, response_code::codeText(c.code)));
        // Not signed: the card's last invoice is still the one known.
        EXPECT_EQ(service->knownLastInvoice(), (KnownLastInvoice{true, std::nullopt}));
    }
}

TEST_F(SecureElementServiceTest, UnsupportedApiVersionSetsTheFlagUntilAGoodRead)
{
    // The first answer is all zeros; the second holds a number other than zero but has only eight
    // bytes. Both must be taken as unsupported.
    const struct {
        const char* what;
        Bytes answer;
    } cases[] = {
        {"twelve zero bytes", Bytes(12, 0)},
        {"eight bytes", Bytes{0, 0, 0, 3, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = cardConfig();
        config.apiVersionAnswer = c.answer;
        useCard(config);
        EXPECT_THROW(runTask(service->readSecureElement()), UnsupportedSecureElementException);
        EXPECT_TRUE(service->unsupportedCard());
        EXPECT_FALSE(service->secureElement());
        // The read ends at the API version, so no certificate or amount is asked of a card that
        // cannot be used.
        EXPECT_EQ(channel->commands(), (std::vector<Bytes>{b.buildSelectAppletApdu(), b.buildGetApiVersionApdu()}));

        auto good = std::make_shared<test::ApduCard>(cardConfig());
        good->powerOn();
        // Only the card changes. Channel and service stay, so it is the good read that clears the
        // flag and not a fresh service.
        channel->replaceCard(good);
        EXPECT_TRUE(runTask(service->readSecureElement()));
        EXPECT_FALSE(service->unsupportedCard());
    }
}

TEST_F(SecureElementServiceTest, FailedReadAfterTheSelectKeepsTheOldRecord)
{
    const struct {
        const char* what;
        std::uint16_t statusWord;
        // The instruction byte whose answer is replaced; the other commands of the read get the
        // card's normal answers.
        std::uint8_t ins;
    } cases[] = {
        {"certificate refused with a card error", 0x6A80, 0x04},
        {"certificate refused with an unknown word", 0x6A82, 0x04},
        {"applet version refused", 0x6E00, 0x08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useCard(cardConfig());
        readAndVerify();
        const auto old = service->secureElement();
        card->injectStatus(c.statusWord, c.ins);
        EXPECT_EQ(failureCode(service->readSecureElement()), ResponseCode::seCommunicationFailed);
        // The remaining commands are sent even when an earlier one is refused, so the sequence is
        // complete in the three cases.
        EXPECT_EQ(channel->commands(), readSequence());
        // The old record stays with its PIN; a half-read card does not replace it.
        EXPECT_EQ(service->secureElement(), old);
        EXPECT_FALSE(service->unsupportedCard());
    }
}

TEST_F(SecureElementServiceTest, PinTriesDependOnTheAppletVersion)
{
    const struct {
        const char* what;
        test::AppletVersion version;
        std::function<void(test::ApduCard&)> arrange;
        // No value means the number of tries is unknown, while 0 means that none is left. A caller
        // must be able to tell them apart.
        std::optional<int> tries;
        // Whether the query is sent at all: version 3.1.1 gets it, 3.1.0 does not.
        bool queried;
    } cases[] = {
        {"3.1.0 has no query", {3, 1, 0}, [](test::ApduCard&) {}, std::nullopt, false},
        {"3.1.1 answers 03 90 00", {3, 1, 1}, [](test::ApduCard&) {}, 3, true},
        {"69 83 counts as none left", {3, 2, 9}, [](test::ApduCard& c) { c.injectStatus(0x6983, 0x16); }, 0, true},
        {"63 10 counts as none left", {3, 2, 9}, [](test::ApduCard& c) { c.injectStatus(0x6310, 0x16); }, 0, true},
        {"63 C0 is unknown", {3, 2, 9}, [](test::ApduCard& c) { c.injectStatus(0x63C0, 0x16); }, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = cardConfig();
        config.appletVersion = c.version;
        // The count that the 3.1.1 case reads back; the injected status words take its place in
        // the last three.
        config.pinTries = 3;
        useCard(config);
        c.arrange(*card);
        // Without a record the card is read first, under the same hold.
        EXPECT_EQ(runTask(service->getPinAttemptsRemaining()), c.tries);
        // The read has selected the applet: the query follows without another select.
        std::vector<Bytes> expected = readSequence();
        if (c.queried)
            expected.push_back(b.buildPinAttemptsApdu());
        EXPECT_EQ(channel->commands(), expected);
        // The first read and the query share one hold, so no other operation can select the applet
        // or swap the state between them.
        EXPECT_EQ(channel->operationsBegun(), 1);
    }
}

TEST_F(SecureElementServiceTest, ForwardCommandsKeepTheirOrderAndARefusalIsNoReport)
{
    std::vector<TaxCoreCommand> commands = {
        {"c-1", CommandType::forwardSecureElementDirective, R"({"a":1})", {}},
        {"c-2", CommandType::forwardSecureElementDirective, "zwei", {}},
        {"c-3", CommandType::forwardSecureElementDirective, "drei", {}},
    };
    // Refuses one directive, the first, to show that the two after it are still sent.
    card->injectStatus(0x6A80, 0x40);
    // The clock is set by hand so that the time stamped on the results can be compared exactly.
    scheduler->manualClock().set(*DateTime::parse("2024-05-01T12:00:00Z"));
    const auto results = runTask(service->forwardCommands(commands));
    ASSERT_EQ(results.size(), 3u);
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(results[i].commandId, commands[i].commandId);
        EXPECT_EQ(results[i].dateAndTime, *DateTime::parse("2024-05-01T12:00:00Z"));
        // The card gets the base64 characters themselves as bytes, not the decoded payload.
        const std::string base64 = commands[i].payloadAsBase64();
        // Each directive has its own select, so a refused one leaves nothing behind that the next
        // depends on.
        expected.push_back(b.buildSelectAppletApdu());
        expected.push_back(b.buildForwardDirectiveApdu(Bytes(base64.begin(), base64.end())));
    }
    EXPECT_FALSE(results[0].success);
    EXPECT_TRUE(results[1].success);
    EXPECT_TRUE(results[2].success);
    EXPECT_EQ(channel->commands(), expected);
    // A refusal by the card is an ordinary result and is not logged; the lost reader further down
    // is.
    EXPECT_FALSE(anyLineContains(text::kForwardCommandPrefix));
    // The card took the product's framing and kept the two directives it accepted.
    const auto kept = card->state().directives;
    // The first directive was refused, so the card's first kept entry is the second command.
    ASSERT_EQ(kept.size(), 2u);
    const std::string second = commands[1].payloadAsBase64();
    EXPECT_EQ(kept[0], Bytes(second.begin(), second.end()));

    channel->failNextTransmit("reader gone");
    const CommandResult failed = runTask(service->forwardCommand(commands[0]));
    EXPECT_FALSE(failed.success);
    EXPECT_TRUE(anyLineContains("[SecureElementService.forwardCommand(c-1)]"));
}

TEST_F(SecureElementServiceTest, LastInvoiceNumberNeedsPinAndUidAndIsKnownWithoutTheCard)
{
    // No record yet. The next question has a record but no PIN, and neither reaches the card.
    EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::string(kUid))), std::nullopt);
    runTask(service->readSecureElement());
    channel->clearRecords();
    EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::string(kUid))), std::nullopt);
    EXPECT_TRUE(channel->commands().empty());

    readAndVerify();
    // A missing serial number also gives none, even though the PIN is verified.
    EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::nullopt)), std::nullopt);
    // The card has signed none: known from the read at the PIN verification.
    EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::string(kUid))), std::nullopt);
    EXPECT_TRUE(channel->commands().empty());
    runTask(service->signInvoice(signRequest()));
    runTask(service->signInvoice(signRequest()));
    channel->clearRecords();
    // Serial number twice, then the counter: two signatures give 2. The card is not asked, since
    // the signatures already taught the service the number.
    EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::string(kUid))),
              std::optional<std::string>("AB12CD34-AB12CD34-2"));
    EXPECT_TRUE(channel->commands().empty());
    const SignResult last = runTask(service->readLastInvoiceFromCard());
    EXPECT_EQ(last.totalCounter, 2);
    // The card's stored invoice carries neither the tax group revision nor the tax items, so they
    // read as 0 and empty here, while a fresh signature has both.
    EXPECT_EQ(last.taxGroupRevision, 0);
    EXPECT_TRUE(last.taxItems.empty());
}

TEST_F(SecureElementServiceTest, OnlyTheCardsNoInvoiceAnswerReadsAsNoneAndARefusalTeachesNothing)
{
    struct Case {
        const char* what;
        std::uint16_t statusWord;
        bool none; // the card's own word that it has signed none yet
        ResponseCode code;
    };
    const Case cases[] = {
        {"signed none yet (6A 88)", 0x6A88, true, ResponseCode::seCommunicationFailed},
        {"applet not selected (69 85)", 0x6985, false, ResponseCode::seCommunicationFailed},
        {"PIN verification required (63 01)", 0x6301, false, ResponseCode::pinCodeRequired},
        {"card locked (63 10)", 0x6310, false, ResponseCode::cardLocked},
    };
    // Changing this number tells the service that what it knew of the card may be out of date.
    std::uint64_t generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useCard(cardConfig());
        service->setCardGeneration([&generation] { return generation; });
        readAndVerify();
        runTask(service->signInvoice(signRequest()));
        // A known invoice 1 is the starting point, so both a wrong forgetting and a wrong
        // overwriting would show.
        const KnownLastInvoice signedOne{true, 1};
        ASSERT_EQ(service->knownLastInvoice(), signedOne);

        // The recovery's read.
        card->injectStatus(c.statusWord, 0x15);
        if (c.none) {
            EXPECT_EQ(runTask(service->readLastInvoiceIfAny()), std::nullopt);
            // The card's own word replaces the known 1 with none; the other refusals leave the 1
            // in place.
            EXPECT_EQ(service->knownLastInvoice(), (KnownLastInvoice{true, std::nullopt}));
        } else {
            EXPECT_EQ(failureCode(service->readLastInvoiceIfAny()), c.code);
            EXPECT_EQ(service->knownLastInvoice(), signedOne);
        }
        // The operator's read.
        runTask(service->readLastInvoiceFromCard());
        // The good read just above puts the 1 back after the case that had turned it into none, so
        // the second half starts from the same state.
        card->injectStatus(c.statusWord, 0x15);
        // This read fails even for 6A 88, where the recovery's read returns none. What the service
        // learns from the answer is the same in both.
        EXPECT_EQ(failureCode(service->readLastInvoiceFromCard()), c.code);
        const KnownLastInvoice afterRefusal = c.none ? KnownLastInvoice{true, std::nullopt} : signedOne;
        EXPECT_EQ(service->knownLastInvoice(), afterRefusal);
        // The read after a PIN verification while nothing is known, and the status's read.
        ++generation;
        card->injectStatus(c.statusWord, 0x15);
        // The PIN result does not depend on the read that follows it, so a refused read still
        // gives pinOK.
        EXPECT_EQ(runTask(service->verifyPin(kPin)), ResponseCode::pinOK);
        EXPECT_EQ(service->knownLastInvoice().known, c.none);
        // Used up only where nothing is known. After 6A 88 the service already knows there is
        // none, answers without the card and leaves this injection unused, which is why the
        // injections are cleared below.
        card->injectStatus(c.statusWord, 0x15);
        EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::string(kUid))), std::nullopt);
        EXPECT_EQ(service->knownLastInvoice().known, c.none);
        card->clearInjections();
        if (!c.none) {
            EXPECT_EQ(runTask(service->getLastInvoiceNumber(std::string(kUid))),
                      std::optional<std::string>("AB12CD34-AB12CD34-1"));
        }
    }
}

TEST_F(SecureElementServiceTest, WhileNothingIsKnownTheCardIsReadOnceForAllWaitingCallers)
{
    readAndVerify();
    runTask(service->signInvoice(signRequest()));
    struct Case {
        const char* what;
        // Brings the service to the state where it no longer knows the last invoice.
        std::function<void()> forget;
    };
    std::uint64_t generation = 0;
    service->setCardGeneration([&generation] { return generation; });
    const Case cases[] = {
        {"a card event", [&generation] { ++generation; }},
        // The answer is lost and cannot be read back: the card may have counted.
        {"a sign answer lost",
         [this] {
             // Loses the answers to the sign command 0x13 and to the last-invoice read 0x15. With
             // the second getting through, the service could recover the number and would have
             // nothing to forget.
             channel->setAnswerFilter([](const Bytes& command, Bytes answer) -> Bytes {
                 if (command.size() > 1 && (command[1] == 0x13 || command[1] == 0x15))
                     throw std::runtime_error("reader gone");
                 return answer;
             });
             // Only the failure matters here, so the code is not compared.
             failureCode(service->signInvoice(signRequest()));
             // The filter has to go before the questions below, which need a working read.
             channel->setAnswerFilter({});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.forget();
        EXPECT_FALSE(service->knownLastInvoice().known);
        channel->clearRecords();
        std::vector<Task<std::optional<std::string>>> asking;
        // The three questions exist before the first is run to its end, so they can share one
        // read.
        for (int i = 0; i < 3; ++i)
            asking.push_back(service->getLastInvoiceNumber(std::string(kUid)));
        // Taken from the card's own counter, because a signature whose answer was lost may still
        // have been counted.
        const std::string expected = "AB12CD34-AB12CD34-" + std::to_string(card->state().totalCounter);
        for (auto& answer : asking)
            EXPECT_EQ(runTask(std::move(answer)), std::optional<std::string>(expected));
        EXPECT_EQ(channel->commands(),
                  (std::vector<Bytes>{b.buildSelectAppletApdu(), verifyCommand(kPin), b.buildReadLastInvoiceApdu()}));
    }

    // A read that fails is shared too: every waiting caller gets none, and the next one reads again.
    ++generation;
    channel->clearRecords();
    channel->failNextTransmit("reader gone");
    auto first = service->getLastInvoiceNumber(std::string(kUid));
    auto second = service->getLastInvoiceNumber(std::string(kUid));
    EXPECT_EQ(runTask(std::move(first)), std::nullopt);
    EXPECT_EQ(runTask(std::move(second)), std::nullopt);
    // The select failed and the read stopped there; one command for two callers shows that the
    // second did not try for itself.
    EXPECT_EQ(channel->commands().size(), 1u);
    EXPECT_TRUE(runTask(service->getLastInvoiceNumber(std::string(kUid))).has_value());
}

TEST_F(SecureElementServiceTest, ACallerThatHasGoneCostsNoCardReadAndTheNextOneReads)
{
    readAndVerify();
    runTask(service->signInvoice(signRequest()));
    // Starts at 1 so that setting it is enough to make the number learned from the signature out
    // of date, and a read becomes necessary.
    std::uint64_t generation = 1;
    service->setCardGeneration([&generation] { return generation; });
    channel->clearRecords();
    // The second argument is asked whether the caller has left. This one has, so it gets none and
    // must not start the read.
    auto gone = service->getLastInvoiceNumber(std::string(kUid), [] { return true; });
    auto waiting = service->getLastInvoiceNumber(std::string(kUid), [] { return false; });
    EXPECT_EQ(runTask(std::move(gone)), std::nullopt);
    EXPECT_EQ(runTask(std::move(waiting)),
              std::optional<std::string>("AB12CD34-AB12CD34-" + std::to_string(card->state().totalCounter)));
    // One read in total, made for the caller that is still there.
    EXPECT_EQ(channel->commands(),
              (std::vector<Bytes>{b.buildSelectAppletApdu(), verifyCommand(kPin), b.buildReadLastInvoiceApdu()}));
}

TEST_F(SecureElementServiceTest, AuditAndPublicKey)
{
    readAndVerify();
    const RsaPublicKey key = runTask(service->exportTaxCorePublicKey());
    EXPECT_EQ(key.modulus, bytesToBigInt(test::rsaModulus(test::cardKeys().taxCoreKey)));
    // The public key is exported after the select alone, without the PIN.
    EXPECT_EQ(channel->commands(),
              (std::vector<Bytes>{b.buildSelectAppletApdu(), b.buildExportTaxCorePublicKeyApdu()}));

    runTask(service->signInvoice(signRequest()));
    channel->clearRecords();
    const Bytes request = runTask(service->startAudit());
    EXPECT_FALSE(request.empty());
    EXPECT_EQ(channel->commands(),
              (std::vector<Bytes>{b.buildSelectAppletApdu(), verifyCommand(kPin), b.buildStartAuditApdu()}));
    // The read, the verification, the key export, the signature and the audit start make five;
    // clearing the records does not reset the count.
    EXPECT_EQ(channel->operationsBegun(), 5);

    // A proof the card does not know changes nothing.
    EXPECT_EQ(failureCode(service->endAudit(Bytes(256, 0x11))), ResponseCode::invalidAuditIdentification);
    EXPECT_EQ(service->secureElement()->amountStatus.sum, 1'000'000u);
    // The proof TaxCore gives: the card's sum starts again from 0, and so does the known one.
    channel->clearRecords();
    // The proof is computed from the request that startAudit returned, so it fits this audit and
    // no other.
    runTask(service->endAudit(test::card::makeProofOfAudit(request, test::cardKeys().taxCoreKey)));
    EXPECT_EQ(channel->commands().size(), 3u);
    EXPECT_EQ(card->state().sum, 0u);
    // The service sets its own sum to 0 along with the card's, while the limit stays the card's.
    EXPECT_EQ(service->secureElement()->amountStatus.sum, 0u);
    EXPECT_EQ(service->secureElement()->amountStatus.limit, card->state().limit);
}

TEST_F(SecureElementServiceTest, ASecondOperationWaitsWhileOneHoldsTheCard)
{
    readAndVerify();
    // Takes the card as another operation would, until the hold is reset.
    auto hold = runTask(channel->beginOperation());
    auto amount = service->getAmountStatus();
    // Twenty rounds of events give the waiting operation every chance to go ahead, so the empty
    // list means that it is held back and not merely slow.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(channel->commands().empty());
    hold.reset();
    runTask(std::move(amount));
    EXPECT_EQ(channel->commands().size(), 3u);

    // Two operations started together: the signing's select, verification and command are
    // not split by the amount refresh's select (which would make the card ask for the PIN).
    channel->clearRecords();
    auto signing = service->signInvoice(signRequest());
    auto refresh = service->getAmountStatus();
    EXPECT_EQ(runTask(std::move(signing)).signResult.totalCounter, 1);
    EXPECT_EQ(runTask(std::move(refresh)).sum, 1'000'000u);
    const auto& sent = channel->sent();
    // Four commands for the signature (select, PIN, sign, amount status) and three for the refresh
    // (select, PIN, amount status).
    ASSERT_EQ(sent.size(), 7u);
    // Commands 0 to 3 must carry the operation of the first, and 4 to 6 that of the fifth.
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(sent[i].operation, sent[i < 4 ? 0 : 4].operation);
    EXPECT_NE(sent[0].operation, sent[4].operation);
}

TEST_F(SecureElementServiceTest, UndecodableSignAnswerKeepsTheRawAnswerAndIsNotSignedAgain)
{
    QTemporaryDir docs;
    // The service is not handed a log; the entry reaches this one through the registry, so it has
    // to be registered before the signature.
    ServiceRegistry::instance().registerLazyAsync<ErrorLogService>(
        [path = docs.path(), s = scheduler]() -> Task<std::shared_ptr<ErrorLogService>> {
            auto creating = ErrorLogService::createInitialized(path, nullptr, s, {});
            co_return co_await creating;
        });
    readAndVerify();
    Bytes rawAnswer;
    channel->setAnswerFilter([&rawAnswer](const Bytes& command, Bytes answer) {
        // Spoils only the answer to the sign command 0x13; the card itself has signed and counted
        // by then.
        if (command.size() > 1 && command[1] == 0x13) {
            answer[48] = 9; // no invoice type
            // The last two bytes are the status word and not part of the signed data, so they are
            // left out of the expected raw answer.
            rawAnswer.assign(answer.begin(), answer.end() - 2);
        }
        return answer;
    });
    EXPECT_EQ(failureCode(service->signInvoice(signRequest())), ResponseCode::seCommunicationFailed);
    // No second sign command: the card has already counted this sale, and another would make a
    // second invoice.
    EXPECT_EQ(channel->commands().size(), 3u);
    EXPECT_EQ(card->state().totalCounter, 1);
    // The counter could not be read from the answer, so the service stops claiming to know it
    // instead of keeping the old state.
    EXPECT_FALSE(service->knownLastInvoice().known);

    // Built only to get the expected hex text in the same form as the service's own error gives
    // it.
    const SignResultDecodeError decoded("", rawAnswer);
    const auto log = runTask(ServiceRegistry::instance().getAsync<ErrorLogService>());
    const DateTime today = scheduler->clock().nowLocal();
    const auto entries = runTask(log->getEntries({today, today}));
    // Found by its metadata key, so other entries of the day do not disturb the search.
    const ErrorLogEntry* kept = nullptr;
    for (const ErrorLogEntry& e : entries)
        if (e.metadata && e.metadata->contains(text::kRawAnswerKey))
            kept = &e;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->category, "APDU_ERROR");
    EXPECT_EQ((*kept->metadata)[text::kRawAnswerKey], decoded.rawAnswerHex());
    EXPECT_EQ(kept->responsePayload, std::optional<std::string>(decoded.rawAnswerHex()));
    // The log is closed while its temporary directory still exists.
    runTask(log->dispose());
}

TEST_F(SecureElementServiceTest, DisposeForgetsTheCard)
{
    readAndVerify();
    EXPECT_TRUE(service->knownLastInvoice().known);
    service->dispose();
    EXPECT_FALSE(service->knownLastInvoice().known);

    auto config = cardConfig();
    // An unsupported card is used for the second half because reading it sets the flag that
    // dispose must clear.
    config.apiVersionAnswer = Bytes(12, 0);
    useCard(config);
    EXPECT_THROW(runTask(service->readSecureElement()), UnsupportedSecureElementException);
    service->dispose();
    EXPECT_FALSE(service->unsupportedCard());
    EXPECT_FALSE(service->secureElement());
}

} // namespace
} // namespace orvane
