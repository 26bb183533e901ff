#pragma once

#include "async/Async.h"
#include "lifecycle/ServiceLifecycle.h"

#include <QStringList>

#include <exception>
#include <memory>
#include <string>

namespace orvane {

class PluginChannel;
class ServiceRegistry;

inline constexpr const char* kLoadPluginContext = "Application.loadCardPlugin";

struct StartupOptions {
    bool headless = false;
    bool showHelp = false;
    // The operator window is shown: not --headless and a display is there. Decided before
    // the application object is made, since only a window needs a widget application.
    bool withWindow = false;
};

extern const char* const kUsageText;

StartupOptions parseStartupOptions(const QStringList& arguments);
// The options of the program's arguments, the window chosen when a display is there.
StartupOptions programOptions(int argc, char** argv);
// A display is there to show a window on (X11 or Wayland).
bool displayAvailable();

// The card plug-in's channel, loaded at the first call, once per process: the file that
// ORVANE_PLUGIN_PATH names when set, else libveltra.so beside the program, then in the
// folder of the build setting ORVANE_PLUGIN_DIR.
const std::shared_ptr<PluginChannel>& cardPlugin();
// A console line when the plug-in loaded; else an error-log entry (TAXCORE_ERROR) and a
// message in the application state that stays while the program runs: TaxCore cannot be
// reached, signing goes on.
void reportCardPlugin();
// Starts the creation of the registered error log, so that it exists from start-up.
void startErrorLog(ServiceRegistry& registry);

// Fills the registry in its fixed order; a second call without an emptying does nothing.
void registerServices(ServiceRegistry& registry);

// The operator's service restart over the program's own registry (ServiceLifecycle's
// restartServices with registerServices and startErrorLog); fails with the restart's error.
Task<> restartProgramServices(RestartCallbacks callbacks);

// Reports an error that nothing else caught: the root handler of the program.
void reportRootError(std::exception_ptr error, const std::string& where);

// The program's life: start-up in its fixed order, running, shutdown on request.
class Application final {
public:
    explicit Application(StartupOptions options);

    // Starts bootstrap on the event loop.
    void start();
    // Shuts the services down in order and quits the loop with exit code 0.
    void requestStop();

private:
    Task<> run();
    Task<> stop();
    // The window's services (UiContext, the operator interface) and its close handling.
    void installOperatorWindow();
    // What runs without a window after the mandatory-update check: the saved language and
    // the card readers. With the window its start-up screen does these.
    Task<> runHeadless(bool windowRequested);

    StartupOptions m_options;
    bool m_stopping = false;
};

} // namespace orvane
