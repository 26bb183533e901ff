/*
 * Serves the legacy invoice routes on top of the current invoice service. signInvoice checks the
 * body, turns the POS's hash into a request id, and passes the request on with a validation
 * callback; getSignedInvoice derives the same id from the hash to find the record again. Both
 * depend on v2RequestId giving the same id for the same hash. Faults in signing go through failed,
 * which answers with legacy keys and codes.
 */
#include "server/legacy/V2InvoiceController.h"

#include "base/Json.h"
#include "fiscal/RequestParsing.h"
#include "fiscal/Validation.h"
#include "fiscal_service/InvoiceService.h"
#include "fiscal_service/SigningReadiness.h"
#include "server/ResponseBuilders.h"
#include "server/StatusController.h"
#include "server/legacy/V2ErrorKeys.h"
#include "server/legacy/V2InvoiceRequestReader.h"
#include "services/env/EnvService.h"

#include <QDebug>

namespace orvane {

namespace text = v2_invoice_text;

namespace {

// Gives an object with one key, for example {"Body":["2800"]}.
Json bodyFault(const char* code)
{
    return Json{{"Body", Json::array({code})}};
}

// Whether a record can be stored under the hash: one that breaks the rule was never signed.
bool namesARecord(const std::string& hash)
{
    // An empty hash is signed under a generated id, so there is no record to find by it.
    return !hash.empty() && !requestIdFault(hash);
}

} // namespace

// Writes each byte as two upper-case hex digits after the prefix: "Az" gives 417A. Different
// hashes therefore give different ids, even when they differ only in case. A change here would cut
// stored records off from their hashes.
std::string v2RequestId(std::string_view hash)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string id = text::kRequestIdPrefix;
    id.reserve(id.size() + hash.size() * 2);
    for (const char c : hash) {
        // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
        // would index before the table.
        const auto byte = static_cast<unsigned char>(c);
        id += kDigits[byte >> 4];
        id += kDigits[byte & 0x0F];
    }
    return id;
}

// Gathers the faults of the hash, the payment and the request itself before throwing once, so the
// POS gets them together. Exceptions other than ValidationException leave at once, without the
// faults gathered so far.
void V2InvoiceController::validateRequest(const InvoiceRequest& request, const std::optional<std::string>& hash,
                                          const TaxRates& taxRates)
{
    ModelState state;
    if (const auto fault = hash ? requestIdFault(*hash) : std::nullopt)
        state.add(text::kHashKey, *fault);
    if (!request.payment)
        state.add("invoice.PaymentType", ResponseCode::fieldValueInvalid);
    try {
        request.validate(taxRates);
    } catch (const ValidationException& e) {
        V2ErrorKeys::mergeInto(state, e.modelState());
    }
    if (!state.empty())
        throw ValidationException(state);
}

Task<http::Response> V2InvoiceController::signInvoice(const http::Request& request)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        if (request.body.empty())
            co_return V2Response::error(bodyFault("2800"));
        const auto body = json::tryParse(request.body);
        if (!body || !body->is_object())
            co_return V2Response::error(bodyFault("2806"));
        auto invoices = m_deps.invoices();
        // Asked before the request's fields are read, so an exception from it is answered ahead of
        // a fault in those fields.
        const SigningReadiness ready = invoices->readyToSign();
        InvoiceService::PosInvoice invoice;
        invoice.request = V2InvoiceRequestReader::read(*body);
        std::optional<std::string> hash;
        // The key matches in any case, but a Hash that is not a string counts as absent.
        if (const Json* value = lookupIgnoringCase(*body, "Hash"); value && value->is_string())
            hash = value->get<std::string>();
        // Without a usable hash the invoice gets a generated id, and getSignedInvoice cannot find
        // it by hash later.
        invoice.requestId = hash && !hash->empty() ? v2RequestId(*hash) : generateRequestId();
        invoice.acceptLanguage = request.headers.get("Accept-Language");
        invoice.clientGone = request.clientGone;
        // The hash is captured by value because the callback moves away with the invoice and must
        // not refer to this coroutine's locals.
        invoice.validate = [hash](const InvoiceRequest& read, const TaxRates& taxRates) {
            validateRequest(read, hash, taxRates);
        };
        auto signing = invoices->signPosInvoice(ready, std::move(invoice));
        const InvoiceResult result = co_await signing;
        co_return V2Response::ok(result.toLegacyJson(hash));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failed(failure);
}

// Rethrows the stored exception to sort it by type; the first matching handler answers. The
// pointer must hold an exception, as rethrowing a null one is undefined. Types not named here fall
// out of the last handler to the general answer below.
http::Response V2InvoiceController::failed(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ValidationException& e) {
        qWarning().noquote() << QString::fromStdString(text::kValidationWarning + e.message());
        return V2Response::error(V2ErrorKeys::map(e.modelState()), e.message());
    } catch (const ErrorResponse& e) {
        return toV2Response(e);
    } catch (const SdcException& e) {
        return V2Response::fromCode(e.code());
    } catch (...) {
    }
    return V2Response::fromException(error, text::kSignContext, invoice_route_text::kCategory);
}

Task<http::Response> V2InvoiceController::getSignedInvoice(const http::Request& request)
{
    std::exception_ptr failure;
    try {
        std::optional<std::string> hash;
        const auto body = json::tryParse(request.body);
        // Here the key must be exactly "GI", but its value may be any JSON type: the number 4711
        // is looked up as "4711", although signing accepts only a string.
        if (body && body->is_object() && body->contains("GI"))
            hash = valueTextOf((*body)["GI"]);
        // Checked before any lookup, so an incomplete environment is reported even when the body
        // names no hash.
        if (!m_deps.env()->isEnvironmentComplete())
            co_return V2Response::fromCode(ResponseCode::deviceNotConfigured);
        if (hash && namesARecord(*hash)) {
            // The record of the whole id: the first one signed under this hash.
            if (const auto record = m_deps.invoices()->findSignedInvoice(v2RequestId(*hash)))
                co_return V2Response::ok(record->result.toLegacyJson(*hash));
        }
        // A body that cannot be read, a missing or unusable hash and an unknown record all get
        // this same empty success, so the POS cannot tell them apart.
        co_return V2Response::ok(std::nullopt);
    } catch (const ErrorResponse& e) {
        co_return toV2Response(e);
    } catch (const SdcException& e) {
        co_return V2Response::fromCode(e.code());
    } catch (...) {
        failure = std::current_exception();
    }
    co_return V2Response::fromException(failure, text::kFetchContext, invoice_route_text::kCategory);
}

} // namespace orvane
