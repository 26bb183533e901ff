#include "ui/shell/UiContext.h"

namespace orvane::ui {

UiContext& UiContext::current()
{
    static UiContext context;
    return context;
}

void UiContext::set(UiContext context)
{
    current() = std::move(context);
}

} // namespace orvane::ui
