#include "ui/shell/UiContext.h"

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

} // namespace orvane::ui
