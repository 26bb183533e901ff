#pragma once

#include "async/Async.h"
#include "base/Errors.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"
#include "http/HttpMessage.h"
#include "server/InvoiceController.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

namespace v2_invoice_text {
inline constexpr const char* kSignContext = "V2InvoiceController.signInvoice";
inline constexpr const char* kFetchContext = "V2InvoiceController.getSignedInvoice";
inline constexpr const char* kValidationWarning = "V2 validation error: ";
inline constexpr const char* kRequestIdPrefix = "V2-";
inline constexpr const char* kHashKey = "invoice.Hash";
} // namespace v2_invoice_text

// The request id a legacy invoice is signed and stored under: "V2-" and the upper-case
// hexadecimal form of the hash's UTF-8 bytes, so that the same hash finds it again.
std::string v2RequestId(std::string_view hash);

// The legacy invoice routes: sign an invoice, fetch a signed invoice by its hash. Both go
// through the same readiness, fiscal core and stored records as the current API.
class V2InvoiceController final : public std::enable_shared_from_this<V2InvoiceController> {
public:
    using Collaborators = InvoiceController::Collaborators;

    explicit V2InvoiceController(Collaborators collaborators) : m_deps(std::move(collaborators)) {}

    // POST "/sign/signinvoice": the legacy invoice signed, answered in the legacy result
    // form with its "Hash".
    Task<http::Response> signInvoice(const http::Request& request);
    // POST "/sign/getsignedinvoice" {"GI": hash}: the stored invoice of that hash, or null.
    Task<http::Response> getSignedInvoice(const http::Request& request);

    // The legacy checks after reading: the hash (it names the stored record, so it obeys
    // the rule of a request id: at most 32 letters, digits, "-" or "_"), a payment type,
    // and the validation against the tax rates; ValidationException with every fault found.
    static void validateRequest(const InvoiceRequest& request, const std::optional<std::string>& hash,
                                const TaxRates& taxRates);

private:
    http::Response failed(std::exception_ptr error);

    Collaborators m_deps;
};

} // namespace orvane
