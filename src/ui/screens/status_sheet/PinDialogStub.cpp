// Placeholder until the screen is built.
#include "ui/dialogs/AppDialogs.h"

namespace orvane::ui {

Task<> AppDialogs::showPinDialog(std::optional<int>, std::optional<QString>, std::function<void()>,
                                 std::function<void(QString)>)
{
    co_return;
}

} // namespace orvane::ui
