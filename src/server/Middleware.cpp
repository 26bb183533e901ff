/*
 * Wraps an HTTP handler in layers that log, report and adjust each request around the inner call.
 * A request passes inward through the console logger, the crash-report step, the error-log step
 * and the path lower-casing step; the answer or the exception then travels back out through the
 * same layers. The reporting layers only watch: they return the inner response unchanged or
 * rethrow the same exception, so one failure can be seen by each of them. Reports and log entries
 * are started on the side and cannot turn into a failure of the request. The request is held by
 * reference throughout, so the caller must keep it alive until the returned task ends.
 */
#include "server/Middleware.h"

#include "server/Router.h"
#include "services/errors/CrashReporter.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"

#include <QDebug>
#include <QString>

#include <cxxabi.h>

#include <cstdlib>
#include <optional>
#include <typeinfo>

namespace orvane {
namespace {

void warn(const std::string& text) noexcept
{
    // Swallowing here matters because this runs inside the catch blocks of noexcept functions,
    // where a second exception would end the process.
    try {
        qWarning().noquote() << QString::fromStdString(text);
    } catch (...) {
    }
}

std::string lowerText(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

// The target with its path part (before "?") lower-cased; the query as it came.
std::string lowerTargetPath(const std::string& target)
{
    // Only the part before the first "?" is folded, since query values may be case-sensitive:
    // "/Invoices?Id=AB" becomes "/invoices?Id=AB".
    const auto query = target.find('?');
    if (query == std::string::npos)
        return lowerText(target);
    return lowerText(target.substr(0, query)) + target.substr(query);
}

std::string targetOf(const http::Request& request)
{
    // The raw target wins; without one it is rebuilt from path and query, and the "?" is added
    // only when there is a query.
    if (!request.target.empty())
        return request.target;
    return request.query.empty() ? request.path : request.path + "?" + request.query;
}

std::int64_t millisSince(const Clock& clock, std::int64_t startMicros)
{
    // Integer division drops the fraction, so 1999 microseconds count as 1 ms.
    return (clock.nowUtc().epochMicros() - startMicros) / 1000;
}

// The unqualified name of the type of the exception being handled; call inside a catch.
std::string currentExceptionTypeName()
{
    // The ABI gives null when no C++ exception is being handled, which is why this must run before
    // the catch block is left.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        return "unknown";
    int status = 0;
    // The demangler returns a malloc'd buffer that the caller owns. It is copied into name before
    // the free, and freeing null after a failed demangling does nothing.
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    // Names with template arguments keep their qualifiers, because the last "::" may lie inside
    // the brackets: "ns::Box<std::string>" would be cut to "string>". A plain
    // "orvane::SdcException" becomes "SdcException".
    if (name.find('<') == std::string::npos) {
        const auto scope = name.rfind("::");
        if (scope != std::string::npos)
            name.erase(0, scope + 2);
    }
    return name;
}

// --- Crash reports: started, never awaited; a failure only warns.

Task<> awaitReport(Task<> report)
{
    try {
        co_await report;
    } catch (...) {
        warn(middleware_text::kSentryFailed + errorText(std::current_exception()));
    }
}

void reportSafely(const std::function<Task<>()>& start) noexcept
{
    // This try covers a start() that throws before there is a task; a failure inside the running
    // task is caught by awaitReport instead. Both are needed to keep the request's own outcome
    // untouched.
    try {
        // Dropping the guard's handle leaves it running to its end on the loop.
        awaitReport(start());
    } catch (...) {
        warn(middleware_text::kSentryFailed + errorText(std::current_exception()));
    }
}

// Forwards to the process-wide CrashReporter. The methods have no co_await, so once one starts it
// runs through without suspending.
class CrashReporterSink final : public CrashReportSink {
public:
    Task<> captureException(std::exception_ptr error, std::string stackTrace, Json requestContext) override
    {
        auto& reporter = CrashReporter::instance();
        // The context lives on the shared reporter, so it is set directly before the capture. A
        // suspension between the two calls would let another request on the same thread replace
        // it.
        reporter.setContext(middleware_text::kRequestContextKey, json::write(requestContext));
        reporter.captureException(error, stackTrace);
        co_return;
    }
    Task<> captureMessage(std::string message, Json requestContext) override
    {
        auto& reporter = CrashReporter::instance();
        reporter.setContext(middleware_text::kRequestContextKey, json::write(requestContext));
        reporter.captureMessage(message);
        co_return;
    }
    Task<> addBreadcrumb(HttpBreadcrumb breadcrumb) override
    {
        Json data = Json::object();
        data["url"] = breadcrumb.url;
        data["method"] = breadcrumb.method;
        data["status_code"] = breadcrumb.statusCode;
        data["duration_ms"] = breadcrumb.elapsedMilliseconds;
        CrashReporter::instance().addBreadcrumb("http", "http", data);
        co_return;
    }
};

// --- Error-log entries: only while the service is registered, never awaited.

Task<> persistEntry(std::string category, std::string message, ErrorLogDetails details)
{
    // The texts and details are parameters by value, so they live in this coroutine's frame after
    // recordEntry has returned.
    try {
        const auto service = co_await ServiceRegistry::instance().getAsync<ErrorLogService>();
        auto pending = service->logError(std::move(category), std::move(message), std::move(details));
        co_await pending;
    } catch (...) {
        warn(middleware_text::kErrorLogFailed + errorText(std::current_exception()));
    }
}

void recordEntry(std::string category, std::string message, ErrorLogDetails details) noexcept
{
    // An unregistered service means the entry is silently skipped, without a warning. Failures of
    // the look-up or the write itself are handled in persistEntry.
    try {
        if (!ServiceRegistry::instance().isRegistered<ErrorLogService>())
            return;
        persistEntry(std::move(category), std::move(message), std::move(details));
    } catch (...) {
        warn(middleware_text::kErrorLogFailed + errorText(std::current_exception()));
    }
}

// --- The steps, one coroutine each; the inner handler is held by the frame.

// The inner handler's answer or its failure, for a step that looks at either before it
// passes it on.
struct Outcome {
    // After outcomeOf exactly one of the two is set, so a step tests failure first and may then
    // dereference response.
    std::optional<http::Response> response;
    std::exception_ptr failure;
};

Task<Outcome> outcomeOf(const http::Handler& inner, const http::Request& request)
{
    // The try also covers an inner handler that throws before it returns its task. Keeping the
    // exception as a pointer lets the step do its reporting and later rethrow the same object.
    Outcome outcome;
    try {
        outcome.response = co_await inner(request);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

Task<http::Response> loggerStep(http::Handler inner, const Clock* clock, const http::Request& request)
{
    // Being outermost, this measures the time of the inner steps as well as that of the handler.
    const std::int64_t started = clock->nowUtc().epochMicros();
    auto running = outcomeOf(inner, request);
    auto [response, failure] = co_await running;
    const std::int64_t elapsed = millisSince(*clock, started);
    // A failed request has no status yet, so it gets a warning with the error text in place of the
    // usual log line.
    if (failure) {
        warn(request.method + " " + targetOf(request) + " failed after " + std::to_string(elapsed)
             + " ms: " + errorText(failure));
        std::rethrow_exception(failure);
    }
    qInfo().noquote() << QString::fromStdString(requestLogLine(request, response->status, elapsed));
    co_return std::move(*response);
}

Task<http::Response> sentryStep(http::Handler inner, std::shared_ptr<CrashReportSink> sink, const Clock* clock,
                                const http::Request& request)
{
    // An exception is reported as such and leaves no breadcrumb. An answer leaves a breadcrumb,
    // and one with status 500 or above also sends a message: a 404 gives one report, a 503 gives
    // two.
    const std::int64_t started = clock->nowUtc().epochMicros();
    auto running = outcomeOf(inner, request);
    auto [response, failure] = co_await running;
    const Json context = requestContextOf(request);
    if (failure) {
        // Capturing by reference holds because reportSafely calls the lambda at once, and the
        // sink's parameters are values, so the report keeps its own copies.
        reportSafely([&] { return sink->captureException(failure, std::string(), context); });
        std::rethrow_exception(failure);
    }
    const int status = response->status;
    const HttpBreadcrumb crumb = httpBreadcrumbFor(request, status, millisSince(*clock, started));
    reportSafely([&] { return sink->addBreadcrumb(crumb); });
    if (status >= 500) {
        const std::string message = describeRequest(request) + middleware_text::kResponded + std::to_string(status);
        reportSafely([&] { return sink->captureMessage(message, context); });
    }
    co_return std::move(*response);
}

Task<http::Response> errorLogStep(http::Handler inner, const http::Request& request)
{
    // This step has its own try instead of using outcomeOf, because the exception's type name can
    // only be read while the exception is being handled.
    std::optional<http::Response> response;
    std::exception_ptr failure;
    std::string typeName;
    try {
        response = co_await inner(request);
    } catch (...) {
        failure = std::current_exception();
        typeName = currentExceptionTypeName();
    }
    const std::string category = errorLogCategoryFor(request);
    // The entry's error code is the exception's type name here, but the status number for an
    // answered request below.
    if (failure) {
        recordEntry(category, describeRequest(request) + middleware_text::kUnhandled + errorText(failure),
                    ErrorLogDetails().withErrorCode(typeName));
        std::rethrow_exception(failure);
    }
    const int status = response->status;
    // Answers from 400 up are recorded, client errors included, whereas the crash-report step
    // sends messages only from 500. For invoice paths the response body is stored with the entry.
    if (status >= 400) {
        ErrorLogDetails details = ErrorLogDetails().withErrorCode(std::to_string(status));
        if (category == category::kInvoiceRequestFailed)
            details = std::move(details).withResponsePayload(response->body);
        recordEntry(category, describeRequest(request) + middleware_text::kResponded + std::to_string(status),
                    std::move(details));
    }
    co_return std::move(*response);
}

Task<http::Response> lowercaseStep(http::Handler inner, const http::Request& request)
{
    // Values carried in the path, such as an id, are lower-cased along with the route names. A
    // path that is already lower-case skips the copy of the request.
    const std::string lowered = lowerText(request.path);
    if (lowered == request.path) {
        http::Response response = co_await inner(request);
        co_return response;
    }
    // The copy lives in this coroutine's frame and the inner handler holds it by reference, so the
    // inner task must be awaited here; returning it directly would leave it with a dead request.
    // The separate query field stays as received.
    http::Request changed = request;
    changed.path = lowered;
    changed.target = lowerTargetPath(request.target);
    changed.routePath = lowerText(request.routePath);
    http::Response response = co_await inner(changed);
    co_return response;
}

} // namespace

std::shared_ptr<CrashReportSink> crashReporterSink()
{
    // The sink holds no state of its own, so one instance serves every caller; the static is
    // initialised once even with concurrent first calls.
    static const auto sink = std::make_shared<CrashReporterSink>();
    return sink;
}

std::string normalizedPath(const http::Request& request)
{
    // One leading slash is removed and one put back, so "Invoices/Last" and "/Invoices/Last" both
    // give "/invoices/last", and an empty path gives "/".
    std::string_view path = routingPath(request);
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return "/" + lowerText(std::string(path));
}

std::string describeRequest(const http::Request& request)
{
    return request.method + " " + normalizedPath(request);
}

std::string errorLogCategoryFor(const http::Request& request)
{
    // The match may be anywhere in the path but includes the slash: "/api/invoices/7" counts as an
    // invoice request, "/my-invoice" does not.
    if (normalizedPath(request).find(middleware_text::kInvoicePathPart) != std::string::npos)
        return category::kInvoiceRequestFailed;
    return category::kInternal;
}

Json requestContextOf(const http::Request& request)
{
    Json context = Json::object();
    context["method"] = request.method;
    context["path"] = normalizedPath(request);
    if (!request.query.empty())
        context["query"] = request.query;
    return context;
}

HttpBreadcrumb httpBreadcrumbFor(const http::Request& request, int status, std::int64_t elapsedMilliseconds)
{
    // The values fill HttpBreadcrumb by position, so they must follow the order of its fields.
    return {lowerTargetPath(targetOf(request)), request.method, status, elapsedMilliseconds};
}

std::string requestLogLine(const http::Request& request, int status, std::int64_t elapsedMilliseconds)
{
    // The target keeps its case, unlike in the breadcrumb, for example "GET /Invoices/Last [200]
    // 12 ms".
    return request.method + " " + targetOf(request) + " [" + std::to_string(status) + "] "
        + std::to_string(elapsedMilliseconds) + " ms";
}

http::Handler requestLogger(http::Handler inner, const Clock& clock)
{
    // Only the address is kept, so the clock must outlive the returned handler and its running
    // requests.
    const Clock* source = &clock;
    return
        [inner = std::move(inner), source](const http::Request& request) { return loggerStep(inner, source, request); };
}

http::Handler sentryMiddleware(http::Handler inner, std::shared_ptr<CrashReportSink> sink, const Clock& clock)
{
    const Clock* source = &clock;
    // The step takes inner and sink by value, so each request's coroutine owns copies and does not
    // depend on this lambda staying alive.
    return [inner = std::move(inner), sink = std::move(sink), source](const http::Request& request) {
        return sentryStep(inner, sink, source, request);
    };
}

http::Handler errorLogMiddleware(http::Handler inner)
{
    return [inner = std::move(inner)](const http::Request& request) { return errorLogStep(inner, request); };
}

http::Handler lowercasePathMiddleware(http::Handler inner)
{
    return [inner = std::move(inner)](const http::Request& request) { return lowercaseStep(inner, request); };
}

http::Handler withMiddlewares(http::Handler handler, MiddlewareSupport support)
{
    // A null clock or sink in the support falls back to the same defaults its fields start with.
    const Clock& clock = support.clock ? *support.clock : Clock::system();
    auto sink = support.crashReports ? support.crashReports : crashReporterSink();
    // The innermost layer is built first. Lower-casing sits inside the others, so they see the
    // request as received and only the wrapped handler gets the changed copy.
    return requestLogger(
        sentryMiddleware(errorLogMiddleware(lowercasePathMiddleware(std::move(handler))), std::move(sink), clock),
        clock);
}

} // namespace orvane
