#pragma once

#include "async/Async.h"
#include "lifecycle/ServiceLifecycle.h"

#include <QStringList>

#include <chrono>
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

// Reports an error that nothing else caught: the root handler of the program. It logs
// where + ": Caught error in my root zone. " + the error's text and sends the error with
// the stack of the catch that called it to the crash-report service.
void reportRootError(std::exception_ptr error, const std::string& where);
// Makes the failures of spawned tasks go to the error log (ErrorHandler, with their
// category and context) and to the root handler, named by their context.
void installRootSpawnReporter();

namespace exit_text {
inline constexpr const char* kWorkLeftBehind
    = "Blocking work still running %1 ms after the services stopped is left behind; the program exits without it";
} // namespace exit_text

// How long the end of the program waits for blocking calls still on its worker threads.
// Every wait of the stop is over by then (invoices, config write and error log 10 s each,
// the plug-in 5 s), so what is left normally takes milliseconds (a card handle released);
// past this bound it is a stalled disk or a hung pcscd call, which must not keep a stopped
// program alive until it is killed.
inline constexpr std::chrono::seconds kWorkerDrainBound{5};

// The end of the program, after its event loop: returns `code` once no blocking call is
// left on the program's workers, waiting at most `bound`; past it, logs that it leaves the
// work behind and ends the process at once with `code`, running no destructor.
int finishProgram(int code, std::chrono::milliseconds bound = kWorkerDrainBound);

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
