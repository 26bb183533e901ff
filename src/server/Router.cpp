/*
 * Matches requests to handlers through an ordered table of routes and mounted routers. Patterns
 * are compiled to regular expressions when a route is added, so a bad one fails at setup and not
 * on a request. route() walks the table, handing a changed copy of the request to a handler or,
 * recursively, to a mounted router; an empty result tells the caller to try its next entry, and
 * handlerOf() turns a final empty result into a 404. The protocol functions write and read one
 * context entry that travels with the request.
 */
#include "server/Router.h"

#include "base/Errors.h"
#include "base/ResponseCode.h"

#include <QtGlobal>

#include <algorithm>

namespace orvane {
namespace {

// Group names must be identifiers; parameter names are mapped to "p0", "p1", ...
QString groupName(std::size_t index)
{
    return QStringLiteral("p") + QString::number(index);
}

// Takes the router by value so that the coroutine's own frame owns it across suspension. The
// request is only referenced and must outlive the task.
Task<http::Response> answerOrNotFound(std::shared_ptr<const Router> router, const http::Request& request)
{
    std::optional<http::Response> answer = co_await router->route(request);
    if (answer)
        co_return std::move(*answer);
    co_return http::Response::text(404, route_text::kPageNotFound);
}

} // namespace

RoutePattern::RoutePattern(const std::string& pattern)
{
    QString regex;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto open = pattern.find('<', at);
        // Without a further "<", open is npos and the length is larger than what is left, so
        // substr takes the rest. Escaping keeps a literal "." from matching any character.
        regex += QRegularExpression::escape(QString::fromStdString(pattern.substr(at, open - at)));
        if (open == std::string::npos)
            break;
        // The first ">" closes the parameter, so its regex cannot contain one.
        const auto close = pattern.find('>', open);
        if (close == std::string::npos)
            throw ArgumentError("Unclosed parameter in route pattern: " + pattern);
        const std::string inner = pattern.substr(open + 1, close - open - 1);
        // Only the first bar separates: "<kind|a|b>" is the name "kind" with the regex "a|b", held
        // together by the group around it.
        const auto bar = inner.find('|');
        const QString expression = bar == std::string::npos ? QStringLiteral("[^/]+")
                                                            : QString::fromStdString(inner.substr(bar + 1));
        // The group takes its number before the name is pushed, so "p0" belongs to m_names[0];
        // match() relies on this pairing. Access by group name also keeps capture groups inside a
        // parameter's regex from shifting the values.
        regex += QStringLiteral("(?<") + groupName(m_names.size()) + QStringLiteral(">") + expression
            + QStringLiteral(")");
        m_names.push_back(inner.substr(0, bar));
        at = close + 1;
    }
    m_regex.setPattern(QRegularExpression::anchoredPattern(regex));
    if (!m_regex.isValid())
        throw ArgumentError("Invalid route pattern: " + pattern);
}

std::optional<std::map<std::string, std::string>> RoutePattern::match(const std::string& path) const
{
    const QRegularExpressionMatch found = m_regex.match(QString::fromStdString(path));
    if (!found.hasMatch())
        return std::nullopt;
    std::map<std::string, std::string> values;
    // A name used twice in the pattern keeps the value of its later group.
    for (std::size_t i = 0; i < m_names.size(); ++i)
        values[m_names[i]] = found.captured(groupName(i)).toStdString();
    return values;
}

bool routeAnswers(const RouteStatuses& statuses, int status)
{
    if (statuses.empty() || std::find(statuses.begin(), statuses.end(), status) != statuses.end())
        return true;
    if (std::find(statuses.begin(), statuses.end(), kAnyCodeStatus) == statuses.end())
        return false;
    // Walks the codes by number, which requires the enum to run from 0 to kResponseCodeCount - 1
    // without gaps.
    for (int i = 0; i < kResponseCodeCount; ++i)
        if (response_code::httpStatus(static_cast<ResponseCode>(i)) == status)
            return true;
    return false;
}

void Router::add(std::string method, const std::string& pattern, http::Handler handler, RouteStatuses statuses)
{
    Entry entry;
    entry.method = std::move(method);
    entry.patternText = pattern;
    // Compiled before the entry is stored, so a pattern that throws leaves the table unchanged.
    entry.pattern.emplace(pattern);
    entry.handler = std::move(handler);
    entry.statuses = std::move(statuses);
    m_entries.push_back(std::move(entry));
}

