/*
 * Drives an Initializer through card reads, PIN entries, removals and shutdown on a simulated
 * card, and checks the screen state, the progress events, the calls on the TaxCore link and the
 * commands sent to the card. The base fixture subscribes to progress and rebuilds the road's
 * Initializer with recording collaborators; the token fixture rebuilds it again with a scripted
 * link and a real token store in memory. The usual order is to prepare files or card, read the
 * card, clear the command record, enter a PIN and then look. State and progress arrive through a
 * scheduler that the tests move by hand, so the helpers flush it before they read.
 */
#include "lifecycle/Initializer.h"

#include "base/Errors.h"
#include "lifecycle/TaxCoreLink.h"
#include "secure_element/Records.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/OperatorInterface.h"
#include "services/state/ProgressService.h"
#include "services/storage/SecureStorageService.h"
#include "support/FakePcsc.h"
#include "support/FiscalRoad.h"
#include "support/LogCapture.h"
#include "support/SampleSale.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using test::FiscalRoad;
using test::kRoadPin;
using test::runTask;
namespace text = initializer_text;

// Has to differ from the road's own PIN, since the refusal cases count on the card rejecting it
// and taking a try.
constexpr const char* kWrongPin = "1111";

// Instruction bytes of the fiscal applet's commands.
constexpr std::uint8_t kVerifyPin = 0x11;
constexpr std::uint8_t kCertificate = 0x04;
constexpr std::uint8_t kAppletVersion = 0x08;
constexpr std::uint8_t kExportKey = 0x07;

// The dialogs finish at once, so no test waits for an operator. Just the unsupported-card dialog
// is counted, because that is the one a test checks.
class RecordingOperatorInterface final : public OperatorInterface {
public:
    Task<> showMessageDialog(std::string, std::string) override { co_return; }
    Task<> openDataExplorer() override { co_return; }
    void closeOpenDialog() override {}
    Task<> showUnsupportedCardDialog() override
    {
        ++unsupportedCardDialogs;
        co_return;
    }
    int unsupportedCardDialogs = 0;
};

// Offline TaxCore: no token can be fetched; counts what card set-up asks of it.
class RecordingTaxCoreLink final : public TaxCoreLink {
public:
    std::string environmentId() override { return "default"; }
    Task<bool> restoreFromCachedToken() override
    {
        ++restores;
        co_return false;
    }
    Task<AuthToken> fetchToken(const std::string&, const std::string&) override
    {
        ++tokenFetches;
        throw SdcException(ResponseCode::networkError);
        // Cannot be reached, but a throw alone does not make a function a coroutine. With the
        // co_return the body is one, and the exception goes to the Task's promise instead of
        // leaving the call directly.
        co_return AuthToken();
    }
    Task<> configureWithToken(const AuthToken&) override { co_return; }
    Task<bool> processOnStartInitCommands() override { co_return true; }
    // Fixed at false whatever was started before; tests tell a started sync by the counter, not by
    // this answer.
    bool isOutboxSyncRunning() override { return false; }
    Task<> startOutboxSync() override
    {
        ++outboxStarts;
        co_return;
    }
    Task<> triggerSync() override { co_return; }
    void stopOutboxSync() override {}
    void startAuditCycle() override { ++auditStarts; }
    void stopAuditCycle() override {}
    void forgetCard() override {}

    // Also serves as a mark of progress: it is 1 once a first PIN entry was accepted and the
    // set-up went on, and stays 0 when the card refused the PIN.
    int restores = 0;
    int tokenFetches = 0;
    int outboxStarts = 0;
    int auditStarts = 0;
};

// A complete sale for the attempt to sign with a card whose set-up failed.
InvoiceRequest saleRequest()
{
    InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(10.0, "A", test::SaleScript::cyrillic),
                                                   PosProtocol::v3);
    request.journalLanguage = "sr-Cyrl-RS";
    return request;
}

// Members are public because the set-up functions in NotPresentCase get the fixture as an argument
// and work on it from outside the class.
class InitializerTest : public ::testing::Test {
public:
    InitializerTest()
    {
        // The lambda holds its own reference and hands out the same instance the fixture
        // subscribes to on the next line; another instance would leave the events list empty.
        ServiceRegistry::instance().registerLazy<ProgressService>([p = progress] { return p; });
        progressEvents = progress->updates().subscribe([this](const ProgressUpdate& u) { events.push_back(u); });
        // Starts from the road's collaborators and replaces just those whose calls are to be
        // counted, so card, environment and state stay the ones the tests reach through the road.
        Initializer::Collaborators c = road.initializerCollaborators();
        c.taxCore = link;
        c.operatorInterface = [ui = ui] { return std::static_pointer_cast<OperatorInterface>(ui); };
        c.startHttpServer = [this] { return startServer(); };
        // Tests enter through road.initializer, so the instance with the recording collaborators
        // has to take its place there.
        road.initializer = std::make_shared<Initializer>(c);
    }
    // The registry is shared by the whole process; without the reset the next test could be given
    // this test's progress service.
    ~InitializerTest() override { ServiceRegistry::instance().reset(); }

