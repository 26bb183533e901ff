/*
 * Runs the outbox sync service against the bench's TaxCore, card, network and scheduler, and
 * checks where packages end up, what is recorded and when a pass starts. The service reaches its
 * collaborators through functions over the bench, so a test steers a pass by setting bench fields
 * before it runs. Periods pass only when a test advances the bench's scheduler; settling or
 * flushing lets queued work run before results are read. Gates hold a TaxCore call or a network
 * probe halfway, so that a second call, a stop or a timer tick can arrive in between.
 */
#include "taxcore/OutboxSyncService.h"

#include "support/LogCapture.h"
#include "support/RunTask.h"
#include "taxcore/SyncFixture.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// The expiry is text in local time, so the UTC instant that inHours gives is converted before it
// is formatted.
AuthToken tokenExpiringAt(const DateTime& at)
{
    return AuthToken{"token", at.toLocal().toIsoString()};
}

// The collaborators capture the fixture itself, so the service has to finish its work while the
// fixture is still alive; TearDown sees to that.
class OutboxSyncServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bench.readyCard();
        // Two hours ahead of the bench's clock, so a pass finds a valid token and fetches none
        // unless a test changes this.
        bench.taxCore->storedToken = tokenExpiringAt(inHours(2));
        service = makeService();
    }
    void TearDown() override
    {
        service->dispose();
        // Work still queued after the disposal runs here, while the bench it refers to exists.
        bench.settle();
    }

    std::shared_ptr<OutboxSyncService> makeService()
    {
        // Each function reads its bench member when called, not when the service is made.
        OutboxSyncService::Collaborators c;
        c.taxCore = [this] { return std::static_pointer_cast<TaxCoreApi>(bench.taxCore); };
        c.env = [this] { return bench.env; };
        c.secureElement = [this] { return bench.secureElement; };
        c.connectivity = [this] { return std::static_pointer_cast<ConnectivityService>(bench.connectivity); };
        c.appState = [this] { return bench.state; };
        c.errorLog = bench.errorLogSource();
        c.auditCheck = [this]() -> Task<> {
            ++auditChecks;
            co_return;
        };
        c.scheduler = bench.scheduler;
        return OutboxSyncService::create(std::move(c));
    }
    DateTime inHours(int hours) const
    {
        // Hours become microseconds in 64 bits: 2 gives 7,200,000,000, which would not fit in 32.
        // A negative count gives a past instant, as -1 does for an expired token.
        return DateTime::utcFromMicros(bench.scheduler->clock().nowUtc().epochMicros() + hours * 3'600'000'000LL);
    }
    QString fileOf(const AuditPackage& package) const
    {
        return QString::fromStdString(package.invoiceNumber + ".json");
    }

    // Declared before the service, hence destroyed after it.
    test::TaxCoreBench bench;
    std::shared_ptr<OutboxSyncService> service;
    int auditChecks = 0;
};

TEST_F(OutboxSyncServiceTest, AnEmptyOutboxPurgesTheTrashAndRecordsOnlyTheAttempt)
{
    const QString old = bench.folder(DataType::trash) + QStringLiteral("/old.json");
    writeFileWhole(old, "{}");
    // QFile can set a file's time only while the file is open.
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const std::int64_t nowMs = bench.scheduler->clock().nowUtc().epochMicros() / 1000;
    // The age is counted from the bench's clock, not the machine's. 61 days are 5,270,400,000 ms,
    // hence the 64-bit factor.
    ASSERT_TRUE(
        file.setFileTime(QDateTime::fromMSecsSinceEpoch(nowMs - 61LL * 86'400'000), QFileDevice::FileModificationTime));
    file.close();
    test::LogCapture log;

    runTask(service->syncOutbox());
    bench.settle();

    EXPECT_FALSE(QFile::exists(old));
    EXPECT_EQ(service->lastSyncAttemptTime(), bench.scheduler->clock().nowLocal());
    // Nothing was sent, so only the attempt gets a time, both in the service and in the card's
    // config.
    EXPECT_EQ(service->lastSyncTime(), std::nullopt);
    EXPECT_EQ(bench.config()["lastSyncAttemptTime"], bench.scheduler->clock().nowLocal().toIsoString());
    EXPECT_TRUE(bench.config()["lastSyncTime"].is_null());
    EXPECT_FALSE(log.contains("Starting outbox sync"));
    EXPECT_EQ(auditChecks, 0);
}

