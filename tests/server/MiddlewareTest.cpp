/*
 * Tests the middlewares that wrap an HTTP handler: lower-casing of paths, crash reports, and the
 * error log. Most tests put a FixedInner at the centre, wrap it in one middleware, run the
 * resulting task to its end with runTask, and compare the answer, the request the inner handler
 * saw and what was reported. Crash reports land in a RecordingSink, while error log entries go
 * through a real ErrorLogService driven by a manual scheduler. That service lives in the
 * process-wide ServiceRegistry, so it must be registered before the handler runs and removed after
 * the test. The last test runs all of them together over a root router.
 */
#include "server/Middleware.h"
#include "server/RootRouter.h"
#include "server/Router.h"

#include "base/Errors.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Fills only the request line. The target is built from the other two parts, so ("/a", "x=1")
// gives "/a?x=1", and an empty query leaves no trailing "?". A test that needs a route path,
// headers or a body sets them afterwards.
http::Request requestOf(std::string method, std::string path, std::string query = {})
{
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.query = query;
    r.target = query.empty() ? path : path + "?" + query;
    return r;
}

// Answers a fixed response, or fails, and keeps the request it was handed.
struct FixedInner {
    explicit FixedInner(http::Response fixed = {}) : answer(std::move(fixed)) {}

    http::Response answer;
    // When set, the handler throws this text as a runtime_error instead of answering.
    std::optional<std::string> failure;
    // Stays empty until the handler runs, which lets a test tell "not called" from "called with an
    // empty request".
    std::optional<http::Request> seen;
    // Not owned. When null, a call takes no time at all.
    FixedClock* clock = nullptr;
    std::chrono::milliseconds takes{0};

    http::Handler handler()
    {
        // The handler keeps a bare pointer to this object, so the FixedInner must outlive every
        // handler made from it and every task still running. The coroutine is a static function
        // that takes that pointer as a parameter, so its frame does not depend on the lambda
        // object.
        return [this](const http::Request& request) { return run(this, request); };
    }
    static Task<http::Response> run(FixedInner* self, const http::Request& request)
    {
        // Copied before anything can throw, so the request is kept for failing calls too.
        self->seen = request;
        // Time passes inside the call, between the middleware's two clock readings. Milliseconds
        // become microseconds here: 250 ms adds 250000.
        if (self->clock)
            self->clock->set(DateTime::utcFromMicros(self->clock->nowUtc().epochMicros() + self->takes.count() * 1000));
        if (self->failure)
            throw std::runtime_error(*self->failure);
        // Answers with a copy, so the same handler can be called again with the same result.
        co_return http::Response(self->answer);
    }
};

http::Response answerOf(int status, std::string body = {})
{
    return http::Response::text(status, std::move(body), "application/json; charset=utf-8");
}

TEST(MiddlewareTest, DescribesRequestsAndChoosesCategories)
{
    struct Case {
        const char* path;
        const char* routePath;
        const char* normalized;
        const char* category;
    };
    // A route path, when there is one, wins over the full path: "/api/v3/Status" with route path
    // "/Status" is described as "/status". The invoice category is expected for both API versions
    // and also below "/invoices", while signing an invoice stays with the general category.
    const std::vector<Case> cases = {
        {"/", "", "/", "INTERNAL_ERROR"},
        {"/API/V3/Invoices", "", "/api/v3/invoices", "INVOICE_REQUEST_FAILED"},
        {"/api/v4/invoices/ABC", "", "/api/v4/invoices/abc", "INVOICE_REQUEST_FAILED"},
        {"/api/sign/signinvoice", "", "/api/sign/signinvoice", "INTERNAL_ERROR"},
        {"/nowhere", "", "/nowhere", "INTERNAL_ERROR"},
        {"/api/v3/Status", "/Status", "/status", "INTERNAL_ERROR"},
    };
    for (const auto& c : cases) {
        http::Request r = requestOf("POST", c.path);
        r.routePath = c.routePath;
        EXPECT_EQ(normalizedPath(r), c.normalized) << c.path;
        EXPECT_EQ(describeRequest(r), std::string("POST ") + c.normalized) << c.path;
        EXPECT_EQ(errorLogCategoryFor(r), c.category) << c.path;
    }
    // Unlike describeRequest, the log line carries the query.
    EXPECT_EQ(requestLogLine(requestOf("GET", "/api/v3/status", "a=1"), 200, 12), "GET /api/v3/status?a=1 [200] 12 ms");
}