    Task<> startServer()
    {
        ++serverStarts;
        co_return;
    }

    // Another card in the reader, made from the road's card settings as changed.
    void replaceCard(const std::function<void(test::ApduCardConfig&)>& change)
    {
        // Edits the road's settings in place, so a second replacement would build on the first.
        // The new card is powered on before the channel is switched to it.
        change(road.config);
        road.card = std::make_shared<test::ApduCard>(road.config);
        road.card->powerOn();
        road.channel->replaceCard(road.card);
    }
    // A plain file where the card's outbox folder belongs.
    void blockOutboxFolder()
    {
        // The folder has to go first, as a file cannot be created where a directory stands. The
        // parent is then made again in case it is missing, and opening for writing creates the
        // empty file that makes a later attempt to create the folder fail.
        ASSERT_TRUE(QDir(road.folder(DataType::outbox)).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(road.uidFolder()));
        QFile placeholder(road.folder(DataType::outbox));
        ASSERT_TRUE(placeholder.open(QIODevice::WriteOnly));
    }
    // What the card reader does at once when the card goes: a new generation, the card
    // fields of the state back to their defaults.
    void removalNoticed()
    {
        // The environment and the held secure element are left alone here; a case that wants the
        // folders reset as well calls reset on the environment itself.
        ++road.generation;
        road.state->resetCardState();
    }

    void readCard() { runTask(road.initializer->initCard()); }
    ResponseCode enterPin(const std::string& pin) { return runTask(road.initializer->initializeWithPin(pin)); }

    // The state once the merged changes are published.
    AppScreenState shown()
    {
        // The flush runs what is already queued, and the 100 ms step makes a delayed publication
        // due. Reading the state without both could return the one from before the operation.
        road.scheduler->flush();
        road.scheduler->advance(std::chrono::milliseconds(100));
        return road.state->currentState();
    }
    int sent(std::uint8_t ins) const
    {
        // Byte 1 of a command APDU is its instruction byte, after the class byte. A command too
        // short to have one counts as 0, and each match adds 1.
        int n = 0;
        for (const Bytes& command : road.channel->commands())
            n += command.size() > 1 && command[1] == ins;
        return n;
    }
    // The last final progress event of the operation.
    std::optional<ProgressUpdate> ended(const std::string& id)
    {
        // Later matches overwrite earlier ones, so in a loop of cases the result belongs to the
        // latest run. Empty if the operation never ended, which is why tests assert on the result
        // before they dereference it.
        road.scheduler->flush();
        std::optional<ProgressUpdate> last;
        for (const ProgressUpdate& u : events)
            if (u.operationId == id && !u.isActive)
                last = u;
        return last;
    }

    FiscalRoad road;
    std::shared_ptr<ProgressService> progress = std::make_shared<ProgressService>();
    // Grows for the whole test in order of arrival and is not cleared between the cases of a loop.
    std::vector<ProgressUpdate> events;
    // Declared after the events list, so it is destroyed before the list its callback appends to.
    Subscription progressEvents;
    std::shared_ptr<RecordingTaxCoreLink> link = std::make_shared<RecordingTaxCoreLink>();
    std::shared_ptr<RecordingOperatorInterface> ui = std::make_shared<RecordingOperatorInterface>();
    int serverStarts = 0;
};

// --- Card read and the first PIN entry.

struct CardReadCase {
    const char* name;
    bool environmentFiles; // TaxCore's parameters and tax rates already on disk
    std::uint64_t sum;     // 1/10000
    // The sum in units, rounded to two decimals, then the limit: 12'345'678 / 10000 = 1234.5678,
    // shown as 1234.57, while a sum of 0 shows as 0.0.
    const char* amount;
    bool auditRequired;
    bool configured; // EnvService.isConfigured, shown as isInitialized
    int syncStarts;  // outbox sync and audit cycle, once the PIN is in
};

class InitializerCardReadTest : public InitializerTest, public ::testing::WithParamInterface<CardReadCase> {};