TEST_F(OutboxSyncServiceTest, APassFilesByStatusCountsAndRunsTheAuditCheckOnce)
{
    const AuditPackage accepted = bench.putInOutbox(1);
    const AuditPackage kept = bench.putInOutbox(2);
    const AuditPackage rejected = bench.putInOutbox(3);
    // The status decides the folder: 1 leaves the package in the outbox, 0 moves it to bad, and
    // the first package, with no entry here, is accepted and goes to trash.
    bench.taxCore->statuses = {{kept.invoiceNumber, 1}, {rejected.invoiceNumber, 0}};
    test::LogCapture log;

    runTask(service->syncOutbox());

    EXPECT_EQ(bench.files(DataType::trash), QStringList{fileOf(accepted)});
    EXPECT_EQ(bench.files(DataType::outbox), QStringList{fileOf(kept)});
    EXPECT_EQ(bench.files(DataType::bad), QStringList{fileOf(rejected)});
    EXPECT_EQ(bench.env->packages().countBad(), 1);
    // The operator sees how many TaxCore rejected; the message is replaced, never repeated.
    const auto badMessages = [this] {
        std::vector<std::string> found;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        for (const std::string& m : bench.publishedState().messages)
            if (m.rfind(outbox_sync_text::kBadPackages, 0) == 0)
                found.push_back(m);
        return found;
    };
    EXPECT_EQ(badMessages(), std::vector<std::string>{std::string(outbox_sync_text::kBadPackages) + "1"});
    EXPECT_TRUE(log.contains("Starting outbox sync - found 3 audit package(s)"));
    // The kept package counts as failed along with the rejected one: 1 + 2 = 3.
    EXPECT_TRUE(log.contains("Outbox sync completed - Success: 1, Failed: 2, Total: 3"));
    EXPECT_EQ(auditChecks, 1);
    EXPECT_EQ(service->lastSyncTime(), bench.scheduler->clock().nowLocal());
    int rejections = 0;
    for (const ErrorLogEntry& e : bench.logEntries()) {
        if (e.category != "TAXCORE_ERROR")
            continue;
        ++rejections;
        EXPECT_FALSE(e.metadata->contains("requestId"));
        if ((*e.metadata)["invoiceNumber"] == rejected.invoiceNumber) {
            EXPECT_EQ(e.errorCode, "AUDIT_STATUS_0");
        }
    }
    // Both statuses other than acceptance are logged, the kept package's as well as the rejected
    // one's.
    EXPECT_EQ(rejections, 2);

    // The kept one goes again with the next pass; the rejected one never does.
    bench.taxCore->statuses.clear();
    runTask(service->syncOutbox());
    // The list spans both passes: packages 1, 2 and 3 from the first, then 2 alone from the
    // second.
    EXPECT_EQ(bench.taxCore->submitted,
              (std::vector<std::string>{accepted.invoiceNumber, kept.invoiceNumber, rejected.invoiceNumber,
                                        kept.invoiceNumber}));
    EXPECT_TRUE(bench.files(DataType::outbox).isEmpty());
    EXPECT_EQ(badMessages().size(), 1u);
}

