/*
 * Turns each TaxCore request into a call on the card plug-in's channel, and the plug-in's reply
 * into a status and body or an HttpClientException. get, post and put run through _request, which
 * wraps _sendNative: the inner one merges headers, makes the call and checks the reply, the outer
 * one decides what goes to the error log. Base address and default headers are shared state read
 * while a request is prepared, so they have to be set before it. Log entries are written by a
 * spawned task that the caller does not wait for.
 */
#include "taxcore/PlatformHttpClient.h"

#include "card/PluginChannel.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "taxcore/HttpClientException.h"

#include <QDebug>
#include <QString>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace orvane {
namespace {

using namespace platform_http_text;

void debugLine(const std::string& line)
{
    qDebug().noquote() << QString::fromStdString(line);
}

void errorLine(const std::string& line)
{
    qCritical().noquote() << QString::fromStdString(line);
}

// The unqualified class name of the failure ("PluginTimeoutError").
std::string typeNameOf(const std::exception& e)
{
    // typeid on a reference to a polymorphic class gives the thrown object's own type, not
    // std::exception. A name that cannot be demangled is used as it stands;
    // "orvane::PluginTimeoutError" loses everything up to its last "::" and leaves
    // "PluginTimeoutError".
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    if (const auto colon = name.rfind("::"); colon != std::string::npos)
        name.erase(0, colon + 2);
    return name;
}

// A missing or null status gives 0, a floating 200.0 is cut to 200, and a text such as "200" is
// refused.
int statusOf(const Json& reply)
{
    const auto it = reply.find("statusCode");
    if (it == reply.end() || it->is_null())
        return 0;
    if (it->is_number_integer())
        return it->get<int>();
    if (it->is_number())
        return static_cast<int>(it->get<double>());
    throw FormatError("statusCode is not a number");
}

std::string bodyOf(const Json& reply)
{
    const auto it = reply.find("body");
    if (it == reply.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_binary()) {
        const auto& bytes = it->get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    throw FormatError("body is not a text");
}

// The reply's headers as texts; nothing reads them further.
void readHeaders(const Json& reply)
{
    const auto it = reply.find("headers");
    if (it == reply.end() || it->is_null())
        return;
    // Headers that are present but not an object fail the whole request, even though _sendNative
    // has read the status and body by then.
    if (!it->is_object())
        throw FormatError("headers is not a map");
    HttpHeaders headers;
    for (const auto& [name, value] : it->items())
        if (!value.is_null())
            headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
}

// Takes its texts by value because it runs as a spawned coroutine that can outlive the caller's
// strings. A std::exception from the lookup or the write ends here as a warning.
Task<> persistFailure(std::string code, std::string message, std::optional<std::string> stackTrace,
                      std::optional<std::string> responsePayload)
{
    try {
        auto pending = ServiceRegistry::instance().getAsync<ErrorLogService>();
        std::shared_ptr<ErrorLogService> log = co_await pending;
        ErrorLogDetails details = ErrorLogDetails().withErrorCode(std::move(code));
        if (stackTrace)
            details = std::move(details).withStackTrace(std::move(*stackTrace));
        if (responsePayload)
            details = std::move(details).withResponsePayload(std::move(*responsePayload));
        auto logging = log->logError(category::kTaxCore, std::move(message), std::move(details));
        co_await logging;
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(kFailedToPersist + std::string(e.what()));
    }
}

} // namespace

PlatformHttpClient::PlatformHttpClient(std::shared_ptr<PluginChannel> channel, std::shared_ptr<Scheduler> scheduler)
    : m_channel(std::move(channel)), m_scheduler(std::move(scheduler))
{
}

// Names are compared exactly: "accept" does not find "Accept", although HTTP treats the two as one
// header.
bool PlatformHttpClient::hasDefaultHeader(const std::string& name) const
{
    for (const auto& header : m_defaultHeaders)
        if (header.first == name)
            return true;
    return false;
}

// A request that has already built its arguments keeps its own URL and headers; later ones go out
// with the bare path and no defaults until both are set again.
void PlatformHttpClient::clear()
{
    m_baseUrl.reset();
    m_defaultHeaders.clear();
}

Task<PlatformHttpResponse> PlatformHttpClient::get(std::string path)
{
    return _request("GET", std::move(path), std::nullopt, {});
}

Task<PlatformHttpResponse> PlatformHttpClient::post(std::string path, Json body, HttpHeaders extraHeaders)
{
    return _request("POST", std::move(path), std::move(body), std::move(extraHeaders));
}

Task<PlatformHttpResponse> PlatformHttpClient::put(std::string path, Json body)
{
    return _request("PUT", std::move(path), std::move(body), {});
}

// Base "host/api/" and path "status" give "host/api/status". Only one trailing slash goes, so
// "host//" and "/status" still give "host//status".
std::string PlatformHttpClient::_buildUrl(const std::string& path) const
{
    if (!m_baseUrl)
        return path;
    std::string base = *m_baseUrl;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + (path.starts_with('/') ? path : "/" + path);
}

Task<PlatformHttpResponse> PlatformHttpClient::_request(std::string method, std::string path, std::optional<Json> body,
                                                        HttpHeaders extraHeaders)
{
    auto self = shared_from_this();
    std::optional<std::pair<std::string, std::string>> failure; // code, message
    std::exception_ptr error;
    try {
        // Method and path are copied because the log messages below need them; body and extra
        // headers are used up here.
        auto sending = _sendNative(method, path, std::move(body), std::move(extraHeaders));
        PlatformHttpResponse response = co_await sending;
        // A status of 400 or more is logged with its body and still returned as a response; 399
        // and below, including 0, leave no entry.
        if (response.statusCode > 399)
            _logFailure(std::to_string(response.statusCode),
                        kRequestFailed + method + " " + path + kResponded + std::to_string(response.statusCode),
                        std::nullopt, response.body);
        co_return response;
    } catch (const HttpClientException& e) {
        error = std::current_exception();
        failure.emplace(e.code(), kRequestError + method + " " + path + " (" + e.code() + ")");
    } catch (const std::exception& e) {
        error = std::current_exception();
        const std::string type = typeNameOf(e);
        failure.emplace(type, kRequestError + method + " " + path + " (" + type + ")");
    }
    _logFailure(failure->first, failure->second, std::nullopt, std::nullopt);
    std::rethrow_exception(error);
}

Task<PlatformHttpResponse> PlatformHttpClient::_sendNative(std::string method, std::string path,
                                                           std::optional<Json> body, HttpHeaders extraHeaders)
{
    auto self = shared_from_this();
    const std::string url = _buildUrl(path);
    // Each request takes its own copy: a configuration made meanwhile does not change it.
    HttpHeaders headers = m_defaultHeaders;
    // An extra header overwrites a default of exactly the same name and otherwise joins the end.
    // With defaults A=1, B=2 and extras B=3, C=4 the request carries A=1, B=3, C=4.
    for (auto& [name, value] : extraHeaders) {
        bool replaced = false;
        for (auto& header : headers)
            if (header.first == name) {
                header.second = value;
                replaced = true;
            }
        if (!replaced)
            headers.emplace_back(name, value);
    }
    Json headerMap = Json::object();
    for (const auto& [name, value] : headers)
        headerMap[name] = value;
    Json arguments = Json::object();
    arguments["method"] = method;
    arguments["url"] = url;
    arguments["headers"] = std::move(headerMap);
    arguments["body"] = body ? Json(json::write(*body)) : Json(nullptr);
    debugLine(kNativeRequest + method + " " + url);

    ChannelReply reply;
    try {
        // Thrown inside the try so that a missing plug-in reaches the caller like any other failed
        // call, as an HttpClientException with kUnknownError.
        if (!m_channel)
            throw PluginUnavailableError(plugin_text::kNotLoaded);
        auto channel = m_channel;
        auto calling = channel->call(kMethod, std::move(arguments), pluginReplyBound(), *m_scheduler);
        reply = co_await calling;
    } catch (const std::exception& e) {
        errorLine(kNativeError + std::string(e.what()));
        throw HttpClientException(http_client_code::kUnknownError, e.what());
    }
    // The plug-in's own error code is passed on unchanged and becomes the code of the log entry;
    // only an empty message is replaced.
    if (reply.kind == ChannelReply::Kind::error) {
        errorLine(kPlatformException + reply.code + " - " + reply.message);
        throw HttpClientException(reply.code, reply.message.empty() ? kUnknownErrorOccurred : reply.message);
    }
    try {
        if (reply.kind == ChannelReply::Kind::notImplemented)
            throw std::runtime_error("The plug-in does not implement httpRequest");
        // A null reply keeps its own code because the HttpClientException handler below lets it
        // through; other malformed replies end as kUnknownError.
        if (reply.value.is_null())
            throw HttpClientException(http_client_code::kNullResponse, kNullResponse);
        if (!reply.value.is_object())
            throw FormatError(kNotAMap);
        PlatformHttpResponse response{statusOf(reply.value), bodyOf(reply.value)};
        readHeaders(reply.value);
        // The length counts UTF-16 units, not bytes: a body of "é", two bytes in UTF-8, is logged
        // as 1.
        debugLine(kNativeResponse + std::to_string(response.statusCode) + kBodyLength
                  + std::to_string(QString::fromStdString(response.body).size()));
        co_return response;
    } catch (const HttpClientException&) {
        throw;
    } catch (const std::exception& e) {
        errorLine(kNativeError + std::string(e.what()));
        throw HttpClientException(http_client_code::kUnknownError, e.what());
    }
}

void PlatformHttpClient::_logFailure(std::string code, std::string message, std::optional<std::string> stackTrace,
                                     std::optional<std::string> responsePayload)
{
    try {
        if (!ServiceRegistry::instance().isRegistered<ErrorLogService>())
            return;
        spawn(persistFailure(std::move(code), std::move(message), std::move(stackTrace), std::move(responsePayload)),
              category::kTaxCore, "PlatformHttpClient._logFailure");
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(kFailedToPersist + std::string(e.what()));
    }
}

} // namespace orvane
