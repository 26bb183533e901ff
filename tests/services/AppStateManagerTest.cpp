/*
 * Drives the screen state record and the manager that publishes it, with virtual time in place of
 * real waiting. Partial changes gather in a pending record that goes out 50 ms after the last one,
 * whereas replaced records, resets and the end of an operation go out without any time passing.
 * Operation calls reach the state by way of the progress service in the registry, whose events the
 * manager listens to. The fixture collects what the stream delivers, so the manager's tests run
 * the scheduler before they look at the collected records.
 */
#include "services/state/AppStateManager.h"

#include "services/registry/ServiceRegistry.h"
#include "services/state/ProgressService.h"
#include "support/ManualScheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes a new object on each call. Two results with the same name are therefore different
// certificates to a record, which compares them by identity.
std::shared_ptr<const CertificateInfo> certificate(const std::string& commonName)
{
    auto info = std::make_shared<CertificateInfo>();
    info->commonName = commonName;
    info->country = "RS";
    return info;
}

// ---- the record ----

TEST(AppScreenStateTest, DefaultTextForm)
{
    // The whole text is compared, so a changed default, order or field name fails here. The PIN
    // attempts start at 5, not 0.
    EXPECT_EQ(AppScreenState{}.toString(),
              "AppScreenState{readers: [], selectedReader: null, isCardPresent: false, isPinEntered: false, "
              "isCardUnsupported: false, isInitialized: false, isConfigured: false, isInitializing: false, "
              "isAuditRequired: false, hasPermission: false, messages: [], isServerRunning: false, "
              "serverStatus: n/a, pinAttemptsCount: 5, seVersion: null, seCertInfo: null, amount: null, "
              "hasError: false, errorMessage: null}");
}

// The expected text omits the loading kind, progress message, progress and operation errors,
// although all four are set. A listed field that is absent would be written as null instead.
TEST(AppScreenStateTest, TextFormWritesValuesAndLeavesOutProgressFields)
{
    AppScreenState state;
    state.readers = {"Reader A", "Reader B"};
    state.selectedReader = "Reader B";
    state.isCardPresent = true;
    state.messages = {"m"};
    state.seVersion = "3.2.5";
    state.seCertInfo = certificate("Shop");
    state.amount = "1.0 / 1000000.0";
    state.hasError = true;
    state.errorMessage = "Wrong PIN";
    state.loadingOperation = LoadingOperation::pinVerification;
    state.progressMessage = "Verifying";
    state.progress = 0.5;
    state.operationErrors[LoadingOperation::pinVerification] = "Wrong PIN";

    // The certificate is written as two lines, CN and then C, so the text of a record can itself
    // contain a line break.
    EXPECT_EQ(state.toString(),
              "AppScreenState{readers: [Reader A, Reader B], selectedReader: Reader B, isCardPresent: true, "
              "isPinEntered: false, isCardUnsupported: false, isInitialized: false, isConfigured: false, "
              "isInitializing: false, isAuditRequired: false, hasPermission: false, messages: [m], "
              "isServerRunning: false, serverStatus: n/a, pinAttemptsCount: 5, seVersion: 3.2.5, "
              "seCertInfo: CN=Shop\nC=RS, amount: 1.0 / 1000000.0, hasError: true, errorMessage: Wrong PIN}");
}

// Each copy departs from the first record in at most one field, so a failing line names the field
// that equality treats wrongly.
TEST(AppScreenStateTest, CertificateComparesByIdentityAndHashFollowsEquality)
{
    const auto shared = certificate("Shop");
    AppScreenState a;
    a.seCertInfo = shared;
    AppScreenState b = a;
    AppScreenState c = a;
    c.seCertInfo = certificate("Shop"); // same content, another object
    AppScreenState d = a;
    // Operation errors are missing from the text form but still count for equality, as does the
    // progress below.
    d.operationErrors[LoadingOperation::auditExport] = "x";
    AppScreenState e = a;
    e.progress = 0.0;

    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AppScreenState>{}(a), std::hash<AppScreenState>{}(b));
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_NE(a, e) << "a progress of 0 is not the absent progress";
    // Five records go in, and the first two are equal and share a hash, so they take one place: 5
    // - 1 = 4.
    const std::unordered_set<AppScreenState> set{a, b, c, d, e};
    EXPECT_EQ(set.size(), 4u);
}

