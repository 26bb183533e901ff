#pragma once

#include "taxcoresim/core/SimulatedTaxCore.h"

#include <stdexcept>
#include <string>

// The control lines of the taxcoresim program, one scripting step each. ENDPOINT is one of
// token, status, commands, command, audit, audit-proof; a trailing "sticky" keeps a
// script for every later request at that endpoint instead of the next one only.
//   status audit N [sticky]              TaxCore's status N in the answer to an audit package
//   reply ENDPOINT CODE [sticky] [BODY]  answer HTTP status CODE with BODY (rest of the line)
//   delay ENDPOINT MS [sticky]           answer after MS milliseconds
//   hang ENDPOINT [sticky]               no answer until "release"
//   close ENDPOINT [sticky]              close the connection without an answer
//   release                              answer every request hung now
//   clear                                forget every script
//   queue-command JSON                   queue a command object or an array of them
//   token-expiry SECONDS                 new tokens expire SECONDS after they are handed out
namespace orvane::test::taxcore {

class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Applies the line; the text of what it did. ControlError when the line is not one of the
// above (nothing applied then). Blank lines and lines starting with '#' do nothing.
std::string applyControlLine(SimulatedTaxCore& taxCore, const std::string& line);

} // namespace orvane::test::taxcore
