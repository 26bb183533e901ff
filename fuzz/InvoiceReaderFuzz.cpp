/*
 * Turns fuzzer bytes into JSON and runs each object through parsing, validation and writing back
 * under v3 and v4; an exception other than the three caught escapes and ends the run as a crash.
 */
#include "base/Errors.h"
#include "base/Json.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/TaxRates.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

using namespace orvane;

// The invoice reader on any text: it must answer a request or one of its declared errors.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto body = json::tryParse(text);
    if (!body || !body->is_object())
        return 0;
    for (PosProtocol protocol : {PosProtocol::v3, PosProtocol::v4}) {
        // Caught inside the loop, so a body refused under v3 is still tried under v4.
        try {
            const InvoiceRequest request = InvoiceRequest::parse(*body, protocol);
            request.validate(TaxRates());
            (void)json::write(request.toJson());
        } catch (const ValidationException&) {
        } catch (const ArgumentError&) {
        } catch (const FormatError&) {
        }
    }
    return 0;
}