TEST(MiddlewareTest, LowerCasesThePathOnly)
{
    FixedInner inner{answerOf(200, "x")};
    const http::Handler handler = lowercasePathMiddleware(inner.handler());

    // Each part of the request holds upper-case letters or an unusual value, so a part that is
    // wrongly lowered, or lost when the request is copied, shows up below.
    http::Request upper = requestOf("POST", "/API/V3/Invoices/ABC", "Q=Up");
    upper.routePath = "/API/V3/Invoices/ABC";
    upper.headers.add("RequestId", "Keep-Me");
    upper.body = "{\"A\":1}";
    upper.context["k"] = "V";
    upper.versionMinor = 0;
    EXPECT_EQ(runTask(handler(upper)).body, "x");
    ASSERT_TRUE(inner.seen);
    EXPECT_EQ(inner.seen->path, "/api/v3/invoices/abc");
    EXPECT_EQ(inner.seen->routePath, "/api/v3/invoices/abc");
    // The target has to change together with the path, but only up to the "?": the query keeps its
    // case.
    EXPECT_EQ(inner.seen->target, "/api/v3/invoices/abc?Q=Up");
    EXPECT_EQ(inner.seen->query, "Q=Up");
    EXPECT_EQ(inner.seen->method, "POST");
    EXPECT_EQ(inner.seen->headers.get("RequestId"), "Keep-Me");
    EXPECT_EQ(inner.seen->body, "{\"A\":1}");
    EXPECT_EQ(inner.seen->context.at("k"), "V");
    EXPECT_EQ(inner.seen->versionMinor, 0);

    // A path with nothing to lower must still arrive with its query in place.
    runTask(handler(requestOf("GET", "/already/lower", "Q=Up")));
    EXPECT_EQ(inner.seen->target, "/already/lower?Q=Up");
}

// What the crash-report middleware sent.
class RecordingSink final : public CrashReportSink {
public:
    Task<> captureException(std::exception_ptr error, std::string, Json context) override
    {
        // Keeps the text of the error rather than the exception_ptr, so tests can compare it
        // directly. The unnamed string argument is dropped.
        exceptions.emplace_back(errorText(error), context);
        co_return;
    }
    Task<> captureMessage(std::string message, Json context) override
    {
        // Throws before storing, so a failed message leaves no trace in the list.
        if (failMessages)
            throw std::runtime_error("sink down");
        messages.emplace_back(message, context);
        co_return;
    }
    Task<> addBreadcrumb(HttpBreadcrumb crumb) override
    {
        // Stored before the possible throw, so a test can prove that the call was made even though
        // it failed.
        breadcrumbs.push_back(crumb);
        if (failBreadcrumbs)
            throw std::runtime_error("later failure");
        co_return;
    }
    std::vector<std::pair<std::string, Json>> exceptions;
    std::vector<std::pair<std::string, Json>> messages;
    std::vector<HttpBreadcrumb> breadcrumbs;
    bool failMessages = false;
    bool failBreadcrumbs = false;
};

TEST(SentryMiddlewareTest, BreadcrumbForEveryAnswerAndMessageFromStatus500)
{
    struct Case {
        int status;
        bool message;
    };
    // 422 and 500 stand on either side of the limit: client errors leave a breadcrumb only, server
    // errors add a message.
    const std::vector<Case> cases = {{200, false}, {404, false}, {422, false}, {500, true}, {503, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto sink = std::make_shared<RecordingSink>();
        FixedClock clock(*DateTime::parse("2024-05-01T10:00:00"));
        FixedInner inner{answerOf(c.status, "body")};
        inner.clock = &clock;
        // The clock moves only while the inner handler runs, so the breadcrumb's duration must
        // come out as exactly 250.
        inner.takes = 250ms;
        const http::Handler handler = sentryMiddleware(inner.handler(), sink, clock);

        const http::Response r = runTask(handler(requestOf("POST", "/API/V3/Invoices", "X=1")));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "body");
        // The URL is the lower-cased path with the query as sent, although no lower-casing
        // middleware is in front here.
        const std::vector<HttpBreadcrumb> crumbs = {{"/api/v3/invoices?X=1", "POST", c.status, 250}};
        EXPECT_EQ(sink->breadcrumbs, crumbs);
        EXPECT_TRUE(sink->exceptions.empty());
        // Must stop the test on a mismatch, because the block below indexes the first message.
        ASSERT_EQ(sink->messages.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(sink->messages[0].first, "POST /api/v3/invoices responded " + std::to_string(c.status));
            EXPECT_EQ(json::write(sink->messages[0].second),
                      R"({"method":"POST","path":"/api/v3/invoices","query":"X=1"})");
        }
    }
}

