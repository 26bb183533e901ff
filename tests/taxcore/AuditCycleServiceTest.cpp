/*
 * Checks when the audit cycle starts an audit, what it sends and stores, and how it recovers. The
 * first tests feed plain values to the decision functions. The others run the service on a
 * TaxCoreBench, whose scheduler is advanced by hand: an invoice is signed on the simulated card, a
 * check runs, and the proof requests that reached the fake TaxCore are counted.
 */
#include "taxcore/AuditCycleService.h"

#include "base/Base64.h"
#include "support/LogCapture.h"
#include "support/RunTask.h"
#include "taxcore/SyncFixture.h"

#include <QFile>

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// The parse result is dereferenced unchecked, so the text must be a valid date and time.
DateTime at(const char* text)
{
    return *DateTime::parse(text);
}

TEST(ShouldStartAuditCycleTest, DecidesByGapResubmissionNewInvoiceAndInterval)
{
    const DateTime now = at("2024-05-01T12:00:00");
    const auto before = [&now](std::chrono::minutes ago) {
        return DateTime::localFromMicros(now.frameMicros() - std::chrono::microseconds(ago).count());
    };
    // The rows separate two waits. A resubmission needs just the gap, which is inclusive: 9
    // minutes is too early, 10 is enough, even with the long interval. A new invoice must also
    // wait out the interval: after 11 minutes it starts an audit with the short one but not with
    // the long one, which lets it through at 20. With neither reason, no amount of elapsed time in
    // the table starts an audit.
    const struct {
        const char* what;
        bool resubmission;
        bool newInvoice;
        std::optional<DateTime> lastStart;
        std::chrono::seconds interval;
        bool starts;
    } cases[] = {
        {"no start yet, a new invoice", false, true, std::nullopt, kLongAuditInterval, true},
        {"no start yet, nothing new", false, false, std::nullopt, kLongAuditInterval, false},
        {"no start yet, resubmission", true, false, std::nullopt, kLongAuditInterval, true},
        {"resubmission 9 minutes after a start", true, false, before(9min), kLongAuditInterval, false},
        {"resubmission 10 minutes after a start", true, false, before(10min), kLongAuditInterval, true},
        {"new invoice within the gap, short interval", false, true, before(9min), kShortAuditInterval, false},
        {"new invoice 11 minutes after, short interval", false, true, before(11min), kShortAuditInterval, true},
        {"new invoice 11 minutes after, long interval", false, true, before(11min), kLongAuditInterval, false},
        {"new invoice 20 minutes after, long interval", false, true, before(20min), kLongAuditInterval, true},
        {"nothing new 30 minutes after", false, false, before(30min), kLongAuditInterval, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shouldStartAuditCycle(c.resubmission, c.newInvoice, c.lastStart, now, c.interval), c.starts);
    }
}

TEST(ShouldStartAuditCycleTest, TheIntervalShortensFromHalfTheLimit)
{
    // Half is inclusive: 500 of 1000 gives the short interval, 499 the long one. A limit of 0
    // keeps the long interval even for a sum of 700, although that sum is above half of zero.
    const struct {
        std::uint64_t sum;
        std::uint64_t limit;
        std::chrono::seconds interval;
    } cases[] = {
        {500, 1000, kShortAuditInterval}, {499, 1000, kLongAuditInterval}, {1000, 1000, kShortAuditInterval},
        {0, 0, kLongAuditInterval},       {700, 0, kLongAuditInterval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sum) + " of " + std::to_string(c.limit));
        EXPECT_EQ(auditIntervalFor(AmountStatus{c.sum, c.limit, {}}), c.interval);
    }
}

class AuditCycleServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bench.readyCard();
        service = makeService();
    }
    void TearDown() override
    {
        // Disposed before the bench settles, while the bench that its collaborators refer to still
        // exists.
        service->dispose();
        bench.settle();
    }
    std::shared_ptr<AuditCycleService> makeService()
    {
        // Apart from the scheduler, the collaborators are functions that look the object up in the
        // bench when called, so the service sees what the bench holds at that moment.
        AuditCycleService::Collaborators c;
        c.env = [this] { return bench.env; };
        c.secureElement = [this] { return bench.secureElement; };
        c.taxCore = [this] { return std::static_pointer_cast<TaxCoreApi>(bench.taxCore); };
        c.appState = [this] { return bench.state; };
        c.scheduler = bench.scheduler;
        return std::make_shared<AuditCycleService>(std::move(c));
    }
    void check()
    {
        runTask(service->checkAndRun());
        bench.settle();
    }
    // Counts requests that reached the fake TaxCore, including those it was told to fail.
    std::size_t audits() const { return bench.taxCore->proofRequests.size(); }

    // Declared before the service, so it is destroyed after the fixture's reference to the service
    // is gone.
    test::TaxCoreBench bench;
    std::shared_ptr<AuditCycleService> service;
};

TEST_F(AuditCycleServiceTest, TheFirstNewInvoiceStartsAnAuditAndItsRequestGoesToTaxCore)
{
    const std::string invoice = bench.signOnCard();
    check();

    ASSERT_EQ(audits(), 1u);
    const ProofOfAuditRequest& request = bench.taxCore->proofRequests.front();
    EXPECT_EQ(request.auditRequestPayload, base64Encode(bench.card->state().pendingAuditRequest));
    EXPECT_EQ(request.sum, static_cast<std::int64_t>(bench.card->state().sum));
    EXPECT_EQ(request.limit, static_cast<std::int64_t>(bench.card->state().limit));
    // The request is also kept as an .arp file in the card's folder, and must hold the same JSON
    // as the one sent.
    const QString arp = bench.uidFolder() + QLatin1Char('/') + QString::fromStdString(bench.uid() + ".arp");
    EXPECT_EQ(*json::tryParse(readFileWhole(arp).toStdString()), request.toJson());
    const Json config = bench.config();
    // The start time and invoice number are what later checks measure the gap and a new invoice
    // against.
    EXPECT_EQ(config["lastAuditStartTime"], bench.scheduler->clock().nowLocal().toIsoString());
    EXPECT_EQ(config["lastAuditStartInvoiceNumber"], invoice);
    EXPECT_EQ(config["arpResubmissionRequested"], false);
    EXPECT_EQ(bench.publishedState().amount, bench.secureElement->secureElement()->amountStatus.format());
}

TEST_F(AuditCycleServiceTest, NoNewInvoiceAndNoResubmissionReadsNoAmount)
{
    const std::string invoice = bench.signOnCard();
    // Recording the signed invoice as already audited makes it no longer new. The hour that
    // follows rules out the gap and the interval as reasons for the missing audit.
    service->recordExternalAuditStart(invoice);
    bench.scheduler->advance(1h);
    // Drops the signing commands, so an empty list afterwards proves that the check itself sent
    // nothing to the card.
    bench.channel->clearRecords();
    check();
    EXPECT_EQ(audits(), 0u);
    EXPECT_TRUE(bench.channel->commands().empty());
}

TEST_F(AuditCycleServiceTest, AFailedDeliveryIsSentAgainOnceTheGapHasPassed)
{
    bench.signOnCard();
    bench.taxCore->failProof = true;
    check();
    ASSERT_EQ(audits(), 1u);
    // The failed request still counts as a start: it sets the resubmission flag, and the retry
    // waits for the gap from that start.
    EXPECT_TRUE(service->state().arpResubmissionRequested);
    EXPECT_EQ(bench.config()["arpResubmissionRequested"], true);

    bench.taxCore->failProof = false;
    // At 9 minutes the check must hold back; the further minute makes 10, the first moment at
    // which the gap has passed.
    bench.scheduler->advance(9min);
    check();
    EXPECT_EQ(audits(), 1u);
    bench.scheduler->advance(1min);
    check();
    EXPECT_EQ(audits(), 2u);
    EXPECT_FALSE(service->state().arpResubmissionRequested);
}

