#pragma once

#include "async/Async.h"
#include "base/ResponseCode.h"

#include <string>

namespace orvane {

// What the POS API needs of the layer above it: PIN entry goes to the Initializer.
class PinEntry {
public:
    virtual ~PinEntry() = default;
    virtual Task<ResponseCode> initializeWithPin(const std::string& pin) = 0;
};

} // namespace orvane
