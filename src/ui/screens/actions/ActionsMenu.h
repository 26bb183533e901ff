#pragma once

#include "async/Async.h"
#include "ui/texts/Text.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QMenu;

namespace orvane {
struct AppScreenState;
}

namespace orvane::ui {

// The values of the Home tab's actions menu, in this order.
enum class MenuAction {
    restartServices,
    createTestInvoice,
    previewLastInvoice,
    readLastInvoiceFromCard,
    startLocalAudit,
    installCommands,
    notifyOnline,
    exploreData,
    status,
};
// "MenuAction." and the value's name.
QString menuActionName(MenuAction action);

// One line of the menu: an entry, or a divider when it has no action.
struct MenuEntry {
    std::optional<MenuAction> action;
    Text text{"", ""};
    const char* icon = nullptr;
    bool enabled = false;
    bool isDivider() const { return !action.has_value(); }
};

// The journal of a stored invoice as the preview shows it: the body, and the closing line
// below the QR code.
struct JournalParts {
    QString body;
    QString lastLine;
};
JournalParts splitJournal(const QString& journal);

// The style of the app bar's pop-up menus (48 px entries, 16 px dividers).
QString actionsMenuStyle();

// The handlers behind the app bar's menus. appBar tells them, after each wait, whether the
// screen is still shown; a handler whose app bar is gone touches no dialog again.
namespace main_app_bar {

// The entries for the state, dividers included; built each time the menu opens.
std::vector<MenuEntry> actionMenuItems(const AppScreenState& state);
// Starts the action's handler without waiting for it.
void onMenuAction(QWidget* appBar, MenuAction action);

Task<bool> confirmRestart(QPointer<QWidget> appBar);
Task<> restartServicesWithProgress(QPointer<QWidget> appBar);
Task<> notifyOnline(QPointer<QWidget> appBar);
Task<> installCommands(QPointer<QWidget> appBar);
Task<> startLocalAuditExport(QPointer<QWidget> appBar);
Task<> previewLastInvoice(QPointer<QWidget> appBar);
Task<> readLastCardInvoice(QPointer<QWidget> appBar);
Task<> showStatus(QPointer<QWidget> appBar);
// The card's amount status into the state (AppStateManager::publishAmountStatus); a failure
// is only a warning.
Task<> refreshAmount();

} // namespace main_app_bar
} // namespace orvane::ui
