// The start-up steps round the services: the crash-report filter, the toolkit's error hook
// and the guard round every event.
#include "app/StartupSteps.h"
#include "app/CompositionRoot.h"
#include "base/Json.h"
#include "support/CrashReportReceiver.h"
#include "support/ManualScheduler.h"
#include "taxcore/HttpClientException.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// The two categories let a test tell the toolkit's lines, under the "qt." prefix, from the
// program's own.
Q_LOGGING_CATEGORY(lcQtPart, "qt.test.part")
Q_LOGGING_CATEGORY(lcProduct, "orvane.test")

struct Logged {
    // The strings are copies, because the context and text a handler receives are only good during
    // the call.
    QtMsgType type;
    std::string category;
    std::string text;
};
// A Qt message handler is a plain function and can capture nothing, so the record is global. Each
// test that reads it clears it first.
std::vector<Logged> g_logged;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // A message's context may carry a null category, from which a std::string must not be built.
    g_logged.push_back({type, context.category ? context.category : "", text.toStdString()});
}

// Crash reporting started as the program starts it, sending to the receiver.
CrashReporter& reportingTo(const test::CrashReportReceiver& service)
{
    auto& reporter = CrashReporter::instance();
    // The port is the receiver's own, so the events go over the loopback to this test and nowhere
    // else.
    const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(service.port()) + "/42";
    initCrashReporting(reporter, {dsn, "ci", "orvane@3.0.0+1", "20261029.06"});
    return reporter;
}

// The reporter is one instance for the whole process. Each test that starts it calls this at its
// end, so that neither the filter nor the address of its receiver carries over to the next test.
void stopReporting(CrashReporter& reporter)
{
    reporter.setEventFilter(nullptr);
    reporter.initialize({"", "", "", ""});
}

} // namespace

TEST(StartupStepsTest, CrashEventsOfHttpFailuresWithoutAResponseAreDropped)
{
    // What decides is whether an HTTP failure carries a status, the third argument. The three
    // without one are dropped; those with 500 or 404 are sent, and so are a failure of another
    // class, a thrown int and a null pointer.
    const struct {
        const char* name;
        std::exception_ptr error;
        bool sent;
    } cases[] = {
        {"no connection", std::make_exception_ptr(HttpClientException("SOCKET_ERROR", "refused")), false},
        {"no answer in time", std::make_exception_ptr(HttpClientException("TIMEOUT", "no answer")), false},
        {"null response", std::make_exception_ptr(HttpClientException("NULL_RESPONSE", "none")), false},
        {"answered 500", std::make_exception_ptr(HttpClientException("INVALID_RESPONSE", "500", 500)), true},
        {"answered 404", std::make_exception_ptr(HttpClientException("INVALID_RESPONSE", "404", 404)), true},
        {"another failure", std::make_exception_ptr(std::runtime_error("boom")), true},
        {"not an exception class", std::make_exception_ptr(42), true},
        {"none", nullptr, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filterCrashEvent(c.error), c.sent) << c.name;
}

TEST(StartupStepsTest, CrashReportingStartsWithTheFilterInstalled)
{
    test::CrashReportReceiver service;
    CrashReporter& reporter = reportingTo(service);
    ASSERT_TRUE(reporter.isEnabled());
    // The event to be dropped is captured first and the wait is for the second. Once the later one
    // has arrived, the absence of the earlier one means something, with no fixed sleep.
    reporter.captureException(std::make_exception_ptr(HttpClientException("SOCKET_ERROR", "unreachable-taxcore")));
    reporter.captureException(
        std::make_exception_ptr(HttpClientException("INVALID_RESPONSE", "answered-taxcore", 503)));
    EXPECT_TRUE(service.waitFor("answered-taxcore")) << service.received().toStdString();
    EXPECT_FALSE(service.received().contains("unreachable-taxcore")) << service.received().toStdString();
    stopReporting(reporter);
}

TEST(StartupStepsTest, ToolkitErrorsAreLoggedWithTheRootZoneLineAndHandedToThePreviousHandler)
{
    g_logged.clear();
    // The recorder goes in before the hook, so it is the handler the hook replaces and passes
    // messages on to.
    const QtMessageHandler before = qInstallMessageHandler(recordMessage);
    installUiErrorHandler();
    installUiErrorHandler(); // a second install keeps the first handler it replaced
    qCCritical(lcQtPart) << "layout failed";
    qCCritical(lcProduct) << "the product's own line";
    qCWarning(lcQtPart) << "a warning";
    // Put back before the checks, since a failing ASSERT leaves the test at once and would keep
    // the recorder installed.
    qInstallMessageHandler(before);

    // Three messages make four records, because the toolkit's critical one yields two: the root
    // zone line, then the message itself. The size is asserted because the checks below index the
    // records.
    ASSERT_EQ(g_logged.size(), 4u);
    EXPECT_EQ(g_logged[0].type, QtCriticalMsg);
    EXPECT_EQ(g_logged[0].text, "QtMessageHandler: Caught error in my root zone. layout failed");
    EXPECT_EQ(g_logged[1].type, QtCriticalMsg);
    EXPECT_EQ(g_logged[1].category, "qt.test.part");
    EXPECT_EQ(g_logged[1].text, "layout failed") << "then the message as it came";
    EXPECT_EQ(g_logged[2].text, "the product's own line") << "the program's own lines are its log already";
    EXPECT_EQ(g_logged[3].type, QtWarningMsg);
    EXPECT_EQ(g_logged[3].text, "a warning");
}

TEST(StartupStepsDeathTest, FatalMessageIsLoggedWithTheRootZoneLineBeforeTheEnd)
{
    // A fatal message aborts the process, so it runs in a child. The threadsafe style starts the
    // test program afresh for it instead of only forking, which matters when other threads may be
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            installUiErrorHandler();
            qFatal("the window system is gone");
        },
        "QtMessageHandler: Caught error in my root zone. the window system is gone");
}

