#pragma once

#include "cardsim/core/TestPki.h"

#include <string>

// What TaxCore does with an audit package, written against OpenSSL directly: the private
// key opens the AES key and IV, they open the payload.
namespace orvane::test {

// The payload text of a package given as its "key", "iv" and "payload" Base64 texts.
// Throws std::runtime_error when any step fails.
std::string openAuditPackage(const PKey& taxCoreKey, const std::string& keyText, const std::string& ivText,
                             const std::string& payloadText);

} // namespace orvane::test