TEST(SentryMiddlewareTest, ReportsAndRethrowsAFailureWithoutAnEmptyQuery)
{
    auto sink = std::make_shared<RecordingSink>();
    FixedInner inner;
    inner.failure = "handler broke";
    const http::Handler handler = sentryMiddleware(inner.handler(), sink);
    // EXPECT_THROW checks only the type. The inner try checks the text as well and then rethrows,
    // so the outer check still sees the exception.
    EXPECT_THROW(
        {
            try {
                runTask(handler(requestOf("GET", "/api/v3/status")));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "handler broke");
                throw;
            }
        },
        std::runtime_error);
    ASSERT_EQ(sink->exceptions.size(), 1u);
    EXPECT_EQ(sink->exceptions[0].first, "handler broke");
    // With no query, the key is left out of the context instead of being written as an empty
    // string.
    EXPECT_EQ(json::write(sink->exceptions[0].second), R"({"method":"GET","path":"/api/v3/status"})");
    // A breadcrumb describes an answer with its status, and a handler that throws has produced
    // none.
    EXPECT_TRUE(sink->breadcrumbs.empty());
}

// Both kinds of report fail here, and 503 is chosen because it triggers both. The caller must
// still get the inner answer, not the sink's exception.
TEST(SentryMiddlewareTest, FailingReportsNeverChangeTheAnswer)
{
    auto sink = std::make_shared<RecordingSink>();
    sink->failMessages = true;
    sink->failBreadcrumbs = true;
    FixedInner inner{answerOf(503, "busy")};
    const http::Handler handler = sentryMiddleware(inner.handler(), sink);
    const http::Response r = runTask(handler(requestOf("GET", "/api/v3/status")));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
    // The sink stores the crumb before it throws, so one entry proves that the failing call really
    // took place.
    EXPECT_EQ(sink->breadcrumbs.size(), 1u);
}

// A real error log in a temporary folder, registered as the program registers it.
class ErrorLogMiddlewareTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The service is disposed before the registry lets go of it. It is null in the test that
        // registers no log. The reset keeps the registration from leaking into the next test,
        // since the registry is shared by the whole process.
        if (service)
            runTask(service->dispose());
        ServiceRegistry::instance().reset();
    }
    void registerLog()
    {
        ASSERT_TRUE(folder.isValid());
        // The path and the scheduler are copied into locals so that the factory captures values
        // and not the fixture.
        const QString path = folder.path();
        const auto clockSource = scheduler;
        ServiceRegistry::instance().registerLazyAsync<ErrorLogService>([path, clockSource] {
            return ErrorLogService::createInitialized(path, nullptr, clockSource,
                                                      [] { return std::optional<std::string>(); });
        });
        // Registration is lazy, so this first request is what runs the factory. The middleware
        // later finds the same registered service.
        service = runTask(ServiceRegistry::instance().getAsync<ErrorLogService>());
    }
    // Moves time on a second, so that entries sort in the order they were made.
    std::vector<ErrorLogEntry> entries()
    {
        scheduler->advance(1s);
        // The range starts and ends on the current day of the manual clock, so entries are found
        // only while a test stays within one day.
        const DateTime day = scheduler->clock().nowLocal();
        return runTask(service->getEntries(DateRange{day, day}));
    }

    // Members are destroyed in reverse order, so the folder is deleted after the fixture has
    // released the service that uses it.
    QTemporaryDir folder;
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create();
    std::shared_ptr<ErrorLogService> service;
};

TEST_F(ErrorLogMiddlewareTest, RecordsAnswersFrom400ByCategory)
{
    registerLog();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
        std::optional<std::string> message; // none: no entry
        const char* category;
        std::optional<std::string> payload;
    };
    // 399 is the last status that is not logged. A response payload is expected only in the
    // invoice rows, where it is kept as it is, JSON or not ("oops"). The JSON body of the signing
    // route is left out.
    const std::vector<Case> cases = {
        {"GET", "/api/v3/status", 200, "{}", std::nullopt, "", std::nullopt},
        {"GET", "/api/v3/status", 399, "{}", std::nullopt, "", std::nullopt},
        {"GET", "/Nowhere", 404, "Page not found", "GET /nowhere responded 404", "INTERNAL_ERROR", std::nullopt},
        {"POST", "/api/v3/invoices", 422, R"({"message":"m"})", "POST /api/v3/invoices responded 422",
         "INVOICE_REQUEST_FAILED", R"({"message":"m"})"},
        {"GET", "/api/v4/invoices/abc", 500, "oops", "GET /api/v4/invoices/abc responded 500", "INVOICE_REQUEST_FAILED",
         "oops"},
        {"POST", "/api/sign/signinvoice", 400, "{\"Message\":1}", "POST /api/sign/signinvoice responded 400",
         "INTERNAL_ERROR", std::nullopt},
        {"GET", "/api/v3/status", 503, "{}", "GET /api/v3/status responded 503", "INTERNAL_ERROR", std::nullopt},
    };
    // The log is not emptied between cases, so the count grows by one with each logged case and
    // reaches 5 at the end.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + std::to_string(c.status));
        FixedInner inner{answerOf(c.status, c.body)};
        const http::Handler handler = errorLogMiddleware(inner.handler());
        const http::Response r = runTask(handler(requestOf(c.method, c.path)));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // The middleware looks at the body for its entry, so body and headers are checked to
        // arrive untouched.
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
        const auto logged = entries();
        if (!c.message) {
            EXPECT_EQ(logged.size(), expected);
            continue;
        }
        ASSERT_EQ(logged.size(), ++expected);
        // The newest entry is last because entries() moves the clock on by a second for each case.
        const ErrorLogEntry& e = logged.back();
        EXPECT_EQ(e.category, c.category);
        EXPECT_EQ(e.message, *c.message);
        EXPECT_EQ(e.errorCode, std::to_string(c.status));
        EXPECT_EQ(e.responsePayload, c.payload);
    }
}

