/*
 * Follows a reported failure to its two destinations: a console line of the form "[source]
 * message" and an entry in the error log. The line is caught by a Qt message handler that fills a
 * shared list, while the entry goes through the ErrorLogService found in the ServiceRegistry.
 * Writing the entry is deferred, so a test reports, flushes the scheduler and then reads the
 * entries back. Registry, message handler and spawn reporter are all process-wide, so the fixture
 * clears or restores them around each test.
 */
#include "services/errors/ErrorHandler.h"

#include "base/Errors.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

using test::runTask;

// A card failure that files itself under its card error name.
class CardLockedError final : public std::runtime_error, public LoggedErrorCode {
public:
    CardLockedError() : std::runtime_error("card locked") {}
    // The handler reads this through the LoggedErrorCode base, so the entry carries "cardLocked"
    // as its code while its message still comes from what().
    std::string errorLogCode() const override { return "cardLocked"; }
};

struct LoggedLine {
    QtMsgType type;
    std::string text;
};

// Qt takes a plain function as message handler, with no room for a context pointer, so the lines
// have to live in static storage. They outlast a single test, which is why SetUp clears them.
std::vector<LoggedLine>& capturedLines()
{
    static std::vector<LoggedLine> lines;
    return lines;
}

// Messages are stored and not passed on to the previous handler, so they do not reach the normal
// output while a test runs.
void capture(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    capturedLines().push_back({type, text.toStdString()});
}

class ErrorHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset();
        capturedLines().clear();
        m_previousHandler = qInstallMessageHandler(capture);
    }
    void TearDown() override
    {
        // Reports still waiting are carried out first, while the registry and the log service they
        // need exist.
        scheduler->flush();
        if (ServiceRegistry::instance().isRegistered<ErrorLogService>()) {
            try {
                // get can still throw ServiceNotRegistered after isRegistered has said yes. There
                // is then no instance to dispose, so the exception is dropped and the cleanup goes
                // on.
                runTask(ServiceRegistry::instance().get<ErrorLogService>()->dispose());
            } catch (const ServiceNotRegistered&) {
            }
        }
        ServiceRegistry::instance().reset();
        setSpawnFailureReporter({});
        // The handler goes back last, so messages written during the cleanup are still captured.
        qInstallMessageHandler(m_previousHandler);
    }

    void registerLog()
    {
        // Registers a factory and builds nothing yet. It captures copies and shared pointers
        // instead of the fixture itself, and the counter tells a test whether, and how often, the
        // log was built.
        ServiceRegistry::instance().registerLazyAsync<ErrorLogService>(
            [path = docs.path(), scheduler = scheduler, created = created]() -> Task<std::shared_ptr<ErrorLogService>> {
                ++*created;
                auto creating = ErrorLogService::createInitialized(path, nullptr, scheduler, {});
                co_return co_await creating;
            });
    }
    std::vector<ErrorLogEntry> entries()
    {
        // This builds the log if nobody has asked for it yet, so a check that nothing was created
        // has to come before this call.
        const auto service = runTask(ServiceRegistry::instance().getAsync<ErrorLogService>());
        // The day comes from the manual scheduler's clock and not from the system, and serves as
        // both ends of the range.
        const DateTime today = scheduler->clock().nowLocal();
        return runTask(service->getEntries({today, today}));
    }
    bool logged(QtMsgType type, const std::string& text) const
    {
        // Both the severity and the whole text must match; a line that merely contains the text
        // does not count.
        for (const LoggedLine& line : capturedLines())
            if (line.type == type && line.text == text)
                return true;
        return false;
    }

    QTemporaryDir docs;
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<int> created = std::make_shared<int>(0);

private:
    QtMessageHandler m_previousHandler = nullptr;
};