// Keeps two flags apart. isInitialized follows the files found when the card is read, while
// isConfigured needs the PIN too. With files the pair goes from true/false after the read to
// true/true after the PIN; without them both stay false.
TEST_P(InitializerCardReadTest, ReadPublishesTheCardAndThePinCompletesTheSetUp)
{
    const CardReadCase& c = GetParam();
    if (c.environmentFiles)
        road.writeEnvironmentFiles();
    // Set before the read, because the amount and the audit flag on the screen come from what the
    // read fetched.
    road.card->setSum(c.sum);
    readCard();

    AppScreenState state = shown();
    EXPECT_TRUE(state.isCardPresent);
    EXPECT_EQ(state.seVersion, "3.2.5");
    // An assertion rather than an expectation, since the next line dereferences the pointer.
    ASSERT_TRUE(road.secureElement->secureElement());
    EXPECT_EQ(state.seCertInfo, road.secureElement->secureElement()->certificateInfo);
    EXPECT_FALSE(state.isPinEntered);
    EXPECT_EQ(state.amount, c.amount);
    EXPECT_EQ(state.isAuditRequired, c.auditRequired);
    EXPECT_EQ(state.isInitialized, c.configured);
    EXPECT_FALSE(state.isConfigured);
    EXPECT_FALSE(state.hasError);
    EXPECT_FALSE(state.isCardUnsupported);
    ASSERT_TRUE(ended(text::kCardRead));
    EXPECT_TRUE(ended(text::kCardRead)->success);
    EXPECT_EQ(ended(text::kCardRead)->message, text::kCardReadSuccessfully);

    // Offline: the configured card loads its local set-up, the new one finds no token.
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::allOK);
    state = shown();
    EXPECT_TRUE(state.isPinEntered);
    EXPECT_EQ(state.isInitialized, c.configured);
    EXPECT_EQ(state.isConfigured, c.configured);
    // Both cards get as far as the cached token, but neither fetches one while offline. The PIN
    // entry still answers allOK for the card without files; it just starts no sync.
    EXPECT_EQ(link->restores, 1);
    EXPECT_EQ(link->tokenFetches, 0);
    EXPECT_EQ(link->outboxStarts, c.syncStarts);
    EXPECT_EQ(link->auditStarts, c.syncStarts);
    ASSERT_TRUE(ended(text::kCardInitialization));
    EXPECT_EQ(ended(text::kCardInitialization)->message, text::kCardInitializedSuccessfully);
}