std::vector<RouteInfo> Router::routes() const
{
    std::vector<RouteInfo> out;
    for (const Entry& entry : m_entries) {
        if (!entry.router) {
            out.push_back({entry.method, entry.patternText, entry.statuses});
            continue;
        }
        // A prefix with its "/" hands on "/" + the rest; one without it hands on what follows it.
        const std::string prefix = entry.prefix.ends_with('/') ? entry.prefix.substr(0, entry.prefix.size() - 1)
                                                               : entry.prefix;
        for (RouteInfo inner : entry.router->routes()) {
            // "/api/v3/" and an inner "/x" give "/api/v3/x"; the mount "/" becomes an empty prefix
            // and leaves the inner pattern as it is.
            inner.pattern = prefix + inner.pattern;
            out.push_back(std::move(inner));
        }
    }
    return out;
}

void Router::mount(std::string prefix, std::shared_ptr<const Router> router, RequestWrapper wrapper)
{
    if (prefix.empty() || prefix.front() != '/')
        throw ArgumentError("A mount prefix must start with \"/\": " + prefix);
    // A set router is what marks an entry as a mount in route() and routes(), so a null one would
    // pass for a handler entry without a pattern.
    if (!router)
        throw ArgumentError("No router to mount under " + prefix);
    Entry entry;
    entry.prefix = std::move(prefix);
    entry.router = std::move(router);
    entry.wrapper = std::move(wrapper);
    m_entries.push_back(std::move(entry));
}

// With "/api/v3/", the path "/api/v3/x" leaves "x" and gives "/x", while "/api/v3" is not taken.
// With "/docs", both "/docs" and "/docs/" give "/".
std::optional<std::string> Router::relativePath(std::string_view prefix, std::string_view path)
{
    if (!path.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (!prefix.ends_with('/')) {
        if (!rest.empty() && rest.front() != '/')
            return std::nullopt; // "/docsx" is not below "/docs"
        if (!rest.empty())
            rest.remove_prefix(1);
    }
    return "/" + std::string(rest);
}

bool Router::methodMatches(const std::string& routeMethod, const std::string& requestMethod)
{
    return routeMethod.empty() || routeMethod == requestMethod || (routeMethod == "GET" && requestMethod == "HEAD");
}

Task<std::optional<http::Response>> Router::route(const http::Request& request) const
{
    const std::string path = routingPath(request);
    // The loop holds a reference into m_entries across each co_await, so no route may be added
    // while a request is under way.
    for (const Entry& entry : m_entries) {
        if (entry.router) {
            const auto relative = relativePath(entry.prefix, path);
            if (!relative)
                continue;
            // A copy, so that the shortened path and the wrapper's tag are gone again when nothing
            // in the mount matches and later entries are tried.
            http::Request inner = request;
            inner.routePath = *relative;
            if (entry.wrapper)
                entry.wrapper(inner);
            std::optional<http::Response> answer = co_await entry.router->route(inner);
            if (answer)
                co_return answer;
            continue;
        }
        // A wrong method counts as no match, so a known path with an unsupported method can end as
        // a 404.
        if (!methodMatches(entry.method, request.method))
            continue;
        const auto parameters = entry.pattern->match(path);
        if (!parameters)
            continue;
        http::Request matched = request;
        matched.routePath = path;
        for (const auto& [name, value] : *parameters)
            matched.parameters[name] = value;
        // The first matching handler is final: even if it answers 404, no later entry is tried.
        std::optional<http::Response> answer = co_await entry.handler(matched);
#ifndef NDEBUG
        if (answer && !routeAnswers(entry.statuses, answer->status))
            qFatal("%s %s answered %d, a status it does not declare", entry.method.c_str(), entry.patternText.c_str(),
                   answer->status);
#endif
        co_return answer;
    }
    co_return std::nullopt;
}

http::Handler handlerOf(std::shared_ptr<const Router> router)
{
    // The lambda is no coroutine itself; it passes its pointer on by copy, so the task does not
    // depend on the lambda's captures.
    return [router](const http::Request& request) { return answerOrNotFound(router, request); };
}

Router::RequestWrapper posProtocolWrapper(PosProtocol protocol)
{
    const char* text = protocol == PosProtocol::v4 ? route_text::kPosProtocolV4 : route_text::kPosProtocolV3;
    // Captures only the pointer, which stays valid because it points to a string constant. An
    // earlier tag is overwritten.
    return [text](http::Request& request) { request.context[route_text::kPosProtocolKey] = text; };
}

PosProtocol posProtocolOf(const http::Request& request)
{
    const auto it = request.context.find(route_text::kPosProtocolKey);
    if (it != request.context.end() && it->second == route_text::kPosProtocolV4)
        return PosProtocol::v4;
    return PosProtocol::v3;
}

// Returns a reference into the request, valid only as long as that is. relativePath() gives at
// least "/", so inside a mount the whole path is not used by mistake.
const std::string& routingPath(const http::Request& request)
{
    return request.routePath.empty() ? request.path : request.routePath;
}

} // namespace orvane