TEST(StartupStepsTest, ExceptionEscapingAnEventHandlerIsReportedAndTheEventNotHandled)
{
    g_logged.clear();
    const QtMessageHandler before = qInstallMessageHandler(recordMessage);
    // Three outcomes: a handler's own result passes through, a standard exception becomes false,
    // and so does a thrown int, which has no base class to catch it by.
    EXPECT_TRUE(deliverGuarded([] { return true; }));
    EXPECT_FALSE(deliverGuarded([]() -> bool { throw std::runtime_error("handler failed"); }));
    EXPECT_FALSE(deliverGuarded([]() -> bool { throw 7; }));
    qInstallMessageHandler(before);
    // The handler that returned normally logs nothing, hence two records for three calls.
    ASSERT_EQ(g_logged.size(), 2u);
    EXPECT_EQ(g_logged[0].type, QtCriticalMsg);
    EXPECT_EQ(g_logged[0].text, "QCoreApplication::notify: Caught error in my root zone. handler failed");
    // Only the prefix is checked here, because a thrown int has no message of its own to expect.
    EXPECT_NE(g_logged[1].text.find("QCoreApplication::notify: Caught error in my root zone. "), std::string::npos);
}

namespace {

// The sleep puts the failure after the spawn has returned, so it surfaces while the scheduler
// advances. The coroutine keeps only a reference to the scheduler, which must therefore outlive
// it.
Task<> failWithNobodyWaiting(Scheduler& scheduler)
{
    co_await scheduler.sleep(10ms);
    throw std::runtime_error("spawned-task-failure");
}

// The event of the envelope that names the text.
std::optional<Json> eventNaming(const QByteArray& received, const QByteArray& text)
{
    // The received bytes are taken line by line, and a line that does not open with a brace cannot
    // be the event's JSON object. The first match decides: if it does not parse, the result is
    // empty.
    for (const QByteArray& line : received.split('\n'))
        if (line.contains(text) && line.startsWith('{'))
            return json::tryParse(line.toStdString());
    return std::nullopt;
}

} // namespace

TEST(StartupStepsTest, ASpawnedTasksUncaughtFailureIsLoggedByTheRootHandlerAndReportedWithItsStack)
{
    test::CrashReportReceiver service;
    CrashReporter& reporter = reportingTo(service);
    ASSERT_TRUE(reporter.isEnabled());
    installRootSpawnReporter();
    auto scheduler = test::ManualScheduler::create();
    // Cleared after the set-up, so that lines logged while reporting was being started are not
    // among those examined.
    g_logged.clear();
    const QtMessageHandler before = qInstallMessageHandler(recordMessage);
    spawn(failWithNobodyWaiting(*scheduler), "INTERNAL_ERROR", "Test.spawnedTask");
    // Advancing by exactly the task's 10 ms resumes it here, while the recorder is still
    // installed; restoring the handler earlier would lose the lines.
    scheduler->advance(10ms);
    qInstallMessageHandler(before);
    // The spawn reporter is process-wide too, and later tests must not inherit the root handler.
    setSpawnFailureReporter(nullptr);

    std::vector<std::string> critical;
    for (const Logged& line : g_logged)
        if (line.type == QtCriticalMsg)
            critical.push_back(line.text);
    // The lines are searched for, not indexed, so neither their order nor another critical line in
    // between matters.
    EXPECT_NE(std::find(critical.begin(), critical.end(),
                        "Test.spawnedTask: Caught error in my root zone. spawned-task-failure"),
              critical.end());
    EXPECT_NE(std::find(critical.begin(), critical.end(), "[Test.spawnedTask] spawned-task-failure"), critical.end())
        << "and the error log's line of its category and context, as before";

    ASSERT_TRUE(service.waitFor("spawned-task-failure")) << service.received().toStdString();
    const auto event = eventNaming(service.received(), "spawned-task-failure");
    ASSERT_TRUE(event) << service.received().toStdString();
    const Json& exception = (*event)["exception"]["values"][0];
    EXPECT_EQ(exception["value"], "spawned-task-failure");
    const Json& frames = exception["stacktrace"]["frames"];
    // Asserted before the loop and before back(), which needs a frame to return. Three frames or
    // fewer would not count as a real stack.
    ASSERT_TRUE(frames.is_array() && frames.size() > 3) << event->dump();
    bool inProgram = false;
    // Each frame must carry both addresses, but one frame of the program's own is enough, since
    // library frames may lie between.
    for (const Json& frame : frames) {
        EXPECT_TRUE(frame.contains("instruction_addr") && frame.contains("image_addr")) << frame.dump();
        inProgram = inProgram || (frame["in_app"] == true);
    }
    EXPECT_TRUE(inProgram) << "the frames of the program's own code are in-app: " << event->dump();
    EXPECT_EQ(frames.back()["in_app"], true) << "the innermost frame is the root handler's own";
    stopReporting(reporter);
}