// The count must be merged into changes still waiting in the queue. A count written over a state
// read before they were applied would lose the amount and the audit flag.
TEST_F(OutboxSyncServiceTest, TheRejectedCountKeepsTheStateChangesQueuedBeforeIt)
{
    const AuditPackage rejected = bench.putInOutbox(1);
    bench.taxCore->statuses = {{rejected.invoiceNumber, 0}};
    // A signing's amount status, queued for the state a moment before the count is shown.
    StateChanges amount;
    amount.amount = "120.0 / 1000000.0";
    amount.isAuditRequired = true;
    bench.state->updateState(amount);

    runTask(service->syncOutbox());
    const AppScreenState shown = bench.publishedState();
    EXPECT_EQ(shown.amount, "120.0 / 1000000.0");
    EXPECT_TRUE(shown.isAuditRequired);
    EXPECT_EQ(shown.messages, std::vector<std::string>{std::string(outbox_sync_text::kBadPackages) + "1"});
}

TEST_F(OutboxSyncServiceTest, AFailedSubmissionCountsAndThePassGoesOn)
{
    bench.putInOutbox(1);
    bench.putInOutbox(2);
    bench.taxCore->failSubmit = true;
    test::LogCapture log;
    runTask(service->syncOutbox());
    EXPECT_TRUE(log.contains("Outbox sync completed - Success: 0, Failed: 2, Total: 2"));
    EXPECT_EQ(bench.files(DataType::outbox).size(), 2);
    // The audit check did not run, as no package got through; one success among three was enough
    // for it in the test of statuses.
    EXPECT_EQ(auditChecks, 0);
}

TEST_F(OutboxSyncServiceTest, APassAskedForDuringAPassReturnsAtOnce)
{
    test::Gate taxCore;
    bench.taxCore->submitGate = &taxCore;
    bench.putInOutbox(1);
    spawn(service->syncOutbox(), "TEST", "first pass");
    // The pass is already marked as running when spawn returns, with its submission held at the
    // gate.
    ASSERT_TRUE(service->isSyncing());

    // The gate opens only further down, so a call that waited for the first pass could not finish;
    // the two seconds bound that wait.
    runTask(service->syncOutbox(), 2s);
    runTask(service->triggerSync(), 2s);
    EXPECT_EQ(bench.taxCore->submitted.size(), 1u);

    taxCore.open();
    bench.settle();
    EXPECT_FALSE(service->isSyncing());
}

TEST_F(OutboxSyncServiceTest, APassSkipsThePackageTheInvoiceStepHasInFlight)
{
    test::Gate taxCore;
    bench.taxCore->submitGate = &taxCore;
    const AuditPackage busy = bench.putInOutbox(1);
    const AuditPackage other = bench.putInOutbox(2);
    service->auditSubmitter()->submitInBackground(busy, "REQ1", bench.uidFolder());
    bench.scheduler->flush();
    // The background submission must be held at TaxCore before the pass starts, or there would be
    // nothing to skip.
    ASSERT_EQ(bench.taxCore->outstanding, 1);

    spawn(service->syncOutbox(), "TEST", "pass");
    bench.scheduler->flush();
    taxCore.open();
    bench.settle();

    // A pass that ignored the submission in flight would list the busy package twice.
    EXPECT_EQ(bench.taxCore->submitted, (std::vector<std::string>{busy.invoiceNumber, other.invoiceNumber}));
    EXPECT_EQ(bench.files(DataType::trash).size(), 2);
}

