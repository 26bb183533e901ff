/*
 * Feeds card and reader events to CardReaderService and checks which hooks it calls, what it
 * writes to the application state and which notifications it raises. Events are either published
 * straight on the backend's streams or, in the monitoring cases, caused by changing the PC/SC fake
 * and letting the poll notice. Time is virtual, so a test moves the clock and lets the work settle
 * before it looks. The hooks read the fixture's fields when called, so flags, durations and
 * failures must be set before the event they are meant for.
 */
#include "CardTestFixture.h"

#include "card/CardReaderService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "services/state/NotificationService.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Op = FakePcsc::Op;

const std::string kReaderA = "ACS ACR39U 00 00";
const std::string kReaderB = "Gemalto PC Twin Reader 01 00";
const std::string kReaderC = "HID OMNIKEY 3121 02 00";

// What the hooks were asked to do.
struct HookCalls {
    // Counts set-ups begun, not finished, since the counter goes up before the wait. Counters are
    // not reset within a test; cases that loop copy the struct first and compare differences.
    int init = 0;
    int reinit = 0;
    int resetEnvironment = 0;
    int restart = 0;
    int sync = 0;
    int closeDialog = 0;
};

// The service over the PC/SC fake, on virtual time, with an application state and
// notifications of its own and hooks that record their calls. A card set-up takes
// initTime of virtual time and then fails with initFailure when one is set.
class CardEventsTest : public CardFixture {
protected:
    void SetUp() override
    {
        // Attached before the selection below, so each test begins with kReaderA both listed and
        // selected.
        attach({kReaderA});
        service->setEventHooks(hooks());
        // The provider holds its own share of the notifications and so does not depend on the
        // fixture's member.
        auto n = notifications;
        service->setNotificationProvider([n] { return n; });
        run(service->selectReader(kReaderA));
    }
    void TearDown() override
    {
        // The longest set-up used here takes 5 s. Only after that is the service disposed, and the
        // base fixture goes last.
        advance(10s); // card set-ups still waiting on virtual time end
        service->dispose();
        CardFixture::TearDown();
    }

    CardEventHooks hooks()
    {
        // The lambdas hold the fixture's address, and the flags are read afresh at each call, so a
        // test can change them between two events.
        CardEventHooks h;
        h.serverRunning = [this] { return serverRunning; };
        h.initCard = [this] { return cardSetUp(calls.init); };
        h.reinitCard = [this] { return cardSetUp(calls.reinit); };
        h.resetEnvironment = [this] { ++calls.resetEnvironment; };
        h.restartDependentServices = [this] { return restart(); };
        h.syncRunning = [this] { return syncRunning; };
        h.triggerSync = [this] { return sync(); };
        h.closeOpenDialog = [this] { ++calls.closeDialog; };
        return h;
    }
    // The counter is one of the fixture's own fields, so the reference stays valid while the
    // coroutine sleeps. It goes up before the first suspension, so a test sees the call as soon as
    // the service makes it.
    Task<> cardSetUp(int& counter)
    {
        ++counter;
        // Both values are copied before the sleep. A test can then change initTime and initFailure
        // for the next card without altering a set-up that is still running.
        const auto time = initTime;
        const std::optional<std::string> failure = initFailure;
        co_await scheduler->sleep(time);
        if (failure)
            throw std::runtime_error(*failure);
    }
    Task<> restart()
    {
        ++calls.restart;
        co_return;
    }
    Task<> sync()
    {
        // Counted before a possible throw, so a failing synchronisation still shows as triggered.
        // The exception travels in the returned task.
        ++calls.sync;
        if (syncFailure)
            throw std::runtime_error(*syncFailure);
        co_return;
    }

