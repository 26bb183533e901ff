#pragma once

// The simulated card's identity and TaxCore's key of a test program, without the rest of any
// fixture: a test that needs the card's keys includes only this.
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/TestPki.h"

namespace orvane::test {

struct CardKeys {
    CardIdentity identity;
    PKey taxCoreKey;
};

// Made once per test program (RSA key generation is slow) and shared by every fixture.
inline const CardKeys& cardKeys()
{
    static const CardKeys keys{makeCardIdentity(), generateRsaKey()};
    return keys;
}

// The simulated card with those keys, its other settings the card's defaults.
inline ApduCardConfig simulatedCardConfig()
{
    ApduCardConfig config;
    config.identity = cardKeys().identity;
    config.taxCoreKey = cardKeys().taxCoreKey;
    return config;
}

} // namespace orvane::test
