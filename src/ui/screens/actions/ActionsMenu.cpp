// Placeholder until the screen is built.
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"

#include "fiscal/InvoiceResult.h"
#include "fiscal/StatusInfo.h"
#include "services/state/AppScreenState.h"

#include <QLabel>
#include <QMenu>

namespace orvane::ui {

void fillActionsMenu(QMenu*, const AppScreenState&, QWidget*)
{
}

void fillLinksMenu(QMenu*, QWidget*)
{
}

void startErrorLogExport(QWidget*)
{
}

Task<> AppDialogs::showCardInvoice(InvoiceResult)
{
    co_return;
}

Task<> AppDialogs::showInvoicePreview(InvoiceResult)
{
    co_return;
}

} // namespace orvane::ui
