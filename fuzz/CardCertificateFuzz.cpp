// libFuzzer target: outside bytes as the card's certificate object. The result is empty
// with a reason, or DER (a leading SEQUENCE tag) no larger than the inflation bound.
#include "CardCertificate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const veltra::Bytes object(data, data + size);
    std::string error;
    const veltra::Bytes der = veltra::ParseCertificateToDer(object, error);
    if (der.empty()) {
        if (error.empty())
            std::abort();
        return 0;
    }
    // DER passed through is part of the input; inflated DER stays within the bound.
    if (der[0] != 0x30 || (der.size() > veltra::kMaxCertificateSize && der.size() >= size))
        std::abort();
    return 0;
}