TEST_F(AuditCycleServiceTest, HalfTheLimitShortensTheTimeToTheNextAudit)
{
    // The first check makes one audit in both cases. With half the limit reached, the second
    // invoice is audited at 11 minutes, and at 20 nothing is new, so the count stays at 2. Just
    // below half, 11 minutes is too early for the long interval and the second audit comes at 20.
    const struct {
        const char* what;
        bool halfReached;
        int auditsAt11;
        int auditsAt20;
    } cases[] = {{"sum at half the limit", true, 2, 2}, {"sum just below half", false, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A bench of its own for each case, so that neither the sum nor the last start carries
        // over from the one before.
        test::TaxCoreBench fresh;
        fresh.readyCard();
        AuditCycleService::Collaborators deps;
        deps.env = [&fresh] { return fresh.env; };
        deps.secureElement = [&fresh] { return fresh.secureElement; };
        deps.taxCore = [&fresh] { return std::static_pointer_cast<TaxCoreApi>(fresh.taxCore); };
        deps.scheduler = fresh.scheduler;
        const auto cycle = std::make_shared<AuditCycleService>(std::move(deps));
        fresh.signOnCard();
        runTask(cycle->checkAndRun());
        fresh.signOnCard();
        const std::uint64_t limit = fresh.card->state().limit;
        // Set directly after the second signing, so the case does not depend on the amounts of the
        // invoices.
        fresh.card->setSum(c.halfReached ? limit / 2 : limit / 2 - 1);

        fresh.scheduler->advance(11min);
        runTask(cycle->checkAndRun());
        EXPECT_EQ(fresh.taxCore->proofRequests.size(), static_cast<std::size_t>(c.auditsAt11));
        fresh.scheduler->advance(9min);
        runTask(cycle->checkAndRun());
        EXPECT_EQ(fresh.taxCore->proofRequests.size(), static_cast<std::size_t>(c.auditsAt20));
        fresh.settle();
    }
}

TEST_F(AuditCycleServiceTest, ALocalAuditBoundarySuspendsTheCycle)
{
    const std::string invoice = bench.signOnCard();
    const QString boundary = bench.uidFolder() + QLatin1Char('/') + QString::fromStdString(bench.uid() + ".audit");
    // The blank and the line break around the number check that the boundary is read trimmed.
    writeFileWhole(boundary, QByteArray::fromStdString(" " + invoice + "\n"));
    EXPECT_EQ(bench.env->localAudit().boundary(), invoice);
    // Gives the cycle a reason to run besides the new invoice, so that the boundary alone accounts
    // for the three hourly checks without an audit.
    service->requestArpResubmission();
    for (int hour = 0; hour < 3; ++hour) {
        check();
        bench.scheduler->advance(1h);
    }
    EXPECT_EQ(audits(), 0u);

    // Its proof of audit imported, the boundary goes and the cycle resumes.
    QFile::remove(boundary);
    check();
    EXPECT_EQ(audits(), 1u);
}

TEST_F(AuditCycleServiceTest, ALocalAuditNeverAnsweredExpiresAndTheCycleResumes)
{
    const std::string invoice = bench.signOnCard();
    bench.env->localAudit().save(LocalAuditRecord{invoice, bench.scheduler->clock().nowLocal(), {invoice + ".json"}});
    service->requestArpResubmission();
    // One minute short of the expiry the record must still be there and block the cycle; the
    // minute added below reaches the expiry exactly, which already counts as expired.
    bench.scheduler->advance(kLocalAuditExpiry - 1min);
    check();
    EXPECT_EQ(audits(), 0u);
    EXPECT_TRUE(bench.env->localAudit().read());

    // Created after the first check, so the message about the abandoned audit must come from the
    // second one.
    test::LogCapture log;
    bench.scheduler->advance(1min);
    check();
    EXPECT_EQ(audits(), 1u);
    EXPECT_FALSE(bench.env->localAudit().read()) << "its record goes: a late proof moves no package";
    EXPECT_TRUE(log.contains(audit_cycle_text::kLocalAuditAbandoned + invoice));
}

TEST_F(AuditCycleServiceTest, StartChecksAtOnceThenEveryMinute)
{
    test::LogCapture log;
    service->start();
    // The second start must log that the service is running and add no timer of its own, hence the
    // single pending timer below.
    service->start();
    bench.settle();
    EXPECT_TRUE(log.contains(audit_cycle_text::kAlreadyRunning));
    EXPECT_EQ(bench.scheduler->pendingTimers(), 1u);
    EXPECT_EQ(audits(), 0u); // the card has signed nothing yet

    bench.signOnCard();
    bench.scheduler->advance(kAuditCheckPeriod);
    bench.settle();
    EXPECT_EQ(audits(), 1u);

    service->stop();
    // Stopping has to take the periodic timer with it, or checks would go on after the stop.
    EXPECT_EQ(bench.scheduler->pendingTimers(), 0u);
    EXPECT_FALSE(service->isRunning());
}

TEST_F(AuditCycleServiceTest, ACheckAskedForDuringACheckReturnsAtOnce)
{
    bench.signOnCard();
    // Spawned rather than awaited, so the first check is left suspended at the card while the test
    // goes on.
    spawn(service->checkAndRun(), "TEST", "first check");
    ASSERT_TRUE(service->isBusy()); // waiting for the card

    // The short limit catches a second check that waits for the first instead of returning. The
    // single audit at the end shows that it was not queued for later either.
    runTask(service->checkAndRun(), 2s);
    EXPECT_TRUE(service->isBusy());
    bench.settle();
    EXPECT_FALSE(service->isBusy());
    EXPECT_EQ(audits(), 1u);
}

TEST_F(AuditCycleServiceTest, ACheckThatThrowsAnythingLeavesTheServiceFreeForTheNext)
{
    bench.signOnCard();
    struct Case {
        const char* what;
        std::function<void()> fault;
    };
    // The thrown int is not caught by a handler for std::exception, so the second case needs the
    // service to catch everything and still clear its busy state.
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("disk gone"); }},
        {"something that is no std::exception", [] { throw 42; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int envLookups = 0;
        AuditCycleService::Collaborators collaborators;
        collaborators.env = [this, &envLookups, &c] {
            // Just the first lookup fails; later ones return the real environment, so the next
            // check can get past this point.
            if (++envLookups == 1)
                c.fault();
            return bench.env;
        };
        collaborators.secureElement = [this] { return bench.secureElement; };
        collaborators.taxCore = [this] { return std::static_pointer_cast<TaxCoreApi>(bench.taxCore); };
        collaborators.appState = [this] { return bench.state; };
        collaborators.scheduler = bench.scheduler;
        const auto faultyService = std::make_shared<AuditCycleService>(std::move(collaborators));
        test::LogCapture log;

        runTask(faultyService->checkAndRun());
        EXPECT_FALSE(faultyService->isBusy());
        EXPECT_TRUE(log.contains(audit_cycle_text::kCheckFailed));
        const int lookupsBefore = envLookups;
        runTask(faultyService->checkAndRun());
        bench.settle();
        // A service still marked busy would return before looking up the environment, so a growing
        // count shows that the second check really ran.
        EXPECT_GT(envLookups, lookupsBefore) << "the next check did not run";
        // Disposed inside the loop because its env collaborator refers to envLookups, which ends
        // with this iteration.
        faultyService->dispose();
    }
}

TEST_F(AuditCycleServiceTest, StateSurvivesInTheCardsConfig)
{
    service->recordExternalAuditStart(std::string("X-X-5"));
    service->requestArpResubmission();
    bench.settle();
    const DateTime started = bench.scheduler->clock().nowLocal();
    // A second service over the same bench shares no memory with the first, so what it knows must
    // come from the stored config.
    const auto later = makeService();
    // Starting is enough to load the state: the values are expected right after the stop, before
    // the bench settles again.
    later->start();
    later->stop();
    EXPECT_EQ(later->state().lastAuditStartTime, started);
    EXPECT_EQ(later->state().lastAuditStartInvoiceNumber, "X-X-5");
    EXPECT_TRUE(later->state().arpResubmissionRequested);
    bench.settle();
}

} // namespace
} // namespace orvane