// ---- the manager ----

class AppStateManagerTest : public ::testing::Test {
protected:
    // The progress service is registered before the manager's deferred subscription runs, so there
    // is one to find. Clearing at the end drops the replayed record, and each test counts from
    // zero.
    AppStateManagerTest()
    {
        registerProgress();
        manager = AppStateManager::create(scheduler, registry);
        m_sub = manager->stream().subscribe([this](const AppScreenState& s) { published.push_back(s); });
        scheduler->advance(0ms); // the creation's deferred progress subscription, and the replay
        published.clear();
    }

    // The restart tests call this again after emptying the registry; the factory then makes a new
    // service, distinct from the one handed out before.
    void registerProgress()
    {
        registry.registerLazy<ProgressService>([] { return std::make_shared<ProgressService>(); });
    }
    // Returns the instance the manager also uses, as long as the registry has not been emptied in
    // between.
    std::shared_ptr<ProgressService> progress() { return registry.get<ProgressService>(); }

    // A record published with replaceState, as the starting point of a case.
    void publishStart(const AppScreenState& state)
    {
        // The flush delivers the record and the clear then forgets it, so a case sees only what
        // its own calls publish. If the record equals the current one nothing is delivered, and
        // the clear does no harm.
        manager->replaceState(state);
        scheduler->flush();
        published.clear();
    }

    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    ServiceRegistry registry;
    std::shared_ptr<AppStateManager> manager;
    // Records in the order of delivery. A pending record does not show up here until it is
    // published.
    std::vector<AppScreenState> published;

private:
    // Declared last and so destroyed first, while the vector its callback writes to still exists.
    Subscription m_sub;
};

// Shows that the wait restarts with each change and that the fields of all three changes end up in
// one record.
TEST_F(AppStateManagerTest, BurstIsPublishedOnce50msAfterTheLastChange)
{
    manager->updateState({.isCardPresent = true});
    scheduler->advance(10ms);
    manager->updateState({.readers = std::vector<std::string>{"R1"}});
    scheduler->advance(10ms);
    manager->updateState({.seVersion = "3.2.5"});
    // The changes came at 0, 10 and 20 ms, so the record is due at 20 + 50 = 70. This step stops
    // at 69, and the next one reaches the deadline.
    scheduler->advance(49ms);
    EXPECT_THAT(published, IsEmpty());
    EXPECT_EQ(manager->currentState(), AppScreenState{}) << "the pending record is not the current one";

    scheduler->advance(1ms);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].isCardPresent);
    EXPECT_THAT(published[0].readers, ElementsAre("R1"));
    EXPECT_EQ(published[0].seVersion, "3.2.5");
    EXPECT_EQ(manager->currentState(), published[0]);

    // A further second shows that the first two changes left no publication of their own behind.
    scheduler->advance(1s);
    EXPECT_EQ(published.size(), 1u);
}

// A message change names a kind by the text its messages begin with, here the one ending in a
// colon and a blank. The other message has to survive both the replacement and the removal.
TEST_F(AppStateManagerTest, AMessageChangeReplacesItsKindAndKeepsWhatWasQueuedBeforeIt)
{
    AppScreenState start;
    start.messages = {"Plug-in not loaded", "Rejected: 1"};
    publishStart(start);
    // These two fields are still pending when the message change arrives. It must merge with them;
    // starting again from the published record would lose both.
    manager->updateState({.amount = "12.5 / 1000000.0", .isAuditRequired = true});
    manager->updateState({.message = MessageChange{"Rejected: ", "Rejected: 2"}});
    scheduler->advance(50ms);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].amount, "12.5 / 1000000.0");
    EXPECT_TRUE(published[0].isAuditRequired);
    EXPECT_THAT(published[0].messages, ElementsAre("Plug-in not loaded", "Rejected: 2"));

    // Without a new text the change only removes the kind. The amount stays, as it is part of the
    // published record by now.
    manager->updateState({.message = MessageChange{"Rejected: ", std::nullopt}});
    scheduler->advance(50ms);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_THAT(published[1].messages, ElementsAre("Plug-in not loaded"));
    EXPECT_EQ(published[1].amount, "12.5 / 1000000.0");
}

