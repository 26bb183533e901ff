// Placeholder until the screen is built.
#include "ui/screens/Screens.h"

#include <QLabel>

namespace orvane::ui {

Task<> startPinEntry(bool)
{
    co_return;
}

} // namespace orvane::ui
