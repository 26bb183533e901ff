/*
 * Keeps one context for the whole process in a function-local static. set() replaces it whole, so
 * a field left empty there is empty afterwards, and uiScheduler() then falls back to the system
 * scheduler.
 */
#include "ui/shell/UiContext.h"

#include "async/Scheduler.h"

namespace orvane::ui {

UiContext& UiContext::current()
{
    static UiContext context;
    return context;
}

Broadcast<bool>& UiContext::servicesReplaced()
{
    static Broadcast<bool> replaced;
    return replaced;
}

void UiContext::set(UiContext context)
{
    current() = std::move(context);
}

std::shared_ptr<Scheduler> uiScheduler()
{
    const auto& scheduler = UiContext::current().scheduler;
    return scheduler ? scheduler : Scheduler::system();
}

} // namespace orvane::ui
