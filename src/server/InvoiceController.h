#pragma once

#include "async/Async.h"
#include "base/ResponseCode.h"
#include "http/Handler.h"
#include "http/HttpMessage.h"
#include "server/Router.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class EnvService;
class InvoiceService;
class SigningReadiness;

namespace invoice_route_text {
inline constexpr const char* kCreateContext = "InvoiceController.createInvoice";
inline constexpr const char* kByIdContext = "InvoiceController.getInvoiceByRefNumber";
inline constexpr const char* kLastContext = "InvoiceController.getLastInvoice";
inline constexpr const char* kCategory = "INVOICE_REQUEST_FAILED";
inline constexpr const char* kInvalidHeaders = "Invalid request headers.";
inline constexpr const char* kAuditRequired = "Card limit reached — audit required before signing more invoices";
inline constexpr const char* kBodyEmpty = "Request body is empty";
inline constexpr const char* kInvalidJson = "Invalid JSON: ";
inline constexpr const char* kNotAnObject = "Request body must be a JSON object";
inline constexpr const char* kInvalidFieldValue = "Invalid field value";
inline constexpr const char* kInvoiceIdRequired = "Invoice ID is required";
inline constexpr const char* kInvoiceNotFound = "Invoice not found for RequestId ";
inline constexpr const char* kProcessing = "Processing invoice request (POS protocol v";
inline constexpr const char* kWithRequestId = ") with RequestId: ";
inline constexpr const char* kLanguagePattern = "[a-z]{2,3}(-[A-Z][a-z]{3,4})?(-[A-Z]{2})?";
// A request id names a stored file: letters, digits, "-" and "_", at most 32 characters.
inline constexpr std::size_t kMaxRequestIdLength = 32;
} // namespace invoice_route_text

// The fault of a request id that would name a stored file: longer than 32 characters
// (fieldLengthInvalid), or a character other than a letter, digit, "-" or "_"
// (invalidDataFormat). None for a sound id; the empty id passes.
std::optional<ResponseCode> requestIdFault(const std::string& id);

// The header faults of an invoice request: ValidationException "Invalid request headers."
// with the codes per header; returns normally when there are none.
void validateRequestHeaders(const http::Headers& headers);
// "invoiceType", "transactionType" or "payment" from the text of an argument error.
std::optional<std::string> fieldForArgumentError(const std::string& message);

// The invoice routes of the current API: sign, newest stored, stored by request id. They
// only read requests and answer: the card's readiness, the receipt language, the validation
// and the signing are InvoiceService's, under one look at the card.
class InvoiceController final : public std::enable_shared_from_this<InvoiceController> {
public:
    struct Collaborators {
        // The legacy look-up's environment check.
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<InvoiceService>()> invoices;
    };

    explicit InvoiceController(Collaborators collaborators) : m_deps(std::move(collaborators)) {}

    Task<http::Response> createInvoice(const http::Request& request);
    Task<http::Response> getLastInvoice(const http::Request& request);
    Task<http::Response> getInvoiceByRefNumber(const http::Request& request);

    // POST "/invoices", GET "/invoices/last", GET "/invoices/<invoiceId>".
    std::shared_ptr<const Router> router();

private:
    // The headers checked and the body read, after the readiness, then signed under it.
    Task<http::Response> sign(const http::Request& request, const std::string& requestId,
                              const std::shared_ptr<InvoiceService>& invoices, const SigningReadiness& ready);
    http::Response failed(std::exception_ptr error, const std::optional<std::string>& headerRequestId);

    Collaborators m_deps;
};

} // namespace orvane
