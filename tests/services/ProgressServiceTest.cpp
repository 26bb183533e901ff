/*
 * Checks what listeners and the log see while operations are started, advanced and completed by
 * id. The fixture subscribes on construction and collects updates in events, but nothing arrives
 * until the manual scheduler is flushed, which delivered() does before handing the events back.
 * Operations themselves change at once, so service.operations() can be read without a flush. Log
 * lines are gathered separately, in a list that all captures share.
 */
#include "services/state/ProgressService.h"

#include "support/ManualScheduler.h"

#include <QtGlobal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the lines logged under one category while alive.
class ProgressLogCapture final {
public:
    // Qt takes a plain function as handler, with no object attached, so the lines have to live in
    // static storage. Clearing them here keeps the lines of an earlier test out of this one.
    ProgressLogCapture() : m_previous(qInstallMessageHandler(&ProgressLogCapture::handle)) { lines().clear(); }
    ~ProgressLogCapture() { qInstallMessageHandler(m_previous); }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    // Messages of other categories are swallowed and not passed on to the previous handler. The
    // category may be null and is tested before a string is made of it.
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        if (context.category && std::string(context.category) == progress_text::kLogName)
            lines().push_back(message.toStdString());
    }
    QtMessageHandler m_previous;
};

class ProgressServiceTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so service and events already exist
    // when the subscription is made. Declared last, the subscription also goes first, before the
    // list its callback writes to.
    ProgressServiceTest()
        : m_subscription(service.updates().subscribe([this](const ProgressUpdate& u) { events.push_back(u); }))
    {
    }

    // Returns a copy of everything since events was last cleared, not just what this flush
    // brought. Loops therefore clear events at the start of each round.
    std::vector<ProgressUpdate> delivered()
    {
        scheduler->flush();
        return events;
    }

    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    ProgressLogCapture log;
    ProgressService service;
    std::vector<ProgressUpdate> events;

private:
    Subscription m_subscription;
};

TEST_F(ProgressServiceTest, StartEmitsAnActiveEventAfterTheCurrentTask)
{
    service.startOperation("local_audit_export", LoadingOperation::auditExport, "Exporting", true);
    EXPECT_THAT(events, IsEmpty()) << "delivery waits for the event loop";

    // Until the first step there is no fraction at all, which is not the same as 0.0. An active
    // operation already reports success as true, so success means something only once isActive is
    // false.
    EXPECT_THAT(delivered(),
                ElementsAre(ProgressUpdate{.operationId = "local_audit_export",
                                           .kind = LoadingOperation::auditExport,
                                           .fraction = std::nullopt,
                                           .message = "Exporting",
                                           .isActive = true,
                                           .operationFlag = true,
                                           .success = true,
                                           .error = std::nullopt}));
    ASSERT_EQ(service.operations().size(), 1u);
    EXPECT_EQ(service.operations()[0].message, "Exporting");
    EXPECT_THAT(ProgressLogCapture::lines(), ElementsAre("Started operation local_audit_export: auditExport"));
}

TEST_F(ProgressServiceTest, StepFractionIsClampedInTheEventAndTheOperation)
{
    struct Case {
        double given;
        double expected;
    };
    // NaN compares false with both bounds, so a plain clamp would let it through; it has to become
    // 0.0.
    const Case cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    service.startOperation("card_read", LoadingOperation::cardInitialization, "Reading");
    scheduler->flush();
    for (const Case& c : cases) {
        events.clear();
        service.updateProgress("card_read", "Step", c.given);
        const auto got = delivered();
        ASSERT_EQ(got.size(), 1u) << c.given;
        EXPECT_EQ(got[0].fraction, c.expected) << c.given;
        EXPECT_EQ(service.operations()[0].fraction, c.expected) << c.given;
        EXPECT_EQ(got[0].kind, LoadingOperation::cardInitialization);
        EXPECT_TRUE(got[0].isActive);
    }
}

TEST_F(ProgressServiceTest, StartingARunningIdChangesNothing)
{
    service.startOperation("card_read", LoadingOperation::cardInitialization, "First", true);
    service.startOperation("card_read", LoadingOperation::pinVerification, "Second", false);

    // The second call emits nothing, and its kind, message and flag are all dropped; just the log
    // line tells of it.
    EXPECT_EQ(delivered().size(), 1u);
    ASSERT_EQ(service.operations().size(), 1u);
    EXPECT_EQ(service.operations()[0].message, "First");
    EXPECT_EQ(service.operations()[0].kind, LoadingOperation::cardInitialization);
    EXPECT_TRUE(service.operations()[0].operationFlag);
    EXPECT_EQ(ProgressLogCapture::lines().back(), "Operation card_read already exists");
}

