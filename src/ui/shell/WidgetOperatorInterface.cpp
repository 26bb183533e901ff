/*
 * Passes each request on to the static functions of AppDialogs, turning UTF-8 strings into QString
 * on the way. The three coroutines finish only when the dialog task they await does;
 * closeOpenDialog() returns without waiting.
 */
#include "ui/shell/WidgetOperatorInterface.h"

#include "ui/dialogs/AppDialogs.h"

namespace orvane::ui {

Task<> WidgetOperatorInterface::showMessageDialog(std::string message, std::string title)
{
    auto showing = AppDialogs::showMessageDialog(QString::fromStdString(message), QString::fromStdString(title));
    co_await showing;
}

Task<> WidgetOperatorInterface::openDataExplorer()
{
    auto opening = AppDialogs::openDataExplorer();
    co_await opening;
}

void WidgetOperatorInterface::closeOpenDialog()
{
    AppDialogs::closeRoutesAbout(kAboutCard);
}

Task<> WidgetOperatorInterface::showUnsupportedCardDialog()
{
    auto showing = AppDialogs::showUnsupportedCardDialog();
    co_await showing;
}

} // namespace orvane::ui