TEST_F(OutboxSyncServiceTest, StartTwiceKeepsOnePairOfTimersAndStopEndsThem)
{
    std::vector<bool> published;
    auto subscription = service->runningChanges().subscribe([&](bool running) { published.push_back(running); });
    test::LogCapture log;
    // The second start comes while the first still probes the network.
    test::Gate probe;
    bench.connectivity->probeGate = &probe;
    spawn(service->start(), "TEST", "first start");
    runTask(service->start(), 2s);
    EXPECT_TRUE(log.contains(outbox_sync_text::kAlreadyRunning));
    probe.open();
    // A further start once the probe has been let through must not add timers or another
    // notification either.
    runTask(service->start());
    bench.settle();

    EXPECT_TRUE(service->isRunning());
    // One timer for the online cycle and one for the outbox pass.
    EXPECT_EQ(bench.scheduler->pendingTimers(), 2u);
    EXPECT_EQ(bench.taxCore->notifyCalls, 1);

    bench.scheduler->advance(kOnlineCyclePeriod);
    bench.settle();
    EXPECT_EQ(bench.taxCore->notifyCalls, 2);
    const AuditPackage package = bench.putInOutbox(4);
    // Advancing by the remainder brings the total to exactly one outbox period, so the timer's
    // pass picks up the package added after the start.
    bench.scheduler->advance(kOutboxSyncPeriod - kOnlineCyclePeriod);
    bench.settle();
    EXPECT_EQ(bench.taxCore->submitted, std::vector<std::string>{package.invoiceNumber});

    service->stop();
    // The second stop only logs that nothing is running; it publishes no further change.
    service->stop();
    bench.settle();
    EXPECT_EQ(bench.scheduler->pendingTimers(), 0u);
    EXPECT_TRUE(log.contains(outbox_sync_text::kNotRunning));
    // Three starts and two stops give one true and one final false; the leading false precedes any
    // start taking effect.
    EXPECT_EQ(published, (std::vector<bool>{false, true, false}));
}

// The start is suspended in its probe when the stop arrives. On resuming it must notice the stop,
// or it would set timers and notify TaxCore for a service already stopped.
TEST_F(OutboxSyncServiceTest, AStopWhileTheStartProbesTheNetworkLeavesItStopped)
{
    test::Gate probe;
    bench.connectivity->probeGate = &probe;
    spawn(service->start(), "TEST", "start");
    service->stop();
    probe.open();
    bench.settle();
    EXPECT_FALSE(service->isRunning());
    EXPECT_EQ(bench.scheduler->pendingTimers(), 0u);
    EXPECT_EQ(bench.taxCore->notifyCalls, 0);
}

