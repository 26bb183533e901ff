#pragma once

#include "async/Stream.h"

#include <QUrl>

#include <functional>
#include <memory>

namespace orvane {
class AppStateManager;
class Scheduler;
class NotificationService;
} // namespace orvane

namespace orvane::ui {

class UiBackend;

// What every screen reaches the rest of the program through. The program sets the real
// one (services looked up in the registry at each call); the tests set fakes, a manual
// scheduler and a URL sink.
struct UiContext {
    std::shared_ptr<UiBackend> backend;
    std::shared_ptr<AppStateManager> stateManager;
    std::shared_ptr<Scheduler> scheduler;
    // Opens an address in the default browser; true when the system took it.
    std::function<bool(const QUrl&)> openExternalUrl;

    // Published after a service restart has replaced every registered service: screens that
    // listen to a service (the notifications) subscribe again to the new one.
    static Broadcast<bool>& servicesReplaced();

    static UiContext& current();
    static void set(UiContext context);
};

inline UiBackend& backend()
{
    return *UiContext::current().backend;
}

// The scheduler of the window's timers and waits: the context's, else the system's.
std::shared_ptr<Scheduler> uiScheduler();

} // namespace orvane::ui