    void run(Task<> task)
    {
        Pending<bool> finished(done(std::move(task)));
        // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes
        // on after the call.
        ASSERT_TRUE(finished.wait());
        finished.get();
        settle();
    }
    // The readers PC/SC reports, in this order.
    void attach(const std::vector<std::string>& readers)
    {
        // All earlier readers go first, so the fake ends up with exactly the given order. Readers
        // a test adds directly on pcsc are not remembered in attached and are not removed here.
        for (const auto& name : attached)
            pcsc->removeReader(name);
        for (const auto& name : readers)
            pcsc->addReader(name);
        attached = readers;
    }
    void inserted(const std::string& reader)
    {
        // Publishes the event without putting a card into the fake, so the two can be varied
        // independently. Delivery is asynchronous, hence the settle before anything is checked.
        service->backend()->cardInserted().publish(reader);
        settle();
    }
    void removed(const std::string& reader)
    {
        service->backend()->cardRemoved().publish(reader);
        settle();
    }
    // Virtual time on, letting the PC/SC work each timer starts end before the next fires.
    void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = 100ms)
    {
        // The last step is cut to fit: 299 ms runs as 100, 100 and 99, so exact deadlines can be
        // tested.
        for (auto passed = 0ms; passed < by; passed += step) {
            scheduler->advance(std::min(step, by - passed));
            settle();
        }
    }
    // Uses initTime as it is now, so it fits only a set-up started with the same value.
    void finishInit() { advance(initTime); }
    // The removal handled, so that the next case starts without a card.
    void removedAndHandled(const std::string& reader)
    {
        removed(reader);
        // Once this delay has passed, the failure count and the back-off are cleared too.
        advance(card_timing::kRemovalDelay);
    }
    // The application state once the merged changes are published.
    AppScreenState state()
    {
        // Reading the state moves the clock by the publish delay. That time also counts towards
        // back-offs and removal delays, which matters where a test checks an exact moment.
        scheduler->advance(AppStateManager::kPublishDelay);
        return appState->currentState();
    }
    bool noticeActive(NotificationType type) const
    {
        const auto active = notifications->activeNotifications();
        return std::any_of(active.begin(), active.end(), [type](const AppNotification& n) { return n.type == type; });
    }

    std::vector<std::string> attached;
    HookCalls calls;
    // With the server running a set-up goes through reinitCard, otherwise through initCard.
    bool serverRunning = false;
    bool syncRunning = false;
    std::chrono::milliseconds initTime = 1s;
    std::optional<std::string> initFailure;
    std::optional<std::string> syncFailure;
    // Makes the monotonic clock fail, and with it the backend's reader listing.
    std::shared_ptr<bool> clockBroken = std::make_shared<bool>(false);

    // Members are initialised in the order they are declared, so appState and clockBroken must
    // stand above service, whose constructor arguments use them.
    std::shared_ptr<AppStateManager> appState = AppStateManager::create(scheduler, ServiceRegistry::instance());
    std::shared_ptr<NotificationService> notifications = std::make_shared<NotificationService>(scheduler);
    // The clock passed in shares the clockBroken flag through its pointer, so a test can break and
    // mend the clock long after the service was built.
    std::shared_ptr<CardReaderService> service = std::make_shared<CardReaderService>(
        pcsc, scheduler, storageProvider(),
        [clock = monotonic(), broken = clockBroken] {
        if (*broken)
            throw std::runtime_error("clock unavailable");
        return clock();
        },
        appState);
};

// ---- insertion and the retry gate ----

TEST_F(CardEventsTest, FailedInitialisationsBackOffFiveTenTwentyFortyThenSixtySeconds)
{
    initFailure = "Applet select failed";
    // The wait doubles from 5 s to 40 s; the next doubling would give 80 s and is held at 60 s,
    // where it stays.
    const std::vector<std::chrono::milliseconds> waits{5s, 10s, 20s, 40s, 60s, 60s};
    // Starts the first attempt. From then on the last insertion of each pass starts the attempt
    // that the next pass sees fail.
    inserted(kReaderA);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        finishInit();
        EXPECT_EQ(service->failureCount(), static_cast<int>(i + 1));
        EXPECT_FALSE(service->isInitialising());
        EXPECT_EQ(service->retryBackoffRemaining(), waits[i]);
        // Tries the gate on both sides of its deadline: after the first failure an insertion at
        // 4999 ms is refused and one at 5000 ms is admitted.
        scheduler->advance(waits[i] - 1ms);
        inserted(kReaderA);
        EXPECT_EQ(calls.init, static_cast<int>(i + 1)) << "admitted before the back-off passed";
        scheduler->advance(1ms);
        inserted(kReaderA);
        EXPECT_EQ(calls.init, static_cast<int>(i + 2)) << "refused after the back-off passed";
    }
}

