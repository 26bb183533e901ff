#pragma once

#include "async/Async.h"
#include "base/DateTime.h"
#include "base/Json.h"
#include "http/Handler.h"
#include "http/HttpMessage.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace orvane {

namespace middleware_text {
inline constexpr const char* kResponded = " responded ";
inline constexpr const char* kUnhandled = " failed with unhandled exception: ";
inline constexpr const char* kSentryFailed = "sentryMiddleware: failed to report to Sentry: ";
inline constexpr const char* kErrorLogFailed = "errorLogMiddleware: failed to persist error log entry: ";
inline constexpr const char* kRequestContextKey = "sdc_request";
inline constexpr const char* kInvoicePathPart = "/invoice";
} // namespace middleware_text

// An HTTP breadcrumb of one answered request.
struct HttpBreadcrumb {
    std::string url; // the requested URL, its path lower-cased
    std::string method;
    int statusCode = 0;
    std::int64_t elapsedMilliseconds = 0;
    bool operator==(const HttpBreadcrumb&) const = default;
};

// Where the crash-report middleware sends what it reports. A request context is a JSON
// object {"method", "path", "query" (only when not empty)}.
class CrashReportSink {
public:
    virtual ~CrashReportSink() = default;
    virtual Task<> captureException(std::exception_ptr error, std::string stackTrace, Json requestContext) = 0;
    virtual Task<> captureMessage(std::string message, Json requestContext) = 0;
    virtual Task<> addBreadcrumb(HttpBreadcrumb breadcrumb) = 0;
};

// The product's crash reporter (CrashReporter::instance()).
std::shared_ptr<CrashReportSink> crashReporterSink();

// "/" + the lower-cased handler-relative path without its leading "/".
std::string normalizedPath(const http::Request& request);
// The method as received, a blank and normalizedPath.
std::string describeRequest(const http::Request& request);
// "INVOICE_REQUEST_FAILED" when normalizedPath holds "/invoice", else "INTERNAL_ERROR".
std::string errorLogCategoryFor(const http::Request& request);
Json requestContextOf(const http::Request& request);
HttpBreadcrumb httpBreadcrumbFor(const http::Request& request, int status, std::int64_t elapsedMilliseconds);
// The request logger's console line: method, target, status and milliseconds.
std::string requestLogLine(const http::Request& request, int status, std::int64_t elapsedMilliseconds);

// Each takes the inner handler and answers a handler.
http::Handler requestLogger(http::Handler inner, const Clock& clock = Clock::system());
http::Handler sentryMiddleware(http::Handler inner, std::shared_ptr<CrashReportSink> sink,
                               const Clock& clock = Clock::system());
// Entries go to the registry's ErrorLogService, only while one is registered.
http::Handler errorLogMiddleware(http::Handler inner);
http::Handler lowercasePathMiddleware(http::Handler inner);

struct MiddlewareSupport {
    std::shared_ptr<CrashReportSink> crashReports = crashReporterSink();
    const Clock* clock = &Clock::system();
};
// The request logger (outermost), the crash-report, error-log and path lower-casing
// middlewares, around the handler.
http::Handler withMiddlewares(http::Handler handler, MiddlewareSupport support = {});

} // namespace orvane
