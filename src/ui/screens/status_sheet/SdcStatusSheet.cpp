// Placeholder until the screen is built.
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"

#include "fiscal/InvoiceResult.h"
#include "fiscal/StatusInfo.h"
#include "services/state/AppScreenState.h"

#include <QLabel>
#include <QMenu>

namespace orvane::ui {

Task<> showSdcStatus()
{
    co_return;
}

Task<> AppDialogs::showSdcStatusSheet(StatusInfo)
{
    co_return;
}

} // namespace orvane::ui