TEST_F(AppStateManagerTest, UpdateThatChangesNothingPublishesNothing)
{
    // The card flag already has this value and a reader given as none means no change, so the
    // merged record equals the current one. Waiting 100 ms covers the 50 ms window twice.
    manager->updateState({.isCardPresent = false, .selectedReader = std::nullopt});
    scheduler->advance(100ms);
    EXPECT_THAT(published, IsEmpty());
}

// An absent field keeps its value, with one exception: an update that does not name a loading kind
// clears it. The reader has two levels of optional, where an empty outer one keeps the reader and
// an empty inner one clears it.
TEST_F(AppStateManagerTest, UpdateKeepsFieldsGivenAsNoneButNotTheLoadingOperation)
{
    struct Case {
        const char* name;
        StateChanges change;
        std::function<void(const AppScreenState&)> check;
    };
    AppScreenState start;
    start.selectedReader = "R1";
    start.seVersion = "3.2.5";
    start.seCertInfo = certificate("Shop");
    start.errorMessage = "old";
    start.isInitializing = true;
    start.loadingOperation = LoadingOperation::cardInitialization;
    start.progressMessage = "Reading";
    start.progress = 0.3;
    const Case cases[] = {
        { "selectedReader none keeps the reader", { .selectedReader = std::nullopt },
            [](const AppScreenState& s) { EXPECT_EQ(s.selectedReader, "R1"); } },
        { "selectedReader given as no reader clears it (the reader was unplugged)",
            { .selectedReader = std::optional<std::string>() },
            [](const AppScreenState& s) { EXPECT_EQ(s.selectedReader, std::nullopt); } },
        { "absent seVersion, certificate and error keep theirs", { .hasError = true },
            [&](const AppScreenState& s) {
                EXPECT_EQ(s.seVersion, "3.2.5");
                // Compares pointers, so the update has to carry over the same certificate object;
                // an equal copy would fail.
                EXPECT_EQ(s.seCertInfo, start.seCertInfo);
                EXPECT_EQ(s.errorMessage, "old");
            } },
        { "card present during an operation clears only the kind", { .isCardPresent = true },
            [](const AppScreenState& s) {
                // Only the kind goes. The operation still counts as running, with its message and
                // its progress of 0.3, so a card event in the middle does not end it.
                EXPECT_EQ(s.loadingOperation, std::nullopt);
                EXPECT_TRUE(s.isInitializing);
                EXPECT_EQ(s.progressMessage, "Reading");
                EXPECT_EQ(s.progress, 0.3);
            } },
        { "a given kind replaces the kind", { .loadingOperation = LoadingOperation::auditExport },
            [](const AppScreenState& s) { EXPECT_EQ(s.loadingOperation, LoadingOperation::auditExport); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publishStart(AppScreenState{});
        // Puts the same record back for each case, since the case before has changed it and has
        // lost its loading kind.
        publishStart(start);
        manager->updateState(c.change);
        scheduler->advance(50ms);
        // One record is due even where the reader is kept, because leaving out the kind turns it
        // from cardInitialization to none.
        ASSERT_EQ(published.size(), 1u);
        c.check(published[0]);
    }
}

// Fills fields on both sides of the line the reset draws: those of the readers and the server
// stay, those of the card, its PIN, amount and errors go back to defaults.
TEST_F(AppStateManagerTest, ResetCardStateDropsPendingAndKeepsReaderAndServerFields)
{
    AppScreenState start;
    start.readers = {"R1", "R2"};
    start.selectedReader = "R2";
    start.isServerRunning = true;
    start.isCardPresent = true;
    start.isPinEntered = true;
    start.isConfigured = true;
    start.seVersion = "3.2.5";
    start.seCertInfo = certificate("Shop");
    start.amount = "1.0 / 2.0";
    start.hasError = true;
    start.errorMessage = "e";
    start.pinAttemptsCount = 2;
    start.operationErrors[LoadingOperation::pinVerification] = "e";
    publishStart(start);

    // Still pending when the reset comes. Were it kept, a second record would follow within the
    // 100 ms or the audit flag would show in the first.
    manager->updateState({.isAuditRequired = true});
    manager->resetCardState();
    scheduler->advance(100ms);

    // Fields not named here are expected at their defaults, so the PIN attempts return from 2 to 5
    // and the operation errors are empty.
    AppScreenState expected;
    expected.readers = {"R1", "R2"};
    expected.selectedReader = "R2";
    expected.isServerRunning = true;
    // The starting record had no permission; the reset itself sets it.
    expected.hasPermission = true;
    EXPECT_THAT(published, ElementsAre(expected));
}

// Replacing does not wait for the window, discards what was pending, and stays silent when the
// record equals the current one.
TEST_F(AppStateManagerTest, ReplaceStatePublishesAtOnceOnlyWhenDifferent)
{
    AppScreenState next;
    next.isServerRunning = true;
    manager->updateState({.isCardPresent = true});
    manager->replaceState(next);
    // The same record a second time adds nothing, so the list below has one entry.
    manager->replaceState(next);
    scheduler->flush();
    EXPECT_THAT(published, ElementsAre(next)) << "no time passed; the pending change is lost";
    scheduler->advance(100ms);
    EXPECT_EQ(published.size(), 1u);

    manager->resetToDefaults();
    scheduler->flush();
    // The list still holds the earlier record, so the reset has added exactly one, again without
    // time passing.
    EXPECT_THAT(published, ElementsAre(next, AppScreenState{}));
}

// Ordinary messages vanish with the card or the defaults, but a standing one is put back into the
// record by both resets.
TEST_F(AppStateManagerTest, StandingMessageStaysThroughCardResetsAndDefaults)
{
    const std::string missing = "The card plug-in is not loaded";
    AppScreenState start;
    start.isCardPresent = true;
    start.messages = {"Bad packages: 1"};
    publishStart(start);

    // Published by a flush alone, after the messages already there and with the other fields
    // untouched.
    manager->addStandingMessage(missing);
    scheduler->flush();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_THAT(published.back().messages, ElementsAre("Bad packages: 1", missing));
    EXPECT_TRUE(published.back().isCardPresent);

    // Pending changes and the message go out together; a second call adds nothing.
    manager->updateState({.isConfigured = true});
    manager->addStandingMessage(missing);
    scheduler->advance(50ms);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(published.back().isConfigured);
    EXPECT_THAT(published.back().messages, ElementsAre("Bad packages: 1", missing));

    manager->resetCardState();
    scheduler->flush();
    EXPECT_FALSE(published.back().isCardPresent);
    // The message about packages was an ordinary one and goes with the card; the standing one
    // remains by itself.
    EXPECT_THAT(published.back().messages, ElementsAre(missing)) << "card removal";
    publishStart(start);
    manager->resetToDefaults();
    scheduler->flush();
    AppScreenState defaults;
    // Apart from the standing message the record has to equal the defaults, so a reset does not
    // give back an entirely default record once such a message was added.
    defaults.messages = {missing};
    EXPECT_EQ(published.back(), defaults) << "service restart and shutdown";
}

TEST_F(AppStateManagerTest, NewListenerReceivesTheLatestPublishedRecordFirst)
{
    AppScreenState start;
    start.seVersion = "3.2.5";
    publishStart(start);
    manager->updateState({.isCardPresent = true}); // pending, not replayed

    std::vector<AppScreenState> seen;
    Subscription sub = manager->stream().subscribe([&](const AppScreenState& s) { seen.push_back(s); });
    scheduler->flush();
    // A late listener starts from the published record, without the card that is still pending.
    // The card reaches it as a second record when the window ends.
    EXPECT_THAT(seen, ElementsAre(start));
    scheduler->advance(50ms);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].isCardPresent);
}

