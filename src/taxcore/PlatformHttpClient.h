#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/Json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class PluginChannel;

namespace platform_http_text {
inline constexpr const char* kMethod = "httpRequest";
inline constexpr const char* kNullResponse = "Native HTTP request returned null";
inline constexpr const char* kUnknownErrorOccurred = "Unknown error occurred";
inline constexpr const char* kRequestFailed = "TaxCore request failed: ";
inline constexpr const char* kResponded = " responded ";
inline constexpr const char* kRequestError = "TaxCore request error: ";
inline constexpr const char* kNativeRequest = "[PlatformHttpClient] Native request: ";
inline constexpr const char* kNativeResponse = "[PlatformHttpClient] Response: ";
inline constexpr const char* kBodyLength = ", body length: ";
inline constexpr const char* kPlatformException = "[PlatformHttpClient] Plug-in error reply: ";
inline constexpr const char* kNativeError = "[PlatformHttpClient] Plug-in call failed: ";
inline constexpr const char* kFailedToPersist = "[PlatformHttpClient] Failed to persist error log entry: ";
inline constexpr const char* kNotAMap = "The plug-in's HTTP reply is not a map";
inline constexpr const char* kAuthHeader = "TaxCoreAuthenticationToken";
inline constexpr const char* kContentType = "Content-Type";
inline constexpr const char* kAccept = "Accept";
inline constexpr const char* kJsonType = "application/json";
} // namespace platform_http_text

// Header names and values in the order they were put.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What TaxCore answered: the status (0 when the reply carried none) and the body text.
struct PlatformHttpResponse {
    int statusCode = 0;
    std::string body;
};

// The one road to the TaxCore API: the base address, the default headers, and every
// request handed to the card plug-in's "httpRequest", which makes the HTTPS exchange.
// A transport failure is an HttpClientException; an HTTP status never is (the caller
// judges it). Every request above 399 or failed in transport leaves one "TAXCORE_ERROR"
// entry in the error log; logging never fails a request. Every request is bounded by the
// channel's reply bound (pluginReplyBound: the plug-in's VELTRA_TIMEOUT_MS and a margin),
// so a stalled TaxCore fails its caller with UNKNOWN_ERROR instead of holding it.
// One instance for the process; main event loop only.
class PlatformHttpClient final : public std::enable_shared_from_this<PlatformHttpClient> {
public:
    // The channel may be null (no plug-in): every request then fails in transport.
    PlatformHttpClient(std::shared_ptr<PluginChannel> channel, std::shared_ptr<Scheduler> scheduler);

    const std::optional<std::string>& baseUrl() const { return m_baseUrl; }
    void setBaseUrl(std::optional<std::string> url) { m_baseUrl = std::move(url); }
    const HttpHeaders& defaultHeaders() const { return m_defaultHeaders; }
    // Replaces the default headers as a whole.
    void setDefaultHeaders(HttpHeaders headers) { m_defaultHeaders = std::move(headers); }
    bool hasDefaultHeader(const std::string& name) const;
    // Forgets the base address and the default headers: the card they belong to has gone.
    void clear();

    Task<PlatformHttpResponse> get(std::string path);
    Task<PlatformHttpResponse> post(std::string path, Json body, HttpHeaders extraHeaders = {});
    Task<PlatformHttpResponse> put(std::string path, Json body);

    // The common road of the three: the channel call, then the error-log entry of a status
    // above 399 or of a failure, which goes on to the caller.
    Task<PlatformHttpResponse> _request(std::string method, std::string path, std::optional<Json> body,
                                        HttpHeaders extraHeaders);
    // The base address (one trailing "/" dropped) and the path (with one leading "/");
    // the path alone without a base address.
    std::string _buildUrl(const std::string& path) const;

private:
    Task<PlatformHttpResponse> _sendNative(std::string method, std::string path, std::optional<Json> body,
                                           HttpHeaders extraHeaders);
    static void _logFailure(std::string code, std::string message, std::optional<std::string> stackTrace,
                            std::optional<std::string> responsePayload);

    std::shared_ptr<PluginChannel> m_channel;
    std::shared_ptr<Scheduler> m_scheduler;
    std::optional<std::string> m_baseUrl;
    HttpHeaders m_defaultHeaders;
};

} // namespace orvane
