#pragma once

#include "fiscal/InvoiceRequest.h"
#include "fiscal/InvoiceResultBuilder.h"
#include "fiscal_service/Stored.h"
#include "secure_element/SignResult.h"
#include "services/env/EnvironmentContext.h"

#include <string>

// The result of a signature, filled from the card's answer and the card's context. Touches
// no state: any thread.
namespace orvane {

namespace invoice_text {
inline constexpr const char* kDefaultDistrict = "n/a";
} // namespace invoice_text

// The MRC written into results: the result prefix followed by the device part of the
// stored MRC (its third and later dash-separated parts, or the whole text).
std::string invoiceResultMrc(const std::string& storedMrc);

// Fills the builder from the card's answer and the context; the QR picture is left out on
// request or when it cannot be made.
void fillInvoiceResult(InvoiceResultBuilder& builder, const InvoiceRequest& request, const SignResult& signResult,
                       const EnvironmentContext& context);

// The POS and audit records of a signature, before anything is written; a failure to fill
// them is kept in buildFailure with a storable result.
Stored storedOfSignature(const InvoiceRequest& request, const SignResult& signResult,
                         const EnvironmentContext& context);

} // namespace orvane