INSTANTIATE_TEST_SUITE_P(Cards, InitializerCardReadTest,
                         ::testing::Values(CardReadCase{"FirstSetUpOffline", false, 0, "0.0 / 1000000.0", false, false,
                                                        0},
                                           CardReadCase{"ConfiguredWithASumToAudit", true, 12'345'678,
                                                        "1234.57 / 1000000.0", true, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Cards that must not sign.

TEST_F(InitializerTest, CardWhoseFoldersCannotBePreparedCannotSign)
{
    // A card that signed before is read again, and its outbox cannot be made.
    road.configureAndEnterPin();
    // Done after a complete set-up, so the second read meets a context that was ready to sign.
    // That read has to drop it; keeping it would let the card go on signing without an outbox.
    blockOutboxFolder();
    readCard();

    EXPECT_EQ(road.env->environmentContext(), nullptr);
    const std::string failure = std::string(text::kCardInitializationFailed) + text::kFoldersNotPrepared;
    ASSERT_TRUE(ended(text::kCardRead));
    EXPECT_FALSE(ended(text::kCardRead)->success);
    EXPECT_EQ(ended(text::kCardRead)->message, failure);
    const AppScreenState state = shown();
    EXPECT_TRUE(state.hasError);
    // The progress ends before the failure row is published, so its text shows over the row's.
    EXPECT_EQ(state.errorMessage, failure);
    EXPECT_FALSE(state.isInitialized);
    EXPECT_FALSE(state.isConfigured);
    EXPECT_FALSE(state.isPinEntered);
    // The card itself was read without trouble, so its certificate stays on show although the
    // set-up failed.
    EXPECT_EQ(state.seCertInfo, road.secureElement->secureElement()->certificateInfo);

    // Cleared here so that the check at the end covers both the PIN entry and the attempt to sign:
    // neither may send a single command.
    road.channel->clearRecords();
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::seIsNotPresent);
    try {
        runTask(road.invoices->fiscalize(saleRequest(), "req1"));
        // Reached only if fiscalize returns normally. An exception of another type is not caught
        // here and fails the test by itself.
        FAIL() << "signed without its folders";
    } catch (const SdcException& e) {
        EXPECT_EQ(e.code(), ResponseCode::seIsNotPresent);
    }
    EXPECT_TRUE(road.channel->commands().empty());
}

// The preparation takes the fixture as a parameter because the cases are built before any fixture
// exists.
struct NotPresentCase {
    const char* name;
    std::function<void(InitializerTest&)> setUp;
};

class InitializerNotPresentTest : public InitializerTest, public ::testing::WithParamInterface<NotPresentCase> {};

TEST_P(InitializerNotPresentTest, PinEntryAnswersNotPresentWithoutAskingTheCard)
{
    GetParam().setUp(*this);
    // Cleared after the preparation, which in one case reads the card and enters a PIN. The sync
    // count is taken at the same point, so starts that belong to the preparation are not held
    // against the PIN entry.
    road.channel->clearRecords();
    const int syncStarts = link->outboxStarts;
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::seIsNotPresent);
    EXPECT_TRUE(road.channel->commands().empty());
    EXPECT_EQ(link->outboxStarts, syncStarts);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitializerNotPresentTest,
                         ::testing::Values(NotPresentCase{"BeforeAnyCardRead", [](InitializerTest&) {}},
                                           NotPresentCase{"ReadyContextButNoSecureElementHeld",
                                                          [](InitializerTest& t) {
    t.road.configureAndEnterPin();
    // Leaves the environment context ready and takes away just the secure element, showing that a
    // ready context alone is not enough to accept a PIN.
    t.road.secureElement->setSecureElement(nullptr);
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitializerTest, UnsupportedCardIsShownAndRefusesThePinWithoutACardExchange)
{
    replaceCard([](test::ApduCardConfig& config) { config.apiVersion = 0; });
    // Answers allOK although the card is refused: start-up as a whole goes on, and the checks
    // below see the server started and the time servers queried.
    EXPECT_EQ(runTask(road.initializer->init()), ResponseCode::allOK);

    const AppScreenState state = shown();
    EXPECT_TRUE(state.isCardPresent);
    EXPECT_TRUE(state.isCardUnsupported);
    EXPECT_TRUE(state.hasError);
    EXPECT_FALSE(state.isInitialized);
    EXPECT_FALSE(state.isConfigured);
    EXPECT_FALSE(state.isPinEntered);
    EXPECT_EQ(ui->unsupportedCardDialogs, 1);
    EXPECT_EQ(serverStarts, 1);
    EXPECT_FALSE(road.ntp->queried.empty());
    ASSERT_TRUE(ended(text::kCardRead));
    EXPECT_FALSE(ended(text::kCardRead)->success);
    EXPECT_EQ(ended(text::kCardRead)->message, text::kUnsupportedCard);

    road.channel->clearRecords();
    // The code differs from the one for a missing card, so a caller can tell an unsupported card
    // from none. It comes from what the read found out, as no command is sent.
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::seProtocolMismatch);
    EXPECT_TRUE(road.channel->commands().empty());
}

TEST_F(InitializerTest, FailedReadAsksForReinsertionAndStillStartsServerAndClock)
{
    // No progress service: the failure row shows as published, not covered by a progress text.
    ServiceRegistry::instance().reset();
    struct Case {
        const char* name;
        bool readBefore; // a record of an earlier read is still held
    };
    // The order matters: the second case leaves a secure element held in the road, so the case
    // with nothing held has to run first.
    for (const Case& c : {Case{"nothing held", false}, Case{"earlier record held", true}}) {
        SCOPED_TRACE(c.name);
        // Undoes the removal at the end of the previous pass; the first pass starts with the card
        // in place anyway.
        road.card->insert();
        road.card->powerOn();
        if (c.readBefore) {
            road.configureAndEnterPin();
            // Puts the card fields on the screen back to their defaults while the secure element
            // stays held, so whatever the checks below find there was published by the failed
            // read.
            road.state->resetCardState();
        }
        road.card->remove();
        // The counter runs on across both passes, so each one checks for exactly one more start.
        const int serversBefore = serverStarts;
        EXPECT_EQ(runTask(road.initializer->init()), ResponseCode::allOK);

        const AppScreenState state = shown();
        EXPECT_TRUE(state.hasError);
        EXPECT_EQ(state.errorMessage, text::kRemoveAndReinsert);
        EXPECT_FALSE(state.isInitialized);
        EXPECT_FALSE(state.isConfigured);
        EXPECT_FALSE(state.isPinEntered);
        const auto held = road.secureElement->secureElement();
        EXPECT_EQ(state.seCertInfo, held ? held->certificateInfo : nullptr);
        // Guards the case itself: if the held record did not match the case's name, the
        // certificate check above would pass without testing what it should.
        EXPECT_EQ(c.readBefore, held != nullptr);
        EXPECT_EQ(serverStarts, serversBefore + 1);
        EXPECT_TRUE(road.time->started());
    }
}

// --- Card removed while it is read.

enum class RemovedAt { answer, mrcLookup };

struct RemovalCase {
    const char* name;
    RemovedAt at;
    std::uint8_t ins;   // the command whose answer is on its way (RemovedAt::answer)
    bool takenOut;      // the card is gone for the following commands as well
    bool foldersReset;  // the removal's folder reset has run before the Initializer resumes
    bool foldersBefore; // the folders were prepared before the removal
    bool contextStays;  // loaded by the environment store itself before the removal was noticed
};

class InitializerRemovalTest : public InitializerTest, public ::testing::WithParamInterface<RemovalCase> {
protected:
    // Runs inside the answer filter or the MRC lookup, so the removal is complete before the
    // Initializer sees the awaited result. Screen state and generation change first, then the card
    // stops answering, then the folders are reset, the last two only where the case asks for them.
    void removeCard()
    {
        removalNoticed();
        if (GetParam().takenOut)
            road.card->remove();
        if (GetParam().foldersReset)
            road.env->reset();
    }
};

TEST_P(InitializerRemovalTest, ReadThatOutlivesItsCardBringsNothingBack)
{
    const RemovalCase& c = GetParam();
    road.writeEnvironmentFiles();
    if (c.at == RemovedAt::answer) {
        // The answer is passed on unchanged, so the command itself succeeds. The read cannot learn
        // of the removal from an error here and has to notice it by other means before it
        // publishes.
        road.channel->setAnswerFilter([this, ins = c.ins](const Bytes& command, Bytes answer) {
            if (command.size() > 1 && command[1] == ins)
                removeCard();
            return answer;
        });
    } else {
        road.env = EnvService::create(road.files, road.scheduler,
                                      [this](std::optional<std::string>) -> Task<std::string> {
                                          // The card goes before the lookup answers, so a valid
                                          // MRC arrives for a card that is no longer there.
                                          removeCard();
                                          co_return std::string(test::kRoadMrc);
                                      });
    }
    readCard();

    // The uid is left only if the folders were prepared and no reset followed: true and not false
    // gives a uid for the key export case, true and not true gives none when the folders were
    // reset during the lookup.
    EXPECT_EQ(road.env->uid().has_value(), c.foldersBefore && !c.foldersReset);
    EXPECT_EQ(road.env->environmentContext() != nullptr, c.contextStays);
    const AppScreenState state = shown();
    EXPECT_FALSE(state.isCardPresent);
    EXPECT_FALSE(state.isCardUnsupported);
    EXPECT_FALSE(state.isPinEntered);
    EXPECT_FALSE(state.isInitialized);
    EXPECT_FALSE(state.seVersion);
    EXPECT_FALSE(state.amount);
    EXPECT_EQ(state.seCertInfo, nullptr);
    // A card taken out during a read is no failure to report: the screen goes back to having no
    // card, with no error left over from the read.
    EXPECT_FALSE(state.hasError);
    EXPECT_FALSE(state.errorMessage);
    // The read's progress ends, without an error text.
    EXPECT_TRUE(progress->operations().empty());
    ASSERT_TRUE(ended(text::kCardRead));
    EXPECT_FALSE(ended(text::kCardRead)->success);
    EXPECT_FALSE(ended(text::kCardRead)->error);
}

// The foldersBefore values follow the order of the read: the certificate and the applet version
// are asked for before the folders exist, the key export and the MRC lookup come after.
INSTANTIATE_TEST_SUITE_P(
    Moments, InitializerRemovalTest,
    ::testing::Values(
        RemovalCase{"WhileTheCertificateIsRead", RemovedAt::answer, kCertificate, false, false, false, false},
        RemovalCase{"TakenOutDuringTheRead", RemovedAt::answer, kAppletVersion, true, false, false, false},
        RemovalCase{"WhileTheKeyIsExported", RemovedAt::answer, kExportKey, false, false, true, false},
        RemovalCase{"WhileTheMrcIsLookedUp", RemovedAt::mrcLookup, 0, false, false, true, true},
        RemovalCase{"FoldersResetWhileTheMrcIsLookedUp", RemovedAt::mrcLookup, 0, false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- PIN entry.

struct ConcurrentPinCase {
    const char* name;
    std::vector<std::string> pins; // started in this order before the loop runs
    std::vector<ResponseCode> answers;
    int verifications;
    int triesLeft;
    int setUps; // first-time set-ups run to their end
};

class InitializerConcurrentPinTest : public InitializerTest, public ::testing::WithParamInterface<ConcurrentPinCase> {};

TEST_P(InitializerConcurrentPinTest, SamePinQueuedBehindSharesTheAnswerOtherPinRunsItsOwn)
{
    const ConcurrentPinCase& c = GetParam();
    road.writeEnvironmentFiles();
    readCard();
    road.channel->clearRecords();

    std::vector<Task<ResponseCode>> entries;
    // All entries are created before the first is run to its end, so the later ones find an
    // earlier one pending. Run one after the other, two wrong PINs would be verified twice and
    // leave 3 of 5 tries instead of 4.
    for (const std::string& pin : c.pins)
        entries.push_back(road.initializer->initializeWithPin(pin));
    std::vector<ResponseCode> answers;
    // The answers are collected in the order of entry, so they can be compared with the case's
    // list position by position.
    for (Task<ResponseCode>& entry : entries)
        answers.push_back(runTask(std::move(entry)));

    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(sent(kVerifyPin), c.verifications);
    EXPECT_EQ(road.card->state().pinTriesLeft, c.triesLeft);
    EXPECT_EQ(link->restores, c.setUps);
}

// In the last case the two right PINs share one verification and the wrong one needs its own,
// which gives 2 verifications, 5 - 1 = 4 tries left and a single set-up.
INSTANTIATE_TEST_SUITE_P(
    Queues, InitializerConcurrentPinTest,
    ::testing::Values(
        ConcurrentPinCase{
            "SameRightPinTwice", {kRoadPin, kRoadPin}, {ResponseCode::allOK, ResponseCode::allOK}, 1, 5, 1},
        ConcurrentPinCase{
            "SameWrongPinTwice", {kWrongPin, kWrongPin}, {ResponseCode::pinNotOK, ResponseCode::pinNotOK}, 1, 4, 0},
        ConcurrentPinCase{"OtherPinQueuedBehind",
                          {kRoadPin, kRoadPin, kWrongPin},
                          {ResponseCode::allOK, ResponseCode::allOK, ResponseCode::pinNotOK},
                          2,
                          4,
                          1}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the card is set up, the PIN that was accepted is recognised without the card, while any
// other PIN still goes to the card for its verdict.
TEST_F(InitializerTest, PinOnceReadySkipsTheCardForTheSamePinAndVerifiesAnother)
{
    road.configureAndEnterPin();
    struct Case {
        const char* pin;
        ResponseCode answer;
        int verifications;
        bool syncStarted;
    };
    for (const Case& c :
         {Case{kRoadPin, ResponseCode::allOK, 0, true}, Case{kWrongPin, ResponseCode::pinNotOK, 1, false}}) {
        SCOPED_TRACE(c.pin);
        road.channel->clearRecords();
        const int outboxBefore = link->outboxStarts;
        const int auditBefore = link->auditStarts;
        EXPECT_EQ(enterPin(c.pin), c.answer);
        EXPECT_EQ(sent(kVerifyPin), c.verifications);
        // A verification takes two commands, so the total is 2 for the wrong PIN and 0 for the
        // known one. Checking the total as well as the verify count shows that nothing else was
        // sent.
        EXPECT_EQ(road.channel->commands().size(), std::size_t(c.verifications ? 2 : 0)); // select and verify
        EXPECT_EQ(link->outboxStarts, outboxBefore + int(c.syncStarted));
        EXPECT_EQ(link->auditStarts, auditBefore + int(c.syncStarted));
        // Holds for the wrong PIN too: a refusal after the set-up does not undo the earlier PIN
        // entry or the configuration.
        const AppScreenState state = shown();
        EXPECT_TRUE(state.isPinEntered);
        EXPECT_TRUE(state.isInitialized);
        EXPECT_TRUE(state.isConfigured);
    }
}

TEST_F(InitializerTest, RefusedPinDuringFirstSetUpEndsItsProgressWithTheCode)
{
    road.writeEnvironmentFiles();
    readCard();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        ResponseCode answer;
    };
    // The lock is not undone between the passes, so the locked case has to come last.
    const std::vector<Case> cases = {
        {"wrong PIN", [] {}, ResponseCode::pinNotOK},
        {"locked card", [this] { road.card->lock(); }, ResponseCode::cardLocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(enterPin(kWrongPin), c.answer);
        // The message is built from a fixed start, the text of the response code and a closing
        // bracket, so the two cases differ in the code alone.
        const std::string failure = std::string(text::kPinVerificationFailed) + response_code::codeText(c.answer) + ")";
        ASSERT_TRUE(ended(text::kCardInitialization));
        EXPECT_FALSE(ended(text::kCardInitialization)->success);
        EXPECT_EQ(ended(text::kCardInitialization)->message, failure);
        const AppScreenState state = shown();
        EXPECT_EQ(state.errorMessage, failure);
        EXPECT_FALSE(state.isPinEntered);
        EXPECT_FALSE(state.isConfigured);
        // A refused PIN ends the set-up before the cached token is even asked for, and no sync is
        // started.
        EXPECT_EQ(link->restores, 0);
        EXPECT_EQ(link->outboxStarts, 0);
        EXPECT_TRUE(progress->operations().empty());
    }
}

TEST_F(InitializerTest, TheRightPinAfterAWrongOneNoLongerShowsThePinFailure)
{
    road.writeEnvironmentFiles();
    readCard();
    EXPECT_EQ(enterPin(kWrongPin), ResponseCode::pinNotOK);
    // Makes sure the failure really was on the screen; otherwise its absence after the right PIN
    // would prove nothing.
    ASSERT_TRUE(shown().hasError);

    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::allOK);
    const AppScreenState state = shown();
    EXPECT_TRUE(state.isPinEntered);
    EXPECT_FALSE(state.hasError);
    EXPECT_EQ(state.errorMessage, std::nullopt);
    // The entry kept for the operation has to go as well as the text on the screen, as both are
    // part of the published state.
    EXPECT_EQ(state.operationErrors.count(LoadingOperation::cardInitialization), 0u);
}

TEST_F(InitializerTest, ShutdownWaitsForAStalledConfigWriteOnlyUpToItsBound)
{
    road.configureAndEnterPin();
    // Lets earlier config writes finish, so that none of them is still using the temporary file
    // when the fifo takes its place.
    runTask(road.env->flushConfigWrites());
    // The config's temporary is a fifo nobody reads: the write hangs in its open, as it
    // would on a stalled disk.
    const QString config = road.uidFolder() + QLatin1Char('/')
        + QString::fromStdString(EnvService::dataFileName(test::cardKeys().identity.uid, ConfigFileType::config));
    const QByteArray stalled = QFile::encodeName(config + QStringLiteral(".tmp"));
    ::unlink(stalled.constData());
    // Opening a fifo for writing blocks until someone opens it for reading, which holds the write
    // up for as long as the test likes. The call fails if the path exists, hence the unlink just
    // before it.
    ASSERT_EQ(::mkfifo(stalled.constData(), 0600), 0);
    road.env->updateConfigData(Json{{"lastSyncAttemptTime", "2024-05-01T12:00:00.000"}});

    bool stopped = false;
    // The coroutine reaches its captures through the lambda object, so that object is kept in a
    // named variable that outlives the running task; a temporary would leave the captures
    // dangling.
    auto stop = [&]() -> Task<> {
        auto stopping = road.initializer->shutdown();
        co_await stopping;
        stopped = true;
    };
    auto running = stop();
    // Stops one millisecond short of the bound. The scheduler's time is simulated, so the 100 ms
    // of real waiting after it only give a shutdown that ends too early the chance to show itself.
    road.scheduler->advance(Initializer::kConfigFlushBound - std::chrono::milliseconds(1));
    EXPECT_FALSE(test::waitUntil([&] { return stopped; }, std::chrono::milliseconds(100)));
    road.scheduler->advance(std::chrono::milliseconds(1));
    // The ten seconds are real time and just keep a failing test from hanging; the bound under
    // test has already passed on the scheduler.
    EXPECT_TRUE(test::waitUntil([&] { return stopped; }, std::chrono::seconds(10))) << "shutdown waited past its bound";

    // The disk answers again: the write that was left goes on to its end by itself.
    std::thread reader([stalled] {
        // Opening the read end releases the writer's blocked open. The path is captured by value,
        // so the thread does not depend on the local variable.
        const int fd = ::open(stalled.constData(), O_RDONLY);
        char buffer[4096];
        // Reads and discards until read returns 0, which on a fifo means the writer has closed its
        // end. Stopping sooner could break the write off halfway.
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    });
    reader.join();
    // Waits for the released write to finish before the leftover path is removed and the fixture
    // is torn down.
    runTask(road.env->flushConfigWrites());
    ::unlink(stalled.constData());
}

// --- The online road's token.

// Online TaxCore: fetches answer the scripted token (or fail) and every call is written
// down in its order, with what the store held when the fetch began.
class TokenTaxCoreLink final : public TaxCoreLink {
public:
    std::string environmentId() override { return "default"; }
    // Not written to the call list, so the expected lists start with the fetch or the
    // configuration.
    Task<bool> restoreFromCachedToken() override { co_return false; }
    Task<AuthToken> fetchToken(const std::string& address, const std::string& pin) override
    {
        // Read before the call is noted, so the entry shows the store as the fetch found it. The
        // entry is added before a possible failure, which is why a failed fetch leaves a trace
        // too.
        auto reading = storage->readToken("default");
        const bool stored = (co_await reading).has_value();
        calls.push_back("fetch " + address + " " + pin + (stored ? " (a token stored)" : " (none stored)"));
        if (!fetched)
            throw SdcException(ResponseCode::networkError);
        co_return *fetched;
    }
    Task<> configureWithToken(const AuthToken& token) override
    {
        calls.push_back("configure " + token.token);
        co_return;
    }
    Task<bool> processOnStartInitCommands() override
    {
        calls.push_back("commands");
        co_return true;
    }
    bool isOutboxSyncRunning() override { return outboxRunning; }
    Task<> startOutboxSync() override { co_return; }
    Task<> triggerSync() override
    {
        calls.push_back("sync");
        co_return;
    }
    void stopOutboxSync() override {}
    void startAuditCycle() override {}
    void stopAuditCycle() override {}
    void forgetCard() override {}

    // Null until the fixture sets it, and fetchToken uses it without a check, so it has to be set
    // before the first PIN entry.
    std::shared_ptr<SecureStorageService> storage;
    std::optional<AuthToken> fetched;
    bool outboxRunning = false;
    std::vector<std::string> calls;
};

class InitializerTokenTest : public InitializerTest {
public:
    // The base constructor has already built an Initializer with the offline link; this one
    // replaces it, so the base's link counters say nothing about these tests. The server start is
    // set again because the collaborators are taken afresh from the road.
    InitializerTokenTest()
    {
        // The link and the Initializer share one store, so what the link sees at a fetch is
        // exactly what the Initializer left there.
        tokens->storage = storage;
        Initializer::Collaborators c = road.initializerCollaborators();
        c.taxCore = tokens;
        c.secureStorage = [s = storage] { return s; };
        c.startHttpServer = [this] { return startServer(); };
        road.initializer = std::make_shared<Initializer>(c);
        road.connectivity->online = true;
    }
    std::optional<AuthToken> stored() { return runTask(storage->readToken("default")); }
    // Needs a card that has been read, since it dereferences the held secure element and its
    // certificate.
    std::string address() const
    {
        return taxCoreApiUrlFromCertificate(*road.secureElement->secureElement()->certificateInfo);
    }

    // Declared before the storage service that is built from it. The road belongs to the base
    // class, so its scheduler already exists at this point.
    std::shared_ptr<SecureStorage> secure = std::make_shared<SecureStorage>(
        std::make_shared<test::MemorySecretStore>(), road.scheduler,
        [](std::string_view, std::string_view, std::string_view) {});
    std::shared_ptr<SecureStorageService> storage = std::make_shared<SecureStorageService>(secure);
    std::shared_ptr<TokenTaxCoreLink> tokens = std::make_shared<TokenTaxCoreLink>();
};

// The expiry dates lie decades to either side of the present, so the tests do not depend on the
// day they run. The fresh token has a date of its own, so a log line shows which token was used.
const AuthToken kValid{"stored-valid", "2099-01-01T00:00:00Z"};
const AuthToken kExpired{"stored-expired", "2000-01-01T00:00:00Z"};
const AuthToken kFresh{"fresh", "2098-06-01T12:00:00Z"};

struct StoredTokenCase {
    const char* name;
    std::optional<AuthToken> storedBefore;
    bool fetches;
    const char* logged;
};

class InitializerStoredTokenTest : public InitializerTokenTest,
                                   public ::testing::WithParamInterface<StoredTokenCase> {};

TEST_P(InitializerStoredTokenTest, OnlineSetUpReusesAValidStoredTokenAndFetchesInPlaceOfAnyOther)
{
    const StoredTokenCase& c = GetParam();
    tokens->fetched = kFresh;
    if (c.storedBefore)
        runTask(storage->saveToken(*c.storedBefore, "default"));
    readCard();
    // Created after the card read, so the log checks cover the PIN entry alone.
    test::LogCapture logs;
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::allOK);
    // An expired token is deleted before the fetch begins.
    const std::vector<std::string> expected = c.fetches
        ? std::vector<std::string>{"fetch " + address() + " " + kRoadPin + " (none stored)", "configure fresh",
                                   "commands"}
        : std::vector<std::string>{"configure stored-valid", "commands"};
    EXPECT_EQ(tokens->calls, expected);
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    // Checked in both directions: the line has to be there after a fetch and must be missing when
    // the stored token was used.
    EXPECT_EQ(logs.contains("Token fetched successfully (expires: 2098-06-01T12:00:00Z)"), c.fetches);
    EXPECT_EQ(logs.contains("Fetching new token"), c.fetches);
}

// With no token stored the log says cached: false but expired: true, so a missing token counts as
// expired and leads to the same fetch.
INSTANTIATE_TEST_SUITE_P(
    Stores, InitializerStoredTokenTest,
    ::testing::Values(StoredTokenCase{"Valid", kValid, false, "Using cached token (expires: 2099-01-01T00:00:00Z)"},
                      StoredTokenCase{"Expired", kExpired, true, "Fetching new token (cached: true, expired: true)"},
                      StoredTokenCase{"None", std::nullopt, true, "Fetching new token (cached: false, expired: true)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitializerTokenTest, FailedFetchAfterAnExpiredTokenLeavesNoTokenStored)
{
    runTask(storage->saveToken(kExpired, "default"));
    readCard();
    // No token is scripted, so the fetch throws. Unlike the offline set-up, which answers allOK,
    // an online set-up passes the failure on to whoever entered the PIN.
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::networkError);
    EXPECT_EQ(stored(), std::nullopt);
    // Stops the test before the index below could run past the end, and shows that no
    // configuration followed the failed fetch.
    ASSERT_EQ(tokens->calls.size(), 1u);
    EXPECT_EQ(tokens->calls[0], "fetch " + address() + " " + kRoadPin + " (none stored)");
}

TEST_F(InitializerTokenTest, SamePinAgainRefreshesTheTokenInTheBackground)
{
    // Set up offline, so that no online step of the set-up runs behind the test's back.
    road.connectivity->online = false;
    road.configureAndEnterPin();
    road.connectivity->online = true;
    // Drops whatever the set-up recorded, so the list holds just the calls made by the second PIN
    // entry.
    tokens->calls.clear();
    tokens->fetched = kFresh;
    tokens->outboxRunning = true;
    test::LogCapture logs;
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::allOK);
    road.scheduler->flush();
    // The refresh can still be running when the PIN entry has answered, so the test waits for
    // three calls before it compares. The refresh ends with a sync, where a first set-up ends with
    // the start commands.
    ASSERT_TRUE(test::waitUntil([&] { return tokens->calls.size() >= 3; }));
    EXPECT_EQ(tokens->calls,
              (std::vector<std::string>{"fetch " + address() + " " + kRoadPin + " (none stored)", "configure fresh",
                                        "sync"}));
    EXPECT_TRUE(logs.contains("Background token refresh successful (expires: 2098-06-01T12:00:00Z)"));

    // Offline nothing is fetched; a line says so.
    tokens->calls.clear();
    road.connectivity->online = false;
    test::LogCapture offline;
    EXPECT_EQ(enterPin(kRoadPin), ResponseCode::allOK);
    road.scheduler->flush();
    // Waiting for the line shows that the refresh got as far as its offline check. Without it the
    // empty call list could simply mean that nothing had run yet.
    ASSERT_TRUE(test::waitUntil([&] { return offline.contains(text::kOfflineTokenRefresh); }));
    EXPECT_TRUE(tokens->calls.empty());
}

} // namespace
} // namespace orvane
