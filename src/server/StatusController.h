#pragma once

#include "async/Async.h"
#include "fiscal/StatusInfo.h"
#include "http/Handler.h"
#include "http/HttpMessage.h"
#include "server/Router.h"

#include <functional>
#include <memory>

namespace orvane {

class EnvService;
class PinEntry;
class SecureElementService;

namespace status_text {
inline constexpr const char* kCategory = "INITIALIZATION_ERROR";
inline constexpr const char* kVerifyPinContext = "StatusController.verifyPin";
inline constexpr const char* kSendPinContext = "StatusController.sendPin";
inline constexpr const char* kStatusContext = "StatusController.getStatus";
inline constexpr const char* kAttentionContext = "StatusController.getAttention";
inline constexpr const char* kParametersContext = "StatusController.getEnvironmentParameters";
inline constexpr const char* kPinFailedPrefix = "PIN verification failed (";
inline constexpr const char* kInvalidPinFormat = "Invalid PIN format (must be exactly 4 ASCII digits 0-9)";
} // namespace status_text

// The PIN, status, attention and environment-parameter routes of the current API.
class StatusController final : public std::enable_shared_from_this<StatusController> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<PinEntry>()> pinEntry;
    };

    explicit StatusController(Collaborators collaborators) : m_deps(std::move(collaborators)) {}

    Task<http::Response> verifyPin(const http::Request& request);
    Task<http::Response> getStatus(const http::Request& request);
    Task<http::Response> getAttention(const http::Request& request);
    Task<http::Response> getEnvironmentParameters(const http::Request& request);

    // POST "/pin", GET "/status", "/attention", "/environment-parameters".
    std::shared_ptr<const Router> router();

private:
    Task<http::Response> answerPin(std::string pin, bool asJson);
    // The status answer's text. The record changes far less often than it is polled, so the
    // text of the last one is kept, split around its time, and only the time is new when
    // nothing else changed.
    std::string statusText(StatusInfo status);

    struct RenderedStatus {
        StatusInfo timeless; // the record with an empty sdcDateTime
        std::string head;    // the text up to the time's value
        std::string tail;    // the text after it
    };

    Collaborators m_deps;
    std::optional<RenderedStatus> m_rendered;
};

} // namespace orvane