TEST_F(ProgressServiceTest, FinalEventCarriesMessageErrorAndResetsFlagAndFraction)
{
    struct Case {
        bool success;
        std::optional<std::string> message;
        std::string expectedMessage;
        std::optional<std::string> expectedError;
        std::string logLine;
    };
    // An error is set only when a failure comes with a message of its own. The default "Failed" of
    // the third row is display text and leaves the error empty, while "No media" appears as both
    // message and error.
    const Case cases[] = {
        {true, std::nullopt, "Completed", std::nullopt, "Completed operation op: auditExport (success: true)"},
        {true, "Exported", "Exported", std::nullopt, "Completed operation op: auditExport (success: true)"},
        {false, std::nullopt, "Failed", std::nullopt, "Completed operation op: auditExport (success: false)"},
        {false, "No media", "No media", "No media", "Completed operation op: auditExport (success: false)"},
    };
    for (const Case& c : cases) {
        events.clear();
        // The same id in each round: if completing did not release it, the second round would log
        // "already exists" and deliver no events.
        service.startOperation("op", LoadingOperation::auditExport, "Exporting", true);
        service.completeOperation("op", c.success, c.message);
        const auto got = delivered();
        // Start and completion both happen before the flush and are still delivered separately and
        // in order. The final one reports fraction 1.0 even for a failure.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1],
                  (ProgressUpdate{.operationId = "op",
                                  .kind = LoadingOperation::auditExport,
                                  .fraction = 1.0,
                                  .message = c.expectedMessage,
                                  .isActive = false,
                                  .operationFlag = false,
                                  .success = c.success,
                                  .error = c.expectedError}))
            << c.expectedMessage;
        EXPECT_THAT(service.operations(), IsEmpty()) << "a completed id can be started again";
        EXPECT_EQ(ProgressLogCapture::lines().back(), c.logLine);
    }
}

TEST_F(ProgressServiceTest, UnknownIdIsLoggedAndEmitsNothing)
{
    // Neither call may create the operation on the way; otherwise the second one would find it and
    // the log would differ.
    service.updateProgress("card_initialization_online", "Step", 0.5);
    service.completeOperation("card_initialization_online", true);

    EXPECT_THAT(delivered(), IsEmpty());
    EXPECT_THAT(ProgressLogCapture::lines(),
                ElementsAre("Operation card_initialization_online not found",
                            "Operation card_initialization_online not found"));
}

TEST_F(ProgressServiceTest, LateListenerMissesEarlierEvents)
{
    service.startOperation("test_invoice", LoadingOperation::invoiceSigning, "Signing");
    std::vector<ProgressUpdate> late;
    // Subscribed after the start but before any flush, while the start event is still waiting. It
    // must not reach this listener, so who receives an event is settled when it is emitted and not
    // when it is delivered.
    Subscription sub = service.updates().subscribe([&](const ProgressUpdate& u) { late.push_back(u); });
    service.updateProgress("test_invoice", "Half", 0.5);
    scheduler->flush();

    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].message, "Half");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ProgressServiceTest, DisposeClosesTheStreamAndForgetsOperations)
{
    service.startOperation("card_read", LoadingOperation::cardInitialization, "Reading");
    scheduler->flush();
    service.dispose();
    // Still accepted after dispose() and kept as an operation, but with the stream closed it
    // yields no event. The single event counted below is the one delivered before.
    service.startOperation("card_initialization", LoadingOperation::cardInitialization, "Again");

    EXPECT_TRUE(service.updates().isClosed());
    EXPECT_EQ(delivered().size(), 1u);
    ASSERT_EQ(service.operations().size(), 1u);
    EXPECT_EQ(service.operations()[0].id, "card_initialization");
}

// The text includes the type's name, whereas the log lines checked above give the kind alone, as
// in "auditExport".
TEST(LoadingOperationText, NamesEveryKind)
{
    EXPECT_EQ(toString(LoadingOperation::cardInitialization), "LoadingOperation.cardInitialization");
    EXPECT_EQ(toString(LoadingOperation::pinVerification), "LoadingOperation.pinVerification");
    EXPECT_EQ(toString(LoadingOperation::invoiceSigning), "LoadingOperation.invoiceSigning");
    EXPECT_EQ(toString(LoadingOperation::auditExport), "LoadingOperation.auditExport");
}

} // namespace
} // namespace orvane