// Both events fall into one window and make one record: the kind and the flag come from the start,
// the message and the 0.4 from the update that followed.
TEST_F(AppStateManagerTest, ActiveProgressIsDebouncedIntoTheState)
{
    manager->startOperation("local_audit_export", LoadingOperation::auditExport, "Exporting", true);
    manager->updateOperation("local_audit_export", "Writing", 0.4);
    // Runs what is due without moving the clock, which shows that progress events wait for the
    // window like other changes.
    scheduler->flush();
    EXPECT_THAT(published, IsEmpty());
    scheduler->advance(50ms);

    ASSERT_EQ(published.size(), 1u);
    const AppScreenState& s = published[0];
    EXPECT_TRUE(s.isInitializing);
    EXPECT_EQ(s.loadingOperation, LoadingOperation::auditExport);
    EXPECT_EQ(s.progressMessage, "Writing");
    EXPECT_EQ(s.progress, 0.4);
    EXPECT_TRUE(s.operationFlag);
}

// The end of an operation skips the window, clears the progress fields and discards steps still
// waiting. It leaves an error only when it failed with a text that is not empty.
TEST_F(AppStateManagerTest, FinalProgressIsAppliedAtOnce)
{
    struct Case {
        const char* name;
        bool success;
        std::optional<std::string> message;
        bool expectError;
    };
    const Case cases[] = {
        {"failure with a text", false, "Wrong PIN", true},
        {"failure without a text", false, std::nullopt, false},
        {"failure with an empty text", false, "", false},
        {"success with a message", true, "Verified", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the error of the case before, which would otherwise still be in the record when
        // this case checks for none.
        publishStart(AppScreenState{});
        manager->startOperation("pin", LoadingOperation::pinVerification, "Verifying", true);
        manager->updateOperation("pin", "Half", 0.5);
        // Lets 0.5 be published, so that the end has visible progress to clear.
        scheduler->advance(50ms);
        ASSERT_EQ(manager->currentState().progress, 0.5);
        manager->updateOperation("pin", "More", 0.75); // merged, never published
        manager->completeOperation("pin", c.success, c.message);
        scheduler->flush(); // no virtual time passes

        const AppScreenState s = manager->currentState();
        // Counted before time moves on. If the step with 0.75 were still waiting, it would raise
        // this count during the next 100 ms and bring the progress back.
        const std::size_t publishedCount = published.size();
        EXPECT_FALSE(s.isInitializing);
        EXPECT_FALSE(s.operationFlag);
        EXPECT_EQ(s.loadingOperation, std::nullopt);
        EXPECT_EQ(s.progressMessage, std::nullopt);
        EXPECT_EQ(s.progress, std::nullopt);
        EXPECT_EQ(s.hasError, c.expectError);
        if (c.expectError) {
            // The text is stored twice, as the message shown and as the entry of the failed kind;
            // the next test clears the two separately.
            EXPECT_EQ(s.errorMessage, *c.message);
            EXPECT_EQ(s.operationErrors,
                      (std::map<LoadingOperation, std::string>{{LoadingOperation::pinVerification, *c.message}}));
        } else {
            EXPECT_EQ(s.errorMessage, std::nullopt);
            EXPECT_THAT(s.operationErrors, IsEmpty());
        }
        scheduler->advance(100ms);
        EXPECT_EQ(published.size(), publishedCount) << "the merged steps are not published afterwards";
        EXPECT_EQ(manager->currentState(), s);
    }
}

// A failure leaves a shown text and an entry under its kind. A success of that kind removes the
// entry, but the shown text only if it is still the one from the failure.
TEST_F(AppStateManagerTest, ASuccessOfTheFailedKindClearsItsErrorAndOnlyThatOne)
{
    struct Case {
        const char* name;
        LoadingOperation succeeded;
        std::optional<std::string> shownInstead; // another text shown after the failure
        bool errorStays;
        bool entryStays;
    };
    const Case cases[] = {
        {"same kind", LoadingOperation::cardInitialization, std::nullopt, false, false},
        {"another kind", LoadingOperation::auditExport, std::nullopt, true, true},
        {"same kind, another text shown", LoadingOperation::cardInitialization, "Remove the card", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publishStart(AppScreenState{});
        manager->startOperation("card_initialization", LoadingOperation::cardInitialization, "Verifying");
        manager->completeOperation("card_initialization", false, "PIN verification failed (2100)");
        scheduler->flush();
        if (c.shownInstead) {
            // Changes the shown text and leaves the entry alone. In the third case the later
            // success then removes the entry, while "Remove the card" and the error flag stay.
            manager->updateState({.errorMessage = c.shownInstead});
            scheduler->advance(50ms);
        }
        manager->startOperation("next", c.succeeded, "Working");
        manager->completeOperation("next", true, "Done");
        scheduler->flush();

        const AppScreenState s = manager->currentState();
        EXPECT_FALSE(s.isInitializing);
        EXPECT_EQ(s.hasError, c.errorStays);
        EXPECT_EQ(s.errorMessage.has_value(), c.errorStays);
        if (c.errorStays) {
            // Without a replacement text, the failure's own text has to be the one still shown.
            EXPECT_EQ(s.errorMessage, c.shownInstead.value_or("PIN verification failed (2100)"));
        }
        EXPECT_EQ(s.operationErrors.count(LoadingOperation::cardInitialization), c.entryStays ? 1u : 0u);
    }
}

TEST_F(AppStateManagerTest, CreationSubscribesToTheRegisteredProgressService)
{
    // Events emitted straight on the service, not through the manager.
    progress()->startOperation("card_read", LoadingOperation::cardInitialization, "Reading");
    // No operation call went through the manager, so a record can come only from the subscription
    // made at its creation.
    scheduler->advance(50ms);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].loadingOperation, LoadingOperation::cardInitialization);
}

