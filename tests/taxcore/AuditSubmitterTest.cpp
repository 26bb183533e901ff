/*
 * Drives an AuditSubmitter against a simulated TaxCore, an outbox and an error log, and checks
 * where a package ends up, what is logged and whether the answered callback ran. A submission is
 * either run to its end with runTask, or started in the background and moved on by flushing the
 * scheduler, with a gate holding back TaxCore's answer. The invoice number ties it together: it
 * keys the scripted status, names the file and marks the package as in flight.
 */
#include "taxcore/AuditSubmitter.h"

#include "support/RunTask.h"
#include "taxcore/SyncFixture.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::runTask;
namespace text = audit_submit_text;

class AuditSubmitterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bench.readyCard();
        submitter = makeSubmitter();
    }

    // The collaborators are lambdas that read the bench when called, so a test may change the
    // bench after the submitter is made. They capture the fixture, which must outlive the
    // submitter. Without a set the submitter gets null, and isInFlight and inFlightCount must work
    // all the same.
    std::shared_ptr<AuditSubmitter> makeSubmitter(std::shared_ptr<std::set<std::string>> inFlight = nullptr)
    {
        AuditSubmitter::Collaborators c;
        c.taxCore = [this] { return std::static_pointer_cast<TaxCoreApi>(bench.taxCore); };
        c.env = [this] { return bench.env; };
        c.errorLog = bench.errorLogSource();
        c.answered = [this] { ++answered; };
        c.inFlight = std::move(inFlight);
        return std::make_shared<AuditSubmitter>(std::move(c));
    }

    void submitStored(const AuditPackage& package, const char* requestId = "REQ1")
    {
        runTask(submitter->submitStored(package, requestId, bench.uidFolder()));
    }
    // The entry of the category about the invoice (any invoice when none is given).
    const ErrorLogEntry* entry(const char* category, const std::string& invoiceNumber = {})
    {
        // The entries are held in a member because the result points into them. The next call
        // replaces them, so use one result before asking for another. The first match wins.
        m_entries = bench.logEntries();
        for (const ErrorLogEntry& e : m_entries)
            if (e.category == category
                && (invoiceNumber.empty() || (e.metadata && (*e.metadata)["invoiceNumber"] == invoiceNumber)))
                return &e;
        return nullptr;
    }

    test::TaxCoreBench bench;
    std::shared_ptr<AuditSubmitter> submitter;
    int answered = 0;

private:
    std::vector<ErrorLogEntry> m_entries;
};

TEST_F(AuditSubmitterTest, TaxCoresStatusFilesThePackageAndEveryStatusButFourIsLogged)
{
    // Status 1 is the odd one: the package stays in the outbox although a rejection is logged. 0
    // and 7 both lead to the bad folder.
    const struct {
        int status;
        DataType folder;
    } cases[] = {{4, DataType::trash}, {1, DataType::outbox}, {0, DataType::bad}, {7, DataType::bad}};
    // Each case gets its own invoice, 11 to 14, so a file or log entry left by an earlier case
    // cannot satisfy a later one.
    int counter = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const AuditPackage package = bench.putInOutbox(++counter);
        bench.taxCore->statuses[package.invoiceNumber] = c.status;
        // The count runs on through the loop, so only the difference tells about this case.
        const int answeredBefore = answered;
        submitStored(package, "REQ1");

        EXPECT_TRUE(bench.files(c.folder).contains(QString::fromStdString(package.invoiceNumber + ".json")));
        EXPECT_EQ(answered, answeredBefore + 1);
        const ErrorLogEntry* rejection = entry("TAXCORE_ERROR", package.invoiceNumber);
        if (c.status == 4) {
            EXPECT_EQ(rejection, nullptr);
            continue;
        }
        // The lines below dereference the entry, so a missing one has to end the test here.
        ASSERT_NE(rejection, nullptr);
        EXPECT_EQ(rejection->message,
                  "TaxCore rejected audit package: " + AuditPackageResponse::statusMessage(c.status));
        EXPECT_EQ(rejection->errorCode, "AUDIT_STATUS_" + std::to_string(c.status));
        EXPECT_EQ(*rejection->metadata, (Json{{"invoiceNumber", package.invoiceNumber}, {"requestId", "REQ1"}}));
    }
}

TEST_F(AuditSubmitterTest, AFailedSubmissionLeavesThePackageAndAnAuditEntry)
{
    const AuditPackage package = bench.putInOutbox(3);
    bench.taxCore->failSubmit = true;
    submitStored(package, "REQ9");

    EXPECT_EQ(bench.files(DataType::outbox), QStringList{QString::fromStdString(package.invoiceNumber + ".json")});
    // A failed call is no answer: the callback stays silent and the in-flight mark is taken back,
    // which leaves the package free for another attempt.
    EXPECT_EQ(answered, 0);
    EXPECT_FALSE(submitter->isInFlight(package.invoiceNumber));
    const ErrorLogEntry* failure = entry("AUDIT_ERROR");
    ASSERT_NE(failure, nullptr);
    // Two texts joined: the submitter's own prefix, then the message of the failure underneath.
    EXPECT_EQ(failure->message, "Failed to create or submit audit package: Failed to submit audit: 500, body: down");
    EXPECT_EQ(*failure->metadata, (Json{{"invoiceNumber", package.invoiceNumber}, {"requestId", "REQ9"}}));
}

