/*
 * Answers the legacy PIN, status, attention and configuration requests. The three POST routes pull
 * one value out of a small JSON body and refuse a missing or wrong one with a code under that same
 * key; then the work goes to the collaborators in m_deps. Exceptions with a known code are turned
 * into that code, and the rest are kept in a local and answered after the try block.
 */
#include "server/legacy/V2StatusController.h"

#include "base/Errors.h"
#include "base/Json.h"
#include "base/Text.h"
#include "server/PosApi.h"
#include "server/ResponseBuilders.h"
#include "services/env/EnvService.h"
#include "services/env/EnvironmentContext.h"

#include <QDebug>

namespace orvane {

namespace text = v2_status_text;

namespace {

// The text form of the body's value under the key, spelled exactly so.
std::optional<std::string> bodyValue(const http::Request& request, const char* key)
{
    // Unparsable JSON, a body that is not an object and a missing key all give none, so callers
    // treat them alike. The object test comes before the key lookup because only an object has
    // keys.
    const auto body = json::tryParse(request.body);
    if (!body || !body->is_object() || !body->contains(key))
        return std::nullopt;
    return valueTextOf((*body)[key]);
}

// The legacy error shape: the key maps to an array even though it holds a single code.
http::Response fault(const char* key, ResponseCode code)
{
    return V2Response::error(Json{{key, Json::array({response_code::codeText(code)})}});
}

} // namespace

Task<http::Response> V2StatusController::verifyPin(const http::Request& request)
{
    // The coroutine's own share of the controller keeps it alive while suspended at co_await. This
    // needs the controller to be owned by a shared_ptr; otherwise shared_from_this throws.
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const auto sent = bodyValue(request, "VPIN");
        // A missing PIN and a blank one both become the empty text and get the same "required"
        // answer.
        const std::string pin = sent ? trimmed(*sent) : std::string();
        if (pin.empty())
            co_return fault("VPIN", ResponseCode::fieldRequired);
        if (!isFourDigitPin(pin))
            co_return fault("VPIN", ResponseCode::invalidDataFormat);
        // Held in a local so that the entry lives until the awaited work is done.
        auto entry = m_deps.pinEntry();
        auto entering = entry->initializeWithPin(pin);
        ResponseCode code = co_await entering;
        // The legacy API's own code for a locked card.
        if (code == ResponseCode::cardLocked)
            code = ResponseCode::seLocked;
        co_return V2Response::ok(Json{{"VPIN_GSC", response_code::codeText(code)}});
    } catch (const SdcException& e) {
        // Must precede the catch-all, which would otherwise swallow the exception's own code.
        co_return V2Response::fromCode(e.code());
    } catch (...) {
        failure = std::current_exception();
    }
    qWarning().noquote() << QString::fromStdString(std::string(text::kVerifyPinContext) + ": " + errorText(failure));
    co_return V2Response::fromException(failure, text::kVerifyPinContext);
}

Task<http::Response> V2StatusController::getStatus(const http::Request& request)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const auto asked = bodyValue(request, "GS");
        if (!asked)
            co_return fault("GS", ResponseCode::fieldOutOfRange);
        // Compared exactly, without trimming or case folding: "getstatus" is refused as an invalid
        // value, whereas a missing key is reported as out of range.
        if (*asked != text::kGetStatus)
            co_return fault("GS", ResponseCode::fieldValueInvalid);
        auto collecting = StatusController::collectStatus(m_deps, request);
        const StatusInfo status = co_await collecting;
        co_return V2Response::ok(status.toLegacyJson());
    } catch (const ErrorResponse& e) {
        co_return toV2Response(e);
    } catch (const SdcException& e) {
        co_return V2Response::fromCode(e.code());
    } catch (...) {
        failure = std::current_exception();
    }
    co_return V2Response::fromException(failure, text::kStatusContext);
}

// Awaits nothing and touches no member, so unlike the routes above it takes no share of the
// controller.
Task<http::Response> V2StatusController::attention(const http::Request& request)
{
    std::exception_ptr failure;
    try {
        const auto asked = bodyValue(request, "ATT");
        if (!asked)
            co_return fault("ATT", ResponseCode::fieldOutOfRange);
        if (*asked != text::kAttention)
            co_return fault("ATT", ResponseCode::fieldValueInvalid);
        co_return V2Response::ok(Json{{"ATT_GSC", response_code::codeText(ResponseCode::allOK)}});
    } catch (...) {
        failure = std::current_exception();
    }
    co_return V2Response::fromException(failure, text::kAttentionContext);
}

Task<http::Response> V2StatusController::getConfiguration(const http::Request&)
{
    std::exception_ptr failure;
    try {
        auto env = m_deps.env();
        // Tested before the context is required, so an unconfigured device gets its own 404 answer
        // instead of reaching the calls below.
        if (!env->isConfigured())
            co_return V2Response::error(Json{{"Configuration", Json::array({"2400"})}}, response_text::kInvalidRequest,
                                        404);
        const auto context = env->requireEnvironmentContext();
        co_return V2Response::ok(env->getEnvironmentParameters().toLegacyJson(context->taxRates.taxRateGroups));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return V2Response::fromException(failure, text::kConfigurationContext);
}

} // namespace orvane
