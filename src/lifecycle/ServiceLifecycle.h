#pragma once

#include "async/Async.h"

#include <chrono>
#include <functional>
#include <string>

namespace orvane {

class Scheduler;
class ServiceRegistry;

namespace restart_text {
inline constexpr const char* kPreparing = "Preparing for service restart...";
inline constexpr const char* kShuttingDown = "Shutting down services...";
inline constexpr const char* kClearing = "Clearing application state...";
inline constexpr const char* kReinitializing = "Reinitializing services...";
inline constexpr const char* kRestoring = "Restoring essential state...";
inline constexpr const char* kCompleted = "Service restart completed successfully";
inline constexpr const char* kFailed = "Failed to restart services: ";
inline constexpr const char* kTimeout = "Service restart timeout";
inline constexpr const char* kAlreadyRunning = "A service restart is already under way";
inline constexpr const char* kServerNotRestarted = "Failed to restart HTTP server: ";
} // namespace restart_text

// How long the program waits, when it stops or restarts its services, for the invoices
// being fiscalised and for the error log to be written.
inline constexpr std::chrono::seconds kSettleBound{10};
inline constexpr std::chrono::seconds kRestartLimit{30};

// What the start-up screen does once the services are up: watch the readers, so that an
// inserted card is initialised. Never fails; a missing reader stack is logged.
Task<> startCardMonitoring(ServiceRegistry& registry);
// Card removed or reader lost: stops and resets the services that depend on the card,
// leaving the registry as it is. Never fails.
Task<> restartDependentServices(ServiceRegistry& registry);
// Disposes every registered service in the fixed order, then empties the registry. The
// error log's last writes are given at most `errorLogBound`.
Task<> shutdownServices(ServiceRegistry& registry, std::chrono::milliseconds errorLogBound = kSettleBound);

// Refuses new invoices and waits, at most `bound`, until the ones being fiscalised are done,
// so that no signing is cut off by the services going; then the local server takes no new
// connection (it takes those waiting in the kernel's backlog first), and the requests it
// has received, and a first request still on its way, are answered within what is left
// of the bound. Never fails.
Task<> settleInvoices(ServiceRegistry& registry, Scheduler& scheduler, std::chrono::milliseconds bound = kSettleBound);

struct RestartCallbacks {
    std::function<void(const std::string&)> onError;
    std::function<void(const std::string&)> onProgress;
};

// The operator's service restart: lets running invoices finish (settleInvoices), then stops
// the card reader, so that no card is reset under a signing; clears the card, notification
// and application state (the TaxCore link's card state too), disposes every service, registers them again with
// `registerServices`, and brings the card reader and the local server back, all within `limit`. One restart at a time:
// a second one while one runs fails at once. Fails (after onError) on the time-out, on a
// failed step, and when the local server is not running again at the end.
Task<> restartServices(ServiceRegistry& registry, std::function<void(ServiceRegistry&)> registerServices,
                       RestartCallbacks callbacks, Scheduler& scheduler,
                       std::chrono::milliseconds limit = kRestartLimit);

} // namespace orvane