TEST_F(AuditSubmitterTest, NothingIsSentWithoutAClientOrForAnotherCardOrAPackageAlreadyFiled)
{
    const AuditPackage package = bench.putInOutbox(3);
    bench.taxCore->configured = false;
    submitStored(package);
    // The client is back before the next attempt, so the folder of another card is the sole reason
    // left for sending nothing.
    bench.taxCore->configured = true;
    runTask(submitter->submitStored(package, "REQ1", bench.uidFolder() + QStringLiteral("-other")));
    AuditPackage filed = package;
    filed.invoiceNumber = test::TaxCoreBench::invoiceNumber(2); // not in the outbox
    submitStored(filed);

    EXPECT_TRUE(bench.taxCore->submitted.empty());
    EXPECT_EQ(bench.files(DataType::outbox).size(), 1);
    // Declining to send is not logged as a failed audit.
    EXPECT_EQ(entry("AUDIT_ERROR"), nullptr);
}

TEST_F(AuditSubmitterTest, TheBackgroundSubmissionReturnsAtOnceWhileTaxCoreHangs)
{
    test::Gate taxCore;
    bench.taxCore->submitGate = &taxCore;
    const AuditPackage package = bench.putInOutbox(5);

    submitter->submitInBackground(package, "REQ1", bench.uidFolder());
    EXPECT_TRUE(bench.taxCore->submitted.empty()); // not even begun before the caller goes on
    // The first flush carries the submission as far as the closed gate: one call outstanding, the
    // package marked. The flush after open() lets it finish, and only then does the mark go.
    bench.scheduler->flush();
    EXPECT_EQ(bench.taxCore->outstanding, 1);
    EXPECT_TRUE(submitter->isInFlight(package.invoiceNumber));

    taxCore.open();
    bench.scheduler->flush();
    EXPECT_FALSE(submitter->isInFlight(package.invoiceNumber));
    EXPECT_EQ(bench.files(DataType::trash), QStringList{QString::fromStdString(package.invoiceNumber + ".json")});
}

TEST_F(AuditSubmitterTest, APackageInFlightIsNotSubmittedAgain)
{
    test::Gate taxCore;
    bench.taxCore->submitGate = &taxCore;
    const AuditPackage package = bench.putInOutbox(5);
    bench.taxCore->statuses[package.invoiceNumber] = 1; // stays in the outbox: it could be sent again

    submitter->submitInBackground(package, "REQ1", bench.uidFolder());
    bench.scheduler->flush();
    // Both entry points have to respect the mark: submit answers with nullopt and submitStored
    // sends nothing, so TaxCore has still seen one submission.
    EXPECT_EQ(runTask(submitter->submit(package)), std::nullopt);
    submitStored(package);
    EXPECT_EQ(bench.taxCore->submitted.size(), 1u);

    taxCore.open();
    bench.scheduler->flush();
    EXPECT_EQ(submitter->inFlightCount(), 0u);
    // Once answered it may go again.
    ASSERT_TRUE(runTask(submitter->submit(package)).has_value());
    EXPECT_EQ(bench.taxCore->submitted.size(), 2u);
}

// A service restart makes a new submitter while the old one's submission still waits for
// TaxCore: sharing the set, the new one does not send that package again.
TEST_F(AuditSubmitterTest, ASubmitterAfterARestartSharesThePackagesInFlight)
{
    test::Gate taxCore;
    bench.taxCore->submitGate = &taxCore;
    const auto inFlight = std::make_shared<std::set<std::string>>();
    // Both submitters get the same set; with a set each, the second would know nothing of the
    // pending package.
    auto before = makeSubmitter(inFlight);
    const AuditPackage package = bench.putInOutbox(6);
    bench.taxCore->statuses[package.invoiceNumber] = 1;
    before->submitInBackground(package, "REQ1", bench.uidFolder());
    bench.scheduler->flush();
    // Only the test's pointer is dropped; the submission is still waiting at the gate. It must
    // finish without that pointer and clear the shared mark, which the last check reads through
    // the new submitter.
    before.reset();

    const auto after = makeSubmitter(inFlight);
    EXPECT_TRUE(after->isInFlight(package.invoiceNumber));
    EXPECT_EQ(runTask(after->submit(package)), std::nullopt);
    EXPECT_EQ(bench.taxCore->submitted.size(), 1u);
    taxCore.open();
    bench.scheduler->flush();
    EXPECT_FALSE(after->isInFlight(package.invoiceNumber));
}

} // namespace
} // namespace orvane
