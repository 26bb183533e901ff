/*
 * Rethrows a captured failure to learn its type, so that an SdcRefusal's message can follow the
 * general text.
 */
#include "fiscal_service/InvoiceTexts.h"

#include "async/Async.h"
#include "base/Errors.h"

namespace orvane {

std::string failureWithCause(std::exception_ptr failure)
{
    std::string text = errorText(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const SdcRefusal& e) {
        text += ": " + e.message();
    } catch (...) {
    }
    return text;
}

} // namespace orvane