TEST_F(CardEventsTest, FailureOfAGoneCardIsNotCountedAndShowsNoError)
{
    struct Case {
        const char* failure;
        bool counted;
    };
    // The wording of the failure decides, in upper or lower case: a card reported as removed, not
    // present or missing from the reader is not held against the next attempt.
    const std::vector<Case> cases{
        {"Failed to send command: The smart card has been removed, so further communication is not possible.", false},
        {"Card REMOVED", false},
        {"No Card in the reader", false},
        {"card NOT PRESENT", false},
        {"Applet select failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        initFailure = c.failure;
        inserted(kReaderA);
        finishInit();
        EXPECT_FALSE(service->isInitialising());
        EXPECT_FALSE(service->isInitialised());
        EXPECT_EQ(service->failureCount(), c.counted ? 1 : 0);
        // Each counted case is a first failure again, because the removal at the end of the pass
        // clears the count; so the wait is 5 s and does not double.
        EXPECT_EQ(service->retryBackoffRemaining(), c.counted ? 5s : 0s);
        const AppScreenState shown = state();
        EXPECT_EQ(shown.hasError, c.counted);
        EXPECT_EQ(shown.errorMessage,
                  c.counted ? std::optional<std::string>(card_text::kCardInitFailed) : std::nullopt);

        removedAndHandled(kReaderA); // also ends the back-off
        EXPECT_EQ(service->failureCount(), 0);
        EXPECT_EQ(service->retryBackoffRemaining(), 0s);
        EXPECT_FALSE(state().hasError);
    }
}

TEST_F(CardEventsTest, LateOutcomeOfARemovedCardChangesNothing)
{
    syncRunning = true; // a late success would start a synchronisation
    // The first card's set-up ends once in success and once in failure, and neither may touch the
    // second card.
    for (const std::optional<std::string>& failure :
         {std::optional<std::string>(), std::optional<std::string>("Applet select failed")}) {
        SCOPED_TRACE(failure.value_or("success"));
        initFailure = failure;
        initTime = 1s;
        const HookCalls before = calls;
        inserted(kReaderA);
        ASSERT_TRUE(service->isInitialising());
        // The flag drops at once, although the first card's hook is still asleep and has 1 s to
        // go.
        removed(kReaderA);
        EXPECT_FALSE(service->isInitialising());

        // A new card goes in while the first one's set-up still runs.
        initTime = 5s;
        initFailure.reset();
        inserted(kReaderA);
        // The second card is admitted without waiting for the first hook to return, so two set-ups
        // now run side by side.
        ASSERT_EQ(calls.init, before.init + 2);
        advance(1s); // the first set-up ends
        EXPECT_TRUE(service->isInitialising()) << "the late outcome cleared the newer attempt's flag";
        EXPECT_FALSE(service->isInitialised());
        EXPECT_EQ(service->failureCount(), 0);
        EXPECT_EQ(calls.sync, before.sync);
        const AppScreenState shown = state();
        EXPECT_FALSE(shown.hasError);
        EXPECT_EQ(shown.errorMessage, std::nullopt);

        // The newer set-up takes 5 s, of which the advance above used up one.
        advance(4s); // the newer set-up succeeds
        EXPECT_TRUE(service->isInitialised());
        // One synchronisation, not two: the first card's success started none.
        EXPECT_EQ(calls.sync, before.sync + 1);
        removedAndHandled(kReaderA);
    }
}

TEST_F(CardEventsTest, FurtherInsertionsWhileInitialisingOrInitialisedAreIgnored)
{
    inserted(kReaderA);
    // Compared again below to show that an ignored insertion leaves the generation alone, whereas
    // a reader loss raises it by one.
    const std::uint64_t generation = service->generation();
    EXPECT_TRUE(noticeActive(NotificationType::smartCardNotConfigured));
    EXPECT_TRUE(noticeActive(NotificationType::enterPinRequired));

    // Another reader on purpose: the service handles one card at a time, not one for each reader.
    inserted(kReaderB);
    EXPECT_EQ(calls.init, 1);
    EXPECT_EQ(service->generation(), generation);
    finishInit();
    ASSERT_TRUE(service->isInitialised());
    inserted(kReaderB);
    EXPECT_EQ(calls.init, 1);
    EXPECT_EQ(service->generation(), generation);
    const AppScreenState shown = state();
    EXPECT_TRUE(shown.isCardPresent);
    EXPECT_EQ(shown.selectedReader, kReaderA);
}

TEST_F(CardEventsTest, SuccessfulSetUpTriggersSyncOnlyWhenSyncRuns)
{
    struct Case {
        bool server;
        bool sync;
        std::optional<std::string> syncFailure;
        int init, reinit, syncs;
    };
    // The server flag picks the hook and the sync flag decides whether a synchronisation follows.
    // In the last row the synchronisation fails, and the card must still count as initialised,
    // with no failure counted and no error shown.
    const std::vector<Case> cases{
        {false, false, std::nullopt, 1, 0, 0},
        {true, false, std::nullopt, 0, 1, 0},
        {false, true, std::nullopt, 1, 0, 1},
        {true, true, "TaxCore unreachable", 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("server ") + (c.server ? "on" : "off") + ", sync " + (c.sync ? "on" : "off"));
        const HookCalls before = calls;
        serverRunning = c.server;
        syncRunning = c.sync;
        syncFailure = c.syncFailure;
        inserted(kReaderA);
        finishInit();
        EXPECT_TRUE(service->isInitialised());
        EXPECT_FALSE(service->isInitialising());
        EXPECT_EQ(calls.init - before.init, c.init);
        EXPECT_EQ(calls.reinit - before.reinit, c.reinit);
        EXPECT_EQ(calls.sync - before.sync, c.syncs);
        EXPECT_EQ(service->failureCount(), 0);
        EXPECT_FALSE(state().hasError);
        // Without this the next row's insertion would be ignored, since a card is already
        // initialised.
        removedAndHandled(kReaderA);
    }
}

// ---- removal and reader loss ----

TEST_F(CardEventsTest, RemovalsWithin300msAreHandledOnce)
{
    pcsc->insertCard(kReaderA, scriptedCard({})); // the card the removal handling resets
    inserted(kReaderA);
    finishInit();
    // Forgets the calls made during set-up, so the resets counted below belong to the removal
    // alone.
    pcsc->clearCalls();
    removed(kReaderA);
    EXPECT_FALSE(service->isInitialised());
    EXPECT_TRUE(noticeActive(NotificationType::smartCardMissing));
    EXPECT_FALSE(state().isCardPresent); // the card part of the state goes at once
    advance(150ms);                      // 200 ms after the first removal
    // Starts the 300 ms wait again: with removals at 0 and 200 ms the handling falls due at 500
    // ms, not at 300.
    removed(kReaderA);
    // Closing the dialog is not merged; it happens at once for each removal.
    EXPECT_EQ(calls.closeDialog, 2);
    advance(299ms);
    EXPECT_EQ(calls.resetEnvironment, 0);
    advance(1ms);
    EXPECT_EQ(calls.resetEnvironment, 1);
    EXPECT_EQ(calls.restart, 1);
    advance(1s);
    EXPECT_EQ(calls.restart, 1);
    // A copy taken once, because begin and end must come from the same container.
    const auto pcscCalls = pcsc->calls();
    const auto resets = std::count_if(pcscCalls.begin(), pcscCalls.end(), [](const FakePcsc::Call& call) {
        return call.op == Op::disconnect && call.disposition == PcscApi::Disposition::resetCard;
    });
    EXPECT_EQ(resets, 1);
    // The reader list and the selection survive.
    const AppScreenState shown = state();
    EXPECT_THAT(shown.readers, ElementsAre(kReaderA));
    EXPECT_EQ(shown.selectedReader, kReaderA);
}

TEST_F(CardEventsTest, ReaderLossResetsTheCardStateWithOrWithoutACard)
{
    for (const bool withCard : {false, true}) {
        SCOPED_TRACE(withCard ? "with an initialised card" : "without a card");
        const HookCalls before = calls;
        if (withCard) {
            inserted(kReaderA);
            finishInit();
            ASSERT_TRUE(service->isInitialised());
        } else {
            // An error is planted so that its disappearance shows the reset even where no card was
            // present.
            StateChanges error;
            error.errorMessage = "an earlier fault";
            error.hasError = true;
            appState->updateState(error);
        }
        const std::uint64_t generation = service->generation();
        // No virtual time passes before the checks: unlike the removal of a card, a lost reader is
        // handled without a delay. The lost one here is not the selected reader, and the card
        // state is reset all the same.
        service->backend()->readerDisconnected().publish(kReaderB);
        settle();
        EXPECT_EQ(service->generation(), generation + 1);
        EXPECT_FALSE(service->isInitialised());
        EXPECT_EQ(calls.closeDialog - before.closeDialog, 1);
        EXPECT_EQ(calls.resetEnvironment - before.resetEnvironment, 1);
        EXPECT_EQ(calls.restart - before.restart, 1);
        EXPECT_TRUE(noticeActive(NotificationType::smartCardMissing));
        const AppScreenState shown = state();
        EXPECT_FALSE(shown.hasError);
        EXPECT_FALSE(shown.isCardPresent);
    }
    inserted(kReaderA); // the flags were reset: a card is admitted again
    EXPECT_TRUE(service->isInitialising());
}

TEST_F(CardEventsTest, UnreachableServiceTakesTheRemovalRoadAndItsReturnTheInsertionRoad)
{
    // Set-ups therefore go through reinitCard, the counter checked below.
    serverRunning = true;
    pcsc->insertCard(kReaderA, scriptedCard({}));
    run(service->startMonitoring());
    finishInit();
    ASSERT_TRUE(service->isInitialised());
    ASSERT_EQ(calls.reinit, 1);

    // The failure lasts until clearFailures, so the polls that follow keep meeting the same
    // outage.
    pcsc->fail(Op::establish, PcscApi::kNoService);
    // One poll period to notice the outage, then the delay before a removal is acted on.
    advance(card_timing::kPollWithCard + card_timing::kRemovalDelay);
    EXPECT_FALSE(service->isInitialised());
    EXPECT_EQ(calls.resetEnvironment, 1);
    EXPECT_EQ(calls.restart, 1);
    AppScreenState shown = state();
    EXPECT_FALSE(shown.isCardPresent);
    EXPECT_THAT(shown.readers, ElementsAre(kReaderA));
    EXPECT_EQ(shown.selectedReader, kReaderA);
    advance(10s);
    EXPECT_EQ(calls.restart, 1) << "the outage was handled more than once";

    pcsc->clearFailures();
    // The card never left the fake, yet it counts as newly inserted once the service answers. The
    // shorter or longer wait is chosen by state: after the outage the poll runs at the period for
    // no card.
    advance(card_timing::kPollWithoutCard);
    EXPECT_EQ(calls.reinit, 2);
    finishInit();
    EXPECT_TRUE(service->isInitialised());
    EXPECT_TRUE(state().isCardPresent);
}

// ---- readers in the application state ----

TEST_F(CardEventsTest, UnchangedReaderListWritesOnlyTheSelectedReader)
{
    struct Case {
        const char* name;
        std::vector<std::string> attached;
        std::string select;
        std::vector<std::string> shown;
    };
    // In the first row only the order differs, so the shown list keeps its old order while the
    // selection changes. In the others the set of names differs, and the list is taken over in the
    // order reported.
    const std::vector<Case> cases{
        {"same names in another order", {kReaderB, kReaderA}, kReaderB, {kReaderA, kReaderB}},
        {"a reader more", {kReaderB, kReaderA, kReaderC}, kReaderC, {kReaderB, kReaderA, kReaderC}},
        {"a reader less", {kReaderB}, kReaderB, {kReaderB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach({kReaderA, kReaderB});
        // Lets the cached listing grow old, so that selectReader asks PC/SC again and sees the
        // readers just attached.
        advance(card_timing::kCacheFreshness);
        run(service->selectReader(kReaderA));
        ASSERT_THAT(state().readers, ElementsAre(kReaderA, kReaderB));

        attach(c.attached);
        advance(card_timing::kCacheFreshness);
        run(service->selectReader(c.select));
        const AppScreenState shown = state();
        EXPECT_THAT(shown.readers, ElementsAreArray(c.shown));
        EXPECT_EQ(shown.selectedReader, c.select);
    }
}

TEST_F(CardEventsTest, ListingFailureShowsNoReadersAndNoCard)
{
    // Claims a card is present, so that its clearing by the failed listing can be seen.
    StateChanges present;
    present.isCardPresent = true;
    appState->updateState(present);
    ASSERT_THAT(state().readers, ElementsAre(kReaderA));

    *clockBroken = true;
    run(service->refreshReaders()); // never fails
    const AppScreenState shown = state();
    EXPECT_TRUE(shown.readers.empty());
    EXPECT_FALSE(shown.isCardPresent);

    // What is shown is the basis of the next comparison.
    *clockBroken = false;
    advance(card_timing::kCacheFreshness);
    run(service->refreshReaders());
    EXPECT_THAT(state().readers, ElementsAre(kReaderA));
}

TEST_F(CardEventsTest, HungListingLeavesTheLastPublishedReaders)
{
    advance(card_timing::kCacheFreshness);
    attach({kReaderA, kReaderB});
    pcsc->hang(Op::list);
    Pending<bool> refreshing(done(service->refreshReaders()));
    // Waits in real time until the listing sits in the hung call, so the timeout below cuts off a
    // call in progress and not one yet to start.
    ASSERT_TRUE(waitUntil([this] { return pcsc->hanging() == 1; }));
    settle();
    EXPECT_FALSE(refreshing.done());
    scheduler->advance(card_timing::kRefreshListTimeout);
    ASSERT_TRUE(refreshing.wait());
    // kReaderB is attached but not shown. A listing that times out keeps the old list, whereas one
    // that fails empties it.
    EXPECT_THAT(state().readers, ElementsAre(kReaderA));
    // Lets the held call return instead of leaving it blocked after the test.
    pcsc->releaseHang(Op::list);
}

// ---- monitoring ----

TEST_F(CardEventsTest, MonitoringTurnsPcscChangesIntoReactionsUntilStopped)
{
    pcsc->insertCard(kReaderA, scriptedCard({}));
    run(service->startMonitoring());
    EXPECT_TRUE(service->isMonitoring());
    EXPECT_EQ(calls.init, 1); // the card found at the start
    finishInit();
    EXPECT_TRUE(service->isInitialised());

    pcsc->removeCard(kReaderA);
    advance(card_timing::kPollWithCard + card_timing::kRemovalDelay);
    EXPECT_FALSE(service->isInitialised());
    EXPECT_EQ(calls.restart, 1);

    // The poll re-lists once its cache is 6 s old: within 9 s at a period of 3 s.
    pcsc->addReader(kReaderC);
    advance(10s);
    EXPECT_THAT(state().readers, ElementsAre(kReaderA, kReaderC));

    pcsc->removeReader(kReaderC);
    advance(10s);
    // The lost reader held no card, but its loss still restarts the dependent services, once.
    EXPECT_EQ(calls.restart, 2);
    EXPECT_THAT(state().readers, ElementsAre(kReaderA));

    service->stopMonitoring();
    EXPECT_FALSE(service->isMonitoring());
    EXPECT_FALSE(service->backend()->isMonitoring());
    // Tries both ways in, a card in the fake for the poll to find and an event published directly;
    // the count must stay at the one set-up from the start.
    pcsc->insertCard(kReaderA, scriptedCard({}));
    inserted(kReaderA); // nobody listens any more
    advance(6s);
    EXPECT_EQ(calls.init, 1);
}

TEST_F(CardEventsTest, UnpluggingTheSelectedReaderWhileAnotherStaysLeavesNoneSelected)
{
    attach({kReaderA, kReaderB});
    advance(card_timing::kCacheFreshness);
    run(service->selectReader(kReaderA));
    run(service->startMonitoring());
    ASSERT_EQ(state().selectedReader, kReaderA);

    pcsc->removeReader(kReaderA);
    advance(10s);
    EXPECT_EQ(calls.restart, 1);
    const AppScreenState shown = state();
    EXPECT_THAT(shown.readers, ElementsAre(kReaderB));
    // The selection is cleared, not moved to the reader that remains.
    EXPECT_EQ(shown.selectedReader, std::nullopt);

    // Unplugging a reader that is not the selected one keeps the selection.
    pcsc->addReader(kReaderA);
    // Time for the poll to list kReaderA again, so that its removal below is a change it can
    // notice.
    advance(10s);
    run(service->selectReader(kReaderB));
    pcsc->removeReader(kReaderA);
    advance(10s);
    EXPECT_EQ(state().selectedReader, kReaderB);
    service->stopMonitoring();
}

} // namespace
} // namespace orvane::test
