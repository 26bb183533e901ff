#pragma once

#include "base/Errors.h"
#include "base/Json.h"
#include "fiscal/Enums.h"

#include <string>
#include <string_view>

// The steps of InvoiceRequest::parse, from the decoded POS body to the canonical object
// that InvoiceRequest::fromJson reads. Every step leaves its input unchanged.
namespace orvane {

// A copy of the body whose request, item, payment and options keys have their canonical
// spelling: the exact spelling wins over a wrong-case one, the first wrong-case one over
// later ones; unknown keys and the keys of additional-field maps are kept as sent.
Json foldInvoiceRequestKeys(const Json& body);

// A copy of the folded body in which the empty text of the optional fields becomes null
// and a number in "cashier" or "referentDocumentNumber" becomes its text.
Json normalizeInvoiceRequestMap(const Json& folded);

// Every field fault of the normalised body, properties in the order of the checks below.
ModelState checkInvoiceRequestFields(const Json& request, PosProtocol protocol);

// The checks that checkInvoiceRequestFields runs, in its order; each adds to `state`.
void checkFieldLengths(const Json& request, ModelState& state);
void checkDateFields(const Json& request, ModelState& state);
void checkEnumFields(const Json& request, ModelState& state);
void checkItemsAndPayments(const Json& request, ModelState& state);
void checkOptions(const Json& request, ModelState& state);
void checkV4Fields(const Json& request, ModelState& state);

// The trimmed text, with "yyyy-MM-dd HH:mm..." turned into "yyyy-MM-ddTHH:mm...".
std::string normalizeDateTimeText(std::string_view text);

// Sets to null each v4 field of a v3 request that the reader could not take, so that a
// v3 POS sending stray v4 keys is not refused for them.
void sanitizeV3InvoiceRequest(Json& request);

// 32 characters, each drawn uniformly from A-Z and 0-9 by the secure random source.
std::string generateRequestId();

} // namespace orvane
