#pragma once

#include "async/Async.h"
#include "secure_element/Apdu.h"

#include <memory>

namespace orvane {

// The road of card commands. A card operation (select, PIN verification, the command
// it guards) holds the card for all its exchanges, so no other operation's command can
// land between a verification and what it guards.
class CardChannel {
public:
    class Operation {
    public:
        virtual ~Operation() = default;
        // One exchange, its GET RESPONSE continuations included. Fails on transport
        // errors; a status other than 90 00 is an answer, not a failure.
        virtual Task<ApduResponse> transmit(Bytes command) = 0;
    };

    virtual ~CardChannel() = default;
    // Waits for the card (first come, first served) and holds it until the operation
    // object is destroyed.
    virtual Task<std::unique_ptr<Operation>> beginOperation() = 0;
};

} // namespace orvane