TEST_F(OutboxSyncServiceTest, TheOnlineCycleWithoutInternetSendsNothing)
{
    bench.connectivity->internet = false;
    runTask(service->onlineCycle());
    EXPECT_EQ(bench.taxCore->notifyCalls, 0);
    EXPECT_EQ(service->lastSyncTime(), std::nullopt);

    bench.connectivity->internet = true;
    bench.card->setSum(25'000);
    runTask(service->onlineCycle());
    EXPECT_EQ(bench.taxCore->notifyCalls, 1);
    EXPECT_EQ(service->lastSyncTime(), bench.scheduler->clock().nowLocal());
    const AppScreenState state = bench.publishedState();
    // The expected text uses the card's own limit, so it does not depend on which limit the bench
    // sets.
    EXPECT_EQ(state.amount, (AmountStatus{25'000, bench.card->state().limit, {}}).format());
    EXPECT_TRUE(state.isAuditRequired);
}

TEST_F(OutboxSyncServiceTest, OnlineCyclesDoNotPileUpBehindASlowTaxCore)
{
    test::Gate taxCore;
    bench.taxCore->notifyGate = &taxCore;
    runTask(service->start());
    bench.settle();
    // The notification sent by the start is still held at the gate, so each of these three ticks
    // finds a cycle running and is dropped.
    for (int tick = 0; tick < 3; ++tick)
        bench.scheduler->advance(kOnlineCyclePeriod);
    bench.settle();
    EXPECT_EQ(bench.taxCore->notifyCalls, 1);
    EXPECT_TRUE(service->isOnlineCycleRunning());

    taxCore.open();
    bench.settle();
    EXPECT_FALSE(service->isOnlineCycleRunning());
    bench.scheduler->advance(kOnlineCyclePeriod);
    bench.settle();
    // The dropped ticks are not made up for: one new tick adds one call, from 1 to 2.
    EXPECT_EQ(bench.taxCore->notifyCalls, 2);
}

TEST_F(OutboxSyncServiceTest, TheNetworkComingBackStartsOnePass)
{
    runTask(service->start()); // internet reachable: already online
    bench.settle();
    test::LogCapture log;
    auto& changes = bench.connectivity->connectivityChanges();
    changes.publish({InterfaceKind::wifi});
    bench.settle();
    EXPECT_FALSE(log.contains(outbox_sync_text::kTriggered));

    // The links vanish and three non-empty sets follow with no settling in between. Only the
    // return from offline may trigger a pass, not each further change.
    changes.publish({});
    changes.publish({InterfaceKind::vpn});
    changes.publish({InterfaceKind::ethernet});
    changes.publish({InterfaceKind::ethernet, InterfaceKind::wifi});
    bench.settle();
    EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                            [](const std::string& l) { return l == outbox_sync_text::kTriggered; }),
              1);
}

// A configured TaxCore with nothing stored is sent to without a token or a fetch, but an expired
// stored token has to be renewed first, and a failed fetch ends the pass. Without internet the
// pass stops before fetching, even with a valid token.
TEST_F(OutboxSyncServiceTest, ThePassTakesItsTokenAsStoredOrRenewedAndStopsWithoutOne)
{
    const struct {
        const char* what;
        bool configured;
        std::optional<int> storedExpiresInHours; // none: nothing stored
        bool fetchable;
        bool internet;
        bool submits;
        int fetches;
        bool validAfter; // a stored token that has not expired
    } cases[] = {
        {"configured, stored token valid", true, 2, false, true, true, 0, true},
        {"configured, nothing stored", true, std::nullopt, false, true, true, 0, false},
        {"not configured, stored token valid", false, 2, false, true, true, 0, true},
        {"not configured, nothing stored, fetched", false, std::nullopt, true, true, true, 1, true},
        {"configured, stored token expired, fetched", true, -1, true, true, true, 1, true},
        {"configured, stored token expired, fetch fails", true, -1, false, true, false, 1, false},
        {"not configured, no internet", false, 2, true, false, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench.taxCore->configured = c.configured;
        // The cases share one bench and one service, so tokens, counters and the submitted list
        // are reset each time.
        bench.taxCore->storedToken.reset();
        if (c.storedExpiresInHours)
            bench.taxCore->storedToken = tokenExpiringAt(inHours(*c.storedExpiresInHours));
        bench.taxCore->fetchedToken.reset();
        if (c.fetchable)
            bench.taxCore->fetchedToken = tokenExpiringAt(inHours(3));
        bench.taxCore->fetches = 0;
        bench.taxCore->submitted.clear();
        bench.connectivity->internet = c.internet;
        // The same number serves every case, so a package left behind by a case that submits
        // nothing does not add a second one to the next.
        bench.putInOutbox(7);

        runTask(service->syncOutbox());
        EXPECT_EQ(bench.taxCore->submitted.size(), c.submits ? 1u : 0u);
        EXPECT_EQ(bench.taxCore->fetches, c.fetches);
        // This differs from having submitted: with nothing stored a configured TaxCore gets the
        // package and there is still no valid token, while the case without internet keeps its
        // valid one.
        EXPECT_EQ(runTask(service->hasValidToken()), c.validAfter);
    }
}

TEST_F(OutboxSyncServiceTest, SyncTimesSurviveInTheCardsConfig)
{
    // The outbox is empty, so the pass below records just the attempt; the sync time has to come
    // from this call.
    service->markSynced();
    runTask(service->syncOutbox());
    bench.settle();
    const DateTime at = bench.scheduler->clock().nowLocal();

    // Moving the clock on makes a time read back from the config differ from one taken afresh by
    // the second service.
    bench.scheduler->advance(1h);
    auto later = makeService();
    later->loadSyncTimes();
    EXPECT_EQ(later->lastSyncTime(), at);
    EXPECT_EQ(later->lastSyncAttemptTime(), at);
}

} // namespace
} // namespace orvane
