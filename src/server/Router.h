#pragma once

#include "async/Async.h"
#include "fiscal/Enums.h"
#include "http/Handler.h"
#include "http/HttpMessage.h"

#include <QRegularExpression>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace route_text {
inline constexpr const char* kPosProtocolKey = "orvane.posProtocol";
inline constexpr const char* kPosProtocolV3 = "v3";
inline constexpr const char* kPosProtocolV4 = "v4";
inline constexpr const char* kPageNotFound = "Page not found";
} // namespace route_text

// A path pattern: literal text with parameters, "<name>" for one segment and
// "<name|regex>" for a regex that may span segments. Matches the whole path.
class RoutePattern {
public:
    // ArgumentError for an unclosed parameter or a regex that does not compile.
    explicit RoutePattern(const std::string& pattern);
    // The parameter values of a matching path; none when it does not match.
    std::optional<std::map<std::string, std::string>> match(const std::string& path) const;

private:
    QRegularExpression m_regex;
    std::vector<std::string> m_names;
};

// The HTTP statuses a route answers: those the API document names for it, and
// kAnyCodeStatus when it also passes on the status of whatever response code a failure
// carries (the document's "default" answer). Empty: not declared.
using RouteStatuses = std::vector<int>;
inline constexpr int kAnyCodeStatus = 0;

// Whether `status` is among the declared ones (always, when none are declared).
bool routeAnswers(const RouteStatuses& statuses, int status);

// One route as routes() lists it.
struct RouteInfo {
    std::string method;  // empty: every method
    std::string pattern; // the whole path pattern, the mounts' prefixes included
    RouteStatuses statuses;
};

// Routes tried in registration order; the first whose method and pattern match answers.
// A GET route also answers HEAD (the transport drops the body). A mounted router sees the
// path relative to its prefix; when none of its routes matches, matching goes on after
// the mount. Build it once, then share it as const.
class Router final {
public:
    // Adjusts the request a mounted router is handed (adds a context entry).
    using RequestWrapper = std::function<void(http::Request&)>;

    void get(const std::string& pattern, http::Handler handler, RouteStatuses statuses = {})
    {
        add("GET", pattern, std::move(handler), std::move(statuses));
    }
    void post(const std::string& pattern, http::Handler handler, RouteStatuses statuses = {})
    {
        add("POST", pattern, std::move(handler), std::move(statuses));
    }
    // Every method.
    void all(const std::string& pattern, http::Handler handler, RouteStatuses statuses = {})
    {
        add(std::string(), pattern, std::move(handler), std::move(statuses));
    }
    // A build with assertions stops when the handler answers a status it does not declare.
    void add(std::string method, const std::string& pattern, http::Handler handler, RouteStatuses statuses = {});
    // A prefix ending in "/" takes every path starting with it; one without takes the
    // prefix itself and every path below it. ArgumentError unless it starts with "/".
    void mount(std::string prefix, std::shared_ptr<const Router> router, RequestWrapper wrapper = {});

    // The answer of the first matching route; none when nothing matches. The handler sees
    // routePath (the path relative to the mount) and its parameters.
    Task<std::optional<http::Response>> route(const http::Request& request) const;

    // Every route in the order they are tried, the mounted routers' in their place.
    std::vector<RouteInfo> routes() const;

    // The path a mount under the prefix hands on ("/" + the rest); none when the prefix
    // does not take the path.
    static std::optional<std::string> relativePath(std::string_view prefix, std::string_view path);

private:
    struct Entry {
        std::string method; // empty: every method
        std::string patternText;
        std::optional<RoutePattern> pattern;
        http::Handler handler;
        RouteStatuses statuses;
        std::string prefix; // a mount when router is set
        std::shared_ptr<const Router> router;
        RequestWrapper wrapper;
    };
    static bool methodMatches(const std::string& routeMethod, const std::string& requestMethod);

    std::vector<Entry> m_entries;
};

// The router as the transport's handler; a request that nothing matches gets "Page not found" (404).
http::Handler handlerOf(std::shared_ptr<const Router> router);

// The wrapper that tags each request with its POS protocol.
Router::RequestWrapper posProtocolWrapper(PosProtocol protocol);
// The protocol of the request's context entry; v3 when there is none.
PosProtocol posProtocolOf(const http::Request& request);

// The path routing sees: the handler-relative path, else the whole path.
const std::string& routingPath(const http::Request& request);

} // namespace orvane
