#pragma once

#include "async/Async.h"
#include "http/HttpMessage.h"
#include "server/StatusController.h"

#include <memory>

namespace orvane {

namespace v2_status_text {
inline constexpr const char* kVerifyPinContext = "V2StatusController.verifyPin";
inline constexpr const char* kStatusContext = "V2StatusController.getStatus";
inline constexpr const char* kAttentionContext = "V2StatusController.attention";
inline constexpr const char* kConfigurationContext = "V2StatusController.getConfiguration";
inline constexpr const char* kGetStatus = "GetStatus";
inline constexpr const char* kAttention = "Attention";
} // namespace v2_status_text

// The legacy PIN, status, attention and configuration routes. The small bodies' keys
// ("VPIN", "GS", "ATT") are matched exactly; a body that is empty, not JSON or not an
// object holds none of them.
class V2StatusController final : public std::enable_shared_from_this<V2StatusController> {
public:
    using Collaborators = StatusController::Collaborators;

    explicit V2StatusController(Collaborators collaborators) : m_deps(std::move(collaborators)) {}

    // POST "/status/verifypin" {"VPIN": "1234"}: 200 {"VPIN_GSC": code} for every entry
    // the card judged, a wrong PIN included.
    Task<http::Response> verifyPin(const http::Request& request);
    // POST "/status/getstatus" {"GS": "GetStatus"}: the status in its legacy form.
    Task<http::Response> getStatus(const http::Request& request);
    // POST "/status/attention" {"ATT": "Attention"}: 200 {"ATT_GSC": "0000"}.
    Task<http::Response> attention(const http::Request& request);
    // GET "/configuration/getconfiguration": the environment parameters and tax-rate groups.
    Task<http::Response> getConfiguration(const http::Request& request);

private:
    Collaborators m_deps;
};

} // namespace orvane
