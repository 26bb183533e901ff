#pragma once

#include <exception>
#include <string>

// What the invoice road's parts share in the error log, and the composition root with them.
namespace orvane {

namespace invoice_text {
// The category of the invoice road's failures in the error log.
inline constexpr const char* kFiscalizationCategory = "FISCALIZATION_ERROR";
} // namespace invoice_text

// The failure's text, followed by the cause a refusal names, for the error log.
std::string failureWithCause(std::exception_ptr failure);

} // namespace orvane