// Covers a registry with no progress service and one whose factory throws. The operation calls are
// then dropped without an exception.
TEST_F(AppStateManagerTest, OperationsWithoutAUsableServiceDoNothing)
{
    struct Case {
        const char* name;
        std::function<void(ServiceRegistry&)> setUp;
    };
    const Case cases[] = {
        { "registry emptied by a restart", [](ServiceRegistry&) {} },
        { "factory fails",
            [](ServiceRegistry& r) {
                r.registerLazy<ProgressService>(
                    []() -> std::shared_ptr<ProgressService> { throw std::runtime_error("no progress"); });
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the registry for each case, which also removes the working service the fixture
        // registered.
        registry.reset();
        c.setUp(registry);
        EXPECT_NO_THROW(manager->reinitializeProgressListener());
        EXPECT_NO_THROW(manager->startOperation("card_read", LoadingOperation::cardInitialization, "Reading"));
        EXPECT_NO_THROW(manager->updateOperation("card_read", "Step", 0.5));
        EXPECT_NO_THROW(manager->completeOperation("card_read", false, "x"));
        scheduler->advance(100ms);
        // Even the failed completion with a text leaves no error, since that text would have
        // reached the state through the service.
        EXPECT_THAT(published, IsEmpty());
    }
}

TEST_F(AppStateManagerTest, RestartedProgressServiceIsFollowed)
{
    // Holding the old service keeps it alive after the registry is emptied, so it can still emit
    // events below.
    const auto old = progress();
    registry.reset();
    registerProgress();
    // Comes after the new registration, so that the manager finds the new service and leaves the
    // old one.
    manager->reinitializeProgressListener();
    const auto fresh = progress();
    // Without two distinct services the silence expected of the old one would prove nothing.
    ASSERT_NE(old, fresh);

    old->startOperation("card_read", LoadingOperation::cardInitialization, "Old");
    scheduler->advance(50ms);
    EXPECT_THAT(published, IsEmpty()) << "the old service is no longer heard";

    fresh->startOperation("card_read", LoadingOperation::cardInitialization, "New");
    scheduler->advance(50ms);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].progressMessage, "New");
}

// The listener is not renewed here. The start call itself has to find the service now registered
// and also see to it that its events reach the state.
TEST_F(AppStateManagerTest, OperationCallsFollowAReplacedServiceEvenWithoutReinitializing)
{
    registry.reset();
    registerProgress();
    manager->startOperation("test_invoice", LoadingOperation::invoiceSigning, "Signing");
    scheduler->advance(50ms);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].loadingOperation, LoadingOperation::invoiceSigning);
}

} // namespace
} // namespace orvane
