#pragma once

#include "base/Async.h"

#include <QLockFile>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

namespace orvane {

class ServiceRegistry;

struct StartupOptions {
    bool headless = false;
    bool showHelp = false;
};

extern const char* const kUsageText;

StartupOptions parseStartupOptions(const QStringList& arguments);
// No display to show a window on.
bool displayAvailable();

// Fills the registry in its fixed order; a second call without an emptying does nothing.
void registerServices(ServiceRegistry& registry);
// Card removed or reader lost: stops and resets the services that depend on the card,
// leaving the registry as it is. Never fails.
Task<> restartDependentServices(ServiceRegistry& registry);
// Disposes every registered service in the fixed order, then empties the registry.
Task<> shutdownServices(ServiceRegistry& registry);

// Reports an error that nothing else caught: the root handler of the program.
void reportRootError(std::exception_ptr error, const std::string& where);

// The program's life: start-up in its fixed order, running, shutdown on request.
class Application final {
public:
    explicit Application(StartupOptions options);
    ~Application();

    // One instance per user: nullopt when this process holds the lock, else the message.
    std::optional<std::string> acquireInstanceLock();
    // Starts bootstrap on the event loop.
    void start();
    // Shuts the services down in order and quits the loop with exit code 0.
    void requestStop();

private:
    Task<> run();
    Task<> stop();

    StartupOptions m_options;
    std::unique_ptr<QLockFile> m_lock;
    bool m_stopping = false;
    bool m_started = false;
};

} // namespace orvane
