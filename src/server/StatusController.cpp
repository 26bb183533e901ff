/*
 * Answers the POS routes for PIN entry, status, attention and environment parameters. A PIN body
 * is reduced to a text and an answer format, checked, and handed to the PIN entry, whose code
 * becomes the answer. A status request first tries the text kept in m_rendered; only when that is
 * too old or its key no longer matches is a record collected and the kept text renewed. m_rendered
 * is shared by all status requests, and exceptions are turned into responses inside each route.
 */
#include "server/StatusController.h"

#include "base/DateTime.h"
#include "base/Errors.h"
#include "base/Json.h"
#include "base/Text.h"
#include "card/SecureElementService.h"
#include "server/PosApi.h"
#include "server/ResponseBuilders.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"

#include <cctype>

namespace orvane {

namespace text = status_text;

namespace {

// The PIN a POS sent and whether to answer in JSON: a JSON object's "pin" (or the first
// key that is "pin" in lower case), a JSON string, another JSON value's text, or the body.
struct PinBody {
    // None when a JSON object has no pin key or its value is null; verifyPin refuses both as a
    // format fault.
    std::optional<std::string> pin;
    bool asJson = false;
};

PinBody readPinBody(const std::string& body)
{
    // The body 4711 parses as a JSON number and gives "4711" with a plain answer. JSON numbers
    // have no leading zero, so 0711 does not parse and is taken as the raw body, which keeps its
    // zero.
    const auto decoded = json::tryParse(body);
    if (!decoded)
        return {body, false};
    if (decoded->is_object()) {
        // The exact key wins, so a "PIN" beside a "pin" is ignored whatever their order.
        if (decoded->contains("pin"))
            return {valueTextOf((*decoded)["pin"]), true};
        for (const auto& [key, value] : decoded->items())
            if (toLowerAscii(key) == "pin")
                return {valueTextOf(value), true};
        return {std::nullopt, true};
    }
    if (decoded->is_string())
        return {decoded->get<std::string>(), true};
    return {valueTextOf(*decoded), false};
}

} // namespace

std::optional<std::string> valueTextOf(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    // Taken out directly because json::write would put quotes around it, and "4711" with its
    // quotes would fail the four-digit check.
    if (value.is_string())
        return value.get<std::string>();
    return json::write(value);
}

bool isFourDigitPin(const std::string& pin)
{
    // Counts bytes, so digits outside ASCII, which take several bytes in UTF-8, do not pass as one
    // character each.
    if (pin.size() != 4)
        return false;
    for (char c : pin)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::shared_ptr<const Router> StatusController::router()
{
    auto router = std::make_shared<Router>();
    // Each route's lambda holds a share of the controller, so the router keeps it alive. The
    // controller must already be owned by a shared_ptr, or shared_from_this throws.
    auto self = shared_from_this();
    // A PIN entry answers the code of its outcome: 0100 or 1999 (200), 2100 (400), 2210 (401),
    // 2806 (422), 2500 (502), 3100 (503), any other code with its status.
    router->post("/pin", [self](const http::Request& r) { return self->verifyPin(r); },
                 {200, 400, 401, 422, 500, 502, 503, kAnyCodeStatus});
    router->get("/status", [self](const http::Request& r) { return self->getStatus(r); },
                {200, 422, 500, kAnyCodeStatus});
    router->get("/attention", [self](const http::Request& r) { return self->getAttention(r); }, {200});
    router->get("/environment-parameters", [self](const http::Request& r) { return self->getEnvironmentParameters(r); },
                {200, 400, 500, kAnyCodeStatus});
    return router;
}

Task<http::Response> StatusController::verifyPin(const http::Request& request)
{
    auto self = shared_from_this();
    // Declared outside the try so that the SdcException handler still answers in the format the
    // body asked for; it stays false if reading the body itself throws.
    bool asJson = false;
    std::exception_ptr failure;
    try {
        const PinBody body = readPinBody(request.body);
        asJson = body.asJson;
        // Blanks around the PIN are forgiven, so " 4711 " passes, but a blank inside it fails the
        // digit check.
        const std::string pin = body.pin ? trimmed(*body.pin) : std::string();
        if (!body.pin || !isFourDigitPin(pin)) {
            ErrorHandler::handle(std::string_view(text::kInvalidPinFormat), text::kCategory, text::kVerifyPinContext);
            co_return ApiResponse::codeOnly(ResponseCode::invalidDataFormat, asJson);
        }
        auto answering = answerPin(pin, asJson);
        co_return co_await answering;
    } catch (const SdcException& e) {
        ErrorHandler::handle(e, text::kCategory, text::kVerifyPinContext);
        co_return ApiResponse::codeOnly(e.code(), asJson);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ApiResponse::handleError(failure, text::kSendPinContext);
}

Task<http::Response> StatusController::answerPin(std::string pin, bool asJson)
{
    auto entry = m_deps.pinEntry();
    auto entering = entry->initializeWithPin(pin);
    const ResponseCode code = co_await entering;
    // Both success codes are answered as pinOK, so a POS sees one code for an accepted PIN. An
    // SdcException from the entry is not caught here; it reaches the handlers in verifyPin.
    if (code == ResponseCode::allOK || code == ResponseCode::pinOK)
        co_return ApiResponse::codeOnly(ResponseCode::pinOK, asJson);
    ErrorHandler::handle(std::string(text::kPinFailedPrefix) + response_code::codeText(code) + ")", text::kCategory,
                         text::kVerifyPinContext);
    co_return ApiResponse::codeOnly(code, asJson);
}

Task<StatusInfo> StatusController::collectStatus(const Collaborators& deps, const http::Request& request)
{
    StatusCollector::Sources sources;
    // The lambda refers to deps and request instead of copying them, so the caller has to keep
    // both alive until the returned task has finished.
    sources.lastInvoiceNumber = [&deps, &request](std::optional<std::string> uid) -> Task<std::optional<std::string>> {
        auto secureElement = deps.secureElement();
        // A client that has gone while the card was busy costs no card read.
        auto reading = secureElement->getLastInvoiceNumber(uid, request.clientGone);
        co_return co_await reading;
    };
    if (deps.storageFault)
        sources.storageFault = deps.storageFault();
    auto collecting = StatusCollector::collect(deps.env(), sources);
    co_return co_await collecting;
}

std::optional<StatusController::AnswerKey> StatusController::answerKey() const
{
    const auto env = m_deps.env();
    const auto secureElement = m_deps.secureElement();
    // Without a key the record can still be collected and answered, but knownStatusText will not
    // reuse it.
    if (!env || !secureElement)
        return std::nullopt;
    AnswerKey key{env.get(), secureElement.get(),
                  StatusCollector::keyOf(*env, m_deps.storageFault ? m_deps.storageFault() : std::nullopt),
                  secureElement->holdsVerifiedPin(), secureElement->knownLastInvoice()};
    // An unknown last invoice rules out a key only while a verified PIN is held. Without one the
    // key is made with lastInvoice as it stands.
    if (key.pin && !key.lastInvoice.known)
        return std::nullopt;
    return key;
}

std::optional<std::string> StatusController::knownStatusText() const
{
    // Age runs on the steady clock, so setting the system time neither extends nor ends it. A
    // record 999 ms old can be reused, one of 1000 ms cannot. Reuse does not renew collectedAt, so
    // constant polling cannot stretch the limit.
    if (!m_rendered || !m_rendered->key
        || std::chrono::steady_clock::now() - m_rendered->collectedAt >= kKnownStatusFor)
        return std::nullopt;
    // The kept key is known to be set here, so a current state that yields no key compares as
    // unequal and leads to a new collection.
    if (answerKey() != m_rendered->key)
        return std::nullopt;
    return withTime(Clock::system().nowLocal().toIsoString());
}

Task<http::Response> StatusController::getStatus(const http::Request& request)
{
    auto self = shared_from_this();
    if (auto known = knownStatusText())
        co_return ApiResponse::okText(std::move(*known));
    std::exception_ptr failure;
    try {
        // Taken before collecting: a change while the record is collected is seen next time.
        const std::optional<AnswerKey> key = answerKey();
        auto collecting = collectStatus(m_deps, request);
        StatusInfo status = co_await collecting;
        co_return ApiResponse::okText(statusText(std::move(status), key));
    } catch (const ErrorResponse& e) {
        co_return ApiResponse::validationError(e.modelState(), e.message());
    } catch (const SdcException& e) {
        co_return toResponse(e);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ApiResponse::handleError(failure, text::kStatusContext);
}

std::string StatusController::statusText(StatusInfo status, const std::optional<AnswerKey>& key)
{
    // The time is taken out before comparing; left in, it would make nearly every record differ
    // from the kept one.
    std::string time = std::move(status.sdcDateTime);
    status.sdcDateTime.clear();
    // When only the time differs, the kept head and tail still fit and no JSON is written.
    if (!m_rendered || m_rendered->timeless != status) {
        // The key can stand only once unescaped in the text: quotes inside values are escaped.
        static constexpr std::string_view kTimeSlot = R"("sdcDateTime":"")";
        std::string text = json::write(status.toApiJson());
        const std::size_t slot = text.find(kTimeSlot);
        // Without the slot the text cannot be split, so nothing is kept. The time goes back into
        // the record and the whole is written as it is, which makes the next request collect
        // again.
        if (slot == std::string::npos) {
            m_rendered.reset();
            status.sdcDateTime = std::move(time);
            return json::write(status.toApiJson());
        }
        // Points at the closing quote of the empty value. The slot is 16 characters long, so found
        // at position 1 it gives 16: head ends with the opening quote and tail starts with the
        // closing one.
        const std::size_t value = slot + kTimeSlot.size() - 1;
        m_rendered = RenderedStatus{std::move(status), text.substr(0, value), text.substr(value), {}, {}};
    }
    // Renewed even when the text was reused: the record has just been confirmed for this key, and
    // its age starts again. A key of none also replaces an older one, which could otherwise vouch
    // for a record it does not belong to.
    m_rendered->key = key;
    m_rendered->collectedAt = std::chrono::steady_clock::now();
    return withTime(time);
}

std::string StatusController::withTime(const std::string& time) const
{
    // The time is digits, "-", ":", "." and "T": nothing to escape.
    std::string answer;
    // m_rendered must be set; both callers make sure of it before they come here.
    answer.reserve(m_rendered->head.size() + time.size() + m_rendered->tail.size());
    answer.append(m_rendered->head).append(time).append(m_rendered->tail);
    return answer;
}

Task<http::Response> StatusController::getAttention(const http::Request&)
{
    // Answers 200 with no body set and reads no service, so it does not depend on the card or the
    // environment.
    http::Response response;
    response.status = 200;
    response.headers.set(response_text::kContentType, "application/json");
    co_return response;
}

Task<http::Response> StatusController::getEnvironmentParameters(const http::Request&)
{
    std::exception_ptr failure;
    try {
        auto env = m_deps.env();
        // Thrown rather than answered in place, so an unconfigured environment takes the same path
        // to a response as any other SdcException below.
        if (!env->isConfigured())
            throw SdcException(ResponseCode::seIsNotPresent);
        co_return ApiResponse::ok(env->getEnvironmentParameters().toJson());
    } catch (const SdcException& e) {
        co_return toResponse(e);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ApiResponse::handleError(failure, text::kParametersContext);
}

} // namespace orvane