TEST_F(ErrorLogMiddlewareTest, RecordsAndRethrowsAnUnhandledFailure)
{
    registerLog();
    FixedInner inner;
    inner.failure = "no disk";
    const http::Handler handler = errorLogMiddleware(inner.handler());
    EXPECT_THROW(runTask(handler(requestOf("POST", "/API/V3/Invoices"))), std::runtime_error);
    const auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, "INVOICE_REQUEST_FAILED");
    // The path is lower-cased in the entry even without the lower-casing middleware, and the
    // exception's text follows the colon.
    EXPECT_EQ(logged[0].message, "POST /api/v3/invoices failed with unhandled exception: no disk");
    // With no status to record, the code is the exception's type name without its namespace.
    EXPECT_EQ(logged[0].errorCode, "runtime_error");
}

// registerLog() is deliberately not called: a missing log must neither fail the request nor cause
// a log to be registered.
TEST_F(ErrorLogMiddlewareTest, WithoutARegisteredLogAnswersPassUnchanged)
{
    FixedInner inner{answerOf(500, "down")};
    const http::Handler handler = errorLogMiddleware(inner.handler());
    const http::Response r = runTask(handler(requestOf("GET", "/api/v3/status")));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "down");
    EXPECT_FALSE(ServiceRegistry::instance().isRegistered<ErrorLogService>());
}

TEST_F(ErrorLogMiddlewareTest, WholePipelineRoutesMixedCaseAndLogsWhatFails)
{
    registerLog();
    // The routers know only the short paths. The root router supplies the "/api/v3" and "/api/v4"
    // prefixes, and the requests below reach one router through each.
    auto status = std::make_shared<Router>();
    status->get("/status",
                [](const http::Request&) -> Task<http::Response> { co_return http::Response::text(200, "status"); });
    auto invoices = std::make_shared<Router>();
    invoices->post("/invoices", [](const http::Request&) -> Task<http::Response> {
        co_return http::Response::text(422, R"({"message":"bad"})", "application/json; charset=utf-8");
    });
    auto docs = std::make_shared<DocsRouteHandler>(folder.path());
    auto sink = std::make_shared<RecordingSink>();
    // Reports and log entries share the scheduler's clock. The handler gets a pointer to it, which
    // stays valid because the scheduler belongs to the fixture.
    const http::Handler handler = withMiddlewares(handlerOf(createRootRouter({invoices, status, docs, nullptr})),
                                                  {sink, &scheduler->clock()});

    EXPECT_EQ(runTask(handler(requestOf("GET", "/API/V3/Status"))).body, "status");
    const http::Response refused = runTask(handler(requestOf("POST", "/Api/V4/Invoices")));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, R"({"message":"bad"})");
    // Puts a second between the two failing requests, so that the 422 sorts before the 404 in the
    // log.
    scheduler->advance(1s);
    // No router serves version 5, so the root router itself answers, and that answer is logged
    // like any other.
    EXPECT_EQ(runTask(handler(requestOf("GET", "/API/V5/Status"))).status, 404);

    const auto logged = entries();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, "POST /api/v4/invoices responded 422");
    EXPECT_EQ(logged[0].responsePayload, R"({"message":"bad"})");
    EXPECT_EQ(logged[1].message, "GET /api/v5/status responded 404");
    EXPECT_EQ(logged[1].category, "INTERNAL_ERROR");
    // One breadcrumb for each request, successful or not. All three statuses (200, 422, 404) are
    // below 500, so no message is sent.
    ASSERT_EQ(sink->breadcrumbs.size(), 3u);
    EXPECT_EQ(sink->breadcrumbs[0].url, "/api/v3/status");
    EXPECT_TRUE(sink->messages.empty());
}

} // namespace
} // namespace orvane
