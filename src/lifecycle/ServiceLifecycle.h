#pragma once

#include "async/Async.h"

namespace orvane {

class ServiceRegistry;

// What the start-up screen does once the services are up: watch the readers, so that an
// inserted card is initialised. Never fails; a missing reader stack is logged.
Task<> startCardMonitoring(ServiceRegistry& registry);
// Card removed or reader lost: stops and resets the services that depend on the card,
// leaving the registry as it is. Never fails.
Task<> restartDependentServices(ServiceRegistry& registry);
// Disposes every registered service in the fixed order, then empties the registry.
Task<> shutdownServices(ServiceRegistry& registry);

} // namespace orvane
