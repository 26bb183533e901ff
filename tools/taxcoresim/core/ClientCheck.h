#pragma once

#include "cardsim/core/TestPki.h"
#include "taxcoresim/core/SimulatedTaxCore.h"

#include <vector>

// The client-certificate check of the token endpoint, with OpenSSL and a store that holds
// only the card CA: TLS stacks' default trust plays no part.
namespace orvane::test::taxcore {

// `chain`: the peer's certificates as DER, its own first; empty when it sent none.
ClientCertificate checkClientCertificate(const std::vector<Bytes>& chain, const std::vector<Bytes>& cardCaDer);

} // namespace orvane::test::taxcore
