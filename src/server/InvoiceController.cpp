/*
 * Serves the invoice routes: signing a new invoice, reading one by its id and reading the last
 * one. createInvoice asks the service whether it can sign, then sign() checks headers and body,
 * parses the request and awaits the signing. Exceptions are kept as a pointer and turned into a
 * response after the try block; for createInvoice, failed() picks status and code by exception
 * type. The two read routes leave that to the shared error handler. The controller must be owned
 * by a shared_ptr, since routes and running requests hold a share of it.
 */
#include "server/InvoiceController.h"

#include "base/Errors.h"
#include "base/Json.h"
#include "base/Text.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/RequestParsing.h"
#include "fiscal_service/InvoiceService.h"
#include "fiscal_service/SigningReadiness.h"
#include "server/ResponseBuilders.h"

#include <QDebug>

#include <algorithm>

namespace orvane {

namespace text = invoice_route_text;

namespace {

// Returns at least one part, so callers may read the first without a test. Empty parts are kept:
// "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> splitAt(std::string_view textValue, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = textValue.find(separator, start);
        parts.emplace_back(textValue.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

bool acceptLanguageValid(const std::string& header)
{
    for (const std::string& part : splitAt(header, ',')) {
        // Cuts off the weight: " en-US;q=0.8" is tested as "en-US". Without a semicolon the whole
        // part is taken.
        const std::string tag = trimmed(part.substr(0, part.find(';')));
        // Empty entries are skipped, so "en,,sr" is judged by its two tags.
        if (!tag.empty() && !matchesWhole(tag, text::kLanguagePattern))
            return false;
    }
    return true;
}

// Plain ASCII ranges make the result independent of the locale. An empty id passes.
bool requestIdCharactersValid(const std::string& id)
{
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// application/json, alone or with a charset parameter of utf-8 (POS client libraries send
// it by default); names and values compared without regard to case.
bool jsonContentType(const std::string& header)
{
    const std::vector<std::string> parts = splitAt(header, ';');
    if (toLowerAscii(trimmed(parts[0])) != "application/json")
        return false;
    if (parts.size() == 1)
        return true;
    // A trailing semicolon counts as a second, empty part: "application/json;" gets past this test
    // and is refused below for having no equals sign. A third part is refused here.
    if (parts.size() != 2)
        return false;
    const std::size_t equals = parts[1].find('=');
    if (equals == std::string::npos)
        return false;
    return toLowerAscii(trimmed(parts[1].substr(0, equals))) == "charset"
        && toLowerAscii(trimmed(parts[1].substr(equals + 1))) == "utf-8";
}

} // namespace

// The length is tested first, so an id that is too long and also has wrong characters is reported
// for its length.
std::optional<ResponseCode> requestIdFault(const std::string& id)
{
    if (id.size() > text::kMaxRequestIdLength)
        return ResponseCode::fieldLengthInvalid;
    if (!requestIdCharactersValid(id))
        return ResponseCode::invalidDataFormat;
    return std::nullopt;
}

void validateRequestHeaders(const http::Headers& headers)
{
    // Faults are collected rather than thrown one by one, so a single answer names each faulty
    // header. Accept-Language and RequestId may be missing or empty; Content-Type may not.
    ModelState state;
    const auto language = headers.get("Accept-Language");
    if (language && !language->empty() && !acceptLanguageValid(*language))
        state.add("Accept-Language", ResponseCode::invalidDataFormat);
    const auto requestId = headers.get("RequestId");
    if (const auto fault = requestId ? requestIdFault(*requestId) : std::nullopt)
        state.add("RequestId", *fault);
    const auto contentType = headers.get("Content-Type");
    if (!contentType || contentType->empty())
        state.add("Content-Type", ResponseCode::fieldRequired);
    else if (!jsonContentType(*contentType))
        state.add("Content-Type", ResponseCode::fieldValueInvalid);
    if (!state.empty())
        throw ValidationException(state, text::kInvalidHeaders);
}

// The field is recognised by the wording of the message, so rewording an ArgumentError text can
// lose the field name in the response. "Invalid invoice type value: 7" gives invoiceType. The
// first match wins when a message names two types.
std::optional<std::string> fieldForArgumentError(const std::string& message)
{
    const std::string lower = toLowerAscii(message);
    if (lower.find("invoice type") != std::string::npos)
        return "invoiceType";
    if (lower.find("transaction type") != std::string::npos)
        return "transactionType";
    if (lower.find("payment type") != std::string::npos)
        return "payment";
    return std::nullopt;
}

std::shared_ptr<const Router> InvoiceController::router()
{
    auto router = std::make_shared<Router>();
    // Each handler holds a copy of this pointer, which keeps the controller alive as long as the
    // router.
    auto self = shared_from_this();
    router->post("/invoices", [self](const http::Request& r) { return self->createInvoice(r); },
                 {200, 400, 401, 422, 500, kAnyCodeStatus});
    // Registered ahead of the pattern route below, which would fit this path too, with "last" as
    // the id.
    router->get("/invoices/last", [self](const http::Request& r) { return self->getLastInvoice(r); },
                {200, 500, kAnyCodeStatus});
    router->get("/invoices/<invoiceId>", [self](const http::Request& r) { return self->getInvoiceByRefNumber(r); },
                {200, 404, 500, kAnyCodeStatus});
    return router;
}

Task<http::Response> InvoiceController::createInvoice(const http::Request& request)
{
    // Held in the coroutine's frame so that the controller outlives the wait for the card. The
    // request is just a reference, so the caller must keep it until the task has finished.
    auto self = shared_from_this();
    // Until readyToSign has returned this is the generated id. The client's id replaces it
    // afterwards, while failed() is given the header's id, so its responses never carry a
    // generated one.
    std::string requestId = generateRequestId();
    std::optional<std::string> headerId = request.headers.get("RequestId");
    // An empty id counts as none: the generated one names the stored invoice.
    if (headerId && headerId->empty())
        headerId.reset();
    std::exception_ptr failure;
    try {
        auto invoices = m_deps.invoices();
        // Before any header or body check: a device that cannot sign says so first.
        const SigningReadiness ready = invoices->readyToSign();
        if (headerId)
            requestId = *headerId;
        // Answered before the headers and body are looked at, so a faulty request also gets this
        // code while an audit is due.
        if (ready.auditRequired())
            co_return ApiResponse::codeError(ResponseCode::cardLocked, text::kAuditRequired, std::nullopt, requestId);
        // sign() takes its arguments by reference. They live in this frame, which stays in place
        // until the awaited task is done.
        auto signing = sign(request, requestId, invoices, ready);
        co_return co_await signing;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failed(failure, headerId);
}

Task<http::Response> InvoiceController::sign(const http::Request& request, const std::string& requestId,
                                             const std::shared_ptr<InvoiceService>& invoices,
                                             const SigningReadiness& ready)
{
    const PosProtocol protocol = posProtocolOf(request);
    qInfo().noquote() << QString::fromStdString(
        std::string(text::kProcessing) + (protocol == PosProtocol::v4 ? "4" : "3") + text::kWithRequestId + requestId);
    // Throws before the body is touched, so a request with faults in both places is told about its
    // headers alone.
    validateRequestHeaders(request.headers);
    if (request.body.empty())
        co_return ApiResponse::codeError(ResponseCode::fieldRequired, text::kBodyEmpty, std::string("body"), requestId);
    const Json body = json::parse(request.body);
    // A plain runtime_error fits none of the typed handlers in failed() and ends up in the last
    // one.
    if (!body.is_object())
        throw std::runtime_error(text::kNotAnObject);
    InvoiceService::PosInvoice invoice;
    invoice.request = InvoiceRequest::parse(body, protocol);
    invoice.requestId = requestId;
    invoice.acceptLanguage = request.headers.get("Accept-Language");
    invoice.clientGone = request.clientGone;
    auto signing = invoices->signPosInvoice(ready, std::move(invoice));
    const InvoiceResult result = co_await signing;
    co_return ApiResponse::ok(result.toApiJson(), requestId);
}

// Rethrows the stored exception to sort it by type. The first fitting handler wins, so a handler
// for a derived type has to stand before the one for its base.
http::Response InvoiceController::failed(std::exception_ptr error, const std::optional<std::string>& headerId)
{
    try {
        std::rethrow_exception(error);
    } catch (const ValidationException& e) {
        qWarning().noquote() << QString::fromStdString("Validation error: " + e.message());
        return ApiResponse::validationFailure(e, headerId);
    } catch (const ErrorResponse& e) {
        // True when any field of the error's model state lists the code. The two codes asked for
        // below get a response code of their own; the rest go out as a general validation error.
        const auto holds = [&e](const char* code) {
            return std::any_of(e.modelState().begin(), e.modelState().end(), [code](const FieldError& f) {
                return std::find(f.errors.begin(), f.errors.end(), code) != f.errors.end();
            });
        };
        // Asked before 1500, so when both codes are present the missing card is what gets
        // reported.
        if (holds("1300"))
            return ApiResponse::codeError(ResponseCode::seIsNotPresent, e.message(), std::nullopt, headerId);
        if (holds("1500"))
            return ApiResponse::codeError(ResponseCode::pinCodeRequired, e.message(), std::nullopt, headerId);
        return ApiResponse::validationError(e.modelState(), response_text::kInvalidRequest, headerId);
    } catch (const SdcRefusal& e) {
        return ApiResponse::codeError(e.code(), e.message(), std::nullopt, headerId);
    } catch (const SdcException& e) {
        // This refusal changes state as well as being answered: the service is told that an audit
        // is required. The status word table gives the same code for 63 05.
        if (e.code() == ResponseCode::maximumLimitExceeded)
            m_deps.invoices()->requireAudit();
        return toResponse(e, std::nullopt, headerId);
    } catch (const FormatError& e) {
        // A body that is not valid JSON gives status 400; a value that parses but is refused gives
        // 422 below.
        return ApiResponse::error({FieldError{"body", {"2806"}}}, std::string(text::kInvalidJson) + e.what(), headerId,
                                  400);
    } catch (const ArgumentError& e) {
        qWarning().noquote() << QString::fromStdString(std::string("Invalid argument in invoice request: ") + e.what());
        // Tests the first character, so an empty message is replaced by the fixed text.
        const std::string message = *e.what() ? e.what() : text::kInvalidFieldValue;
        // A message that names no known type yields an empty field name, and the message itself
        // still goes out.
        return ApiResponse::error({FieldError{fieldForArgumentError(message).value_or(""), {"2805"}}}, message,
                                  headerId, 422);
    } catch (...) {
        return ApiResponse::handleError(error, text::kCreateContext, text::kCategory, headerId);
    }
}

Task<http::Response> InvoiceController::getInvoiceByRefNumber(const http::Request& request)
{
    std::exception_ptr failure;
    try {
        const auto found = request.parameters.find("invoiceId");
        // A missing parameter is treated like an empty one, and both are answered as a required
        // field.
        const std::string id = found == request.parameters.end() ? std::string() : found->second;
        if (id.empty())
            co_return ApiResponse::codeError(ResponseCode::fieldRequired, text::kInvoiceIdRequired,
                                             std::string("invoiceId"));
        const auto record = m_deps.invoices()->findSignedInvoice(id);
        if (!record)
            co_return ApiResponse::notFound(std::string(text::kInvoiceNotFound) + "\"" + id + "\"");
        co_return ApiResponse::ok(record->result.toApiJson());
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ApiResponse::handleError(failure, text::kByIdContext);
}

Task<http::Response> InvoiceController::getLastInvoice(const http::Request&)
{
    std::exception_ptr failure;
    try {
        const auto record = m_deps.invoices()->getLastSignedInvoice();
        // No invoice yet counts as success without data, unlike the lookup by id, which answers
        // not found.
        if (!record)
            co_return ApiResponse::ok(std::nullopt);
        Json body = record->toJson();
        // Sets the result entry to its API form, the same form the other two routes return,
        // whatever the record's own JSON holds under that key.
        body["result"] = record->result.toApiJson();
        co_return ApiResponse::ok(body);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ApiResponse::handleError(failure, text::kLastContext);
}

} // namespace orvane
