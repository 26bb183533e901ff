#pragma once

#include "async/Async.h"
#include "secure_element/Apdu.h"

#include <memory>
#include <stdexcept>
#include <string>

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
    // The body of an HTTPS GET of `url` over mutual TLS with the card's key (a TaxCore
    // token). A road without the card plug-in has none and fails.
    virtual Task<std::string> fetchToken(std::string pin, std::string url);
};

inline Task<std::string> CardChannel::fetchToken(std::string, std::string)
{
    throw std::runtime_error("This card road cannot fetch tokens");
    co_return std::string();
}

} // namespace orvane