TEST_F(ErrorHandlerTest, ReportsAConsoleLineAndAnEntryWithTheErrorCode)
{
    // The same failure is passed both as an exception pointer and as a reference, and must give
    // the same code either way. An SdcException with seIsNotPresent gives "1300" as both message
    // and code. Plain text and ordinary exceptions have no code, so nullopt is expected.
    const struct {
        const char* what;
        std::function<void()> report;
        const char* category;
        const char* message;
        std::optional<std::string> code;
    } cases[] = {
        {"plain text",
         [] { ErrorHandler::handle(std::string_view("card gone"), category::kInternal, "Initializer.initCard"); },
         "INTERNAL_ERROR", "[Initializer.initCard] card gone", std::nullopt},
        {"SdcException as pointer",
         [] {
             ErrorHandler::handle(std::make_exception_ptr(SdcException(ResponseCode::seIsNotPresent)),
                                  category::kApdu, "SecureElementService.sign");
         },
         "APDU_ERROR", "[SecureElementService.sign] 1300", "1300"},
        {"SdcException as reference",
         [] {
             ErrorHandler::handle(SdcException(ResponseCode::seIsNotPresent), category::kInitialization,
                                  "Initializer.initializeWithPin");
         },
         "INITIALIZATION_ERROR", "[Initializer.initializeWithPin] 1300", "1300"},
        {"card error as pointer",
         [] { ErrorHandler::handle(std::make_exception_ptr(CardLockedError()), category::kApdu, "Card.verifyPin"); },
         "APDU_ERROR", "[Card.verifyPin] card locked", "cardLocked"},
        {"card error as reference",
         [] { ErrorHandler::handle(CardLockedError(), category::kApdu, "Card.readCertificate"); }, "APDU_ERROR",
         "[Card.readCertificate] card locked", "cardLocked"},
        {"other exception",
         [] {
             ErrorHandler::handle(std::make_exception_ptr(std::runtime_error("ntp down")), category::kTimeSync,
                                  "TimeService.sync");
         },
         "TIME_SYNC_ERROR", "[TimeService.sync] ntp down", std::nullopt},
    };
    registerLog();
    for (const auto& c : cases)
        c.report();
    // Nothing is done before the caller has gone on.
    EXPECT_EQ(*created, 0);
    scheduler->flush();

    const auto written = entries();
    // Stops the test on a mismatch, because the loop below uses the same index for both the
    // entries and the cases.
    ASSERT_EQ(written.size(), std::size(cases));
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(logged(QtCriticalMsg, cases[i].message));
        // Reported in a row, handed over in that order.
        EXPECT_EQ(written[i].message, cases[i].message);
        EXPECT_EQ(written[i].category, cases[i].category);
        EXPECT_EQ(written[i].errorCode, cases[i].code);
        EXPECT_EQ(written[i].level, ErrorLogLevel::error);
        EXPECT_FALSE(written[i].requestPayload || written[i].responsePayload || written[i].metadata);
    }
    // Six reports and the reading back share one instance, so the factory must have run once.
    EXPECT_EQ(*created, 1);
}

TEST_F(ErrorHandlerTest, StackTraceGoesWithTheEntry)
{
    registerLog();
    ErrorHandler::handle(std::string_view("failed"), category::kAudit, "Audit.run", "#0 a\n#1 b");
    scheduler->flush();
    const auto written = entries();
    ASSERT_EQ(written.size(), 1u);
    // The trace is kept as given, line break included.
    EXPECT_EQ(written[0].stackTrace, "#0 a\n#1 b");
}

TEST_F(ErrorHandlerTest, WithoutTheErrorLogOnlyTheConsoleHearsOfIt)
{
    ErrorHandler::handle(std::string_view("early"), category::kInternal, "App.start");
    scheduler->flush();
    EXPECT_TRUE(logged(QtCriticalMsg, "[App.start] early"));
    // Exactly one line: a log that is not registered is an accepted state early in a start, and
    // adds no warning of its own.
    EXPECT_EQ(capturedLines().size(), 1u);
    EXPECT_EQ(*created, 0);
}

TEST_F(ErrorHandlerTest, AFailureToPersistEndsInTheDeveloperLog)
{
    // The co_return after the throw cannot be reached, but it makes the lambda a coroutine. The
    // exception therefore ends up in the task, as with a real creation that fails, and is not
    // thrown by the call itself.
    ServiceRegistry::instance().registerLazyAsync<ErrorLogService>([]() -> Task<std::shared_ptr<ErrorLogService>> {
        throw std::runtime_error("no documents folder");
        co_return std::shared_ptr<ErrorLogService>();
    });
    ErrorHandler::handle(std::string_view("first"), category::kInternal, "X.y");
    scheduler->flush();
    EXPECT_TRUE(logged(QtCriticalMsg, "[X.y] first"));
    // The failed write appears as a warning with the cause appended, which keeps it apart from the
    // critical line of the original report.
    EXPECT_TRUE(logged(QtWarningMsg, std::string(error_handler::kPersistFailed) + "no documents folder"));
}

TEST_F(ErrorHandlerTest, SpawnedTasksReportTheirFailuresThroughIt)
{
    // This sets a process-wide reporter, which TearDown removes again by setting an empty one.
    installErrorHandlerAsSpawnReporter();
    registerLog();
    // Nobody awaits a spawned task, so its exception would have no receiver. The category and
    // source given here are what the reporter passes on to the handler.
    spawn(
        []() -> Task<> {
            throw SdcException(ResponseCode::seIsNotPresent);
            co_return;
        }(),
        category::kApdu, "CardReaderService.onCardInserted");
    scheduler->flush();
    EXPECT_TRUE(logged(QtCriticalMsg, "[CardReaderService.onCardInserted] 1300"));
    const auto written = entries();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].category, "APDU_ERROR");
    EXPECT_EQ(written[0].errorCode, "1300");
}

} // namespace
} // namespace orvane
