// The Home tab's actions menu: its entries for the current state.
#include "ui/screens/actions/ActionsMenu.h"

#include "ui/screens/Screens.h"
#include "ui/shell/Theme.h"
#include "ui/texts/ActionsMenuTexts.h"
#include "ui/widgets/Icons.h"

#include "services/state/AppScreenState.h"

#include <QAction>
#include <QMenu>

namespace orvane::ui {
namespace {

using namespace texts::actions;

namespace icon {
inline constexpr const char* kOnline = "\uF0EB";      // online_prediction
inline constexpr const char* kSimDownload = "\uF068"; // sim_card_download
inline constexpr const char* kOutbox = "\uEF5F";      // outbox
inline constexpr const char* kQrCode = "\uEF6B";      // qr_code
inline constexpr const char* kCreditCard = "\uE870";  // credit_card
} // namespace icon

constexpr int kMenuIconSize = 20;

MenuEntry entry(MenuAction action, Text text, const char* glyph, bool enabled)
{
    return MenuEntry{action, text, glyph, enabled};
}

// A default MenuEntry has no action, which is what isDivider tests.
MenuEntry divider()
{
    return MenuEntry{};
}

} // namespace

QString menuActionName(MenuAction action)
{
    // Indexed by the enum's value, so the names must stay in the order of MenuAction: status is
    // value 8 and picks the ninth name, giving "MenuAction.status".
    static const char* const names[] = {
        "restartServices", "createTestInvoice", "previewLastInvoice", "readLastInvoiceFromCard",
        "startLocalAudit", "installCommands",   "notifyOnline",       "exploreData",
        "status"};
    return QStringLiteral("MenuAction.") + QLatin1String(names[static_cast<int>(action)]);
}

// Every entry is 48 px high with its icon 8 px before the text; a divider is 16 px high.
QString actionsMenuStyle()
{
    const Theme& theme = ThemeManager::current();
    // A separator takes 7 + 1 + 8 = 16 px: top margin, line, bottom margin. The disabled color is
    // written with HexArgb because the plain name() form leaves out the alpha, and the 0.38
    // opacity would be lost.
    return QStringLiteral("QMenu{background:%1;color:%2;padding:8px 0;border:1px solid %3;}"
                          "QMenu::item{padding:0 24px 0 8px;min-height:48px;height:48px;}"
                          "QMenu::item:selected{background:%4;}"
                          "QMenu::item:disabled{color:%5;}"
                          "QMenu::icon{padding-left:16px;}"
                          "QMenu::separator{height:1px;background:%3;margin:7px 0 8px 0;}")
        .arg(theme.scheme.surface.name(), theme.scheme.onSurface.name(), theme.scheme.outlineVariant.name(),
             theme.scheme.surfaceContainer.name(), withOpacity(theme.scheme.onSurface, 0.38).name(QColor::HexArgb));
}

namespace main_app_bar {

std::vector<MenuEntry> actionMenuItems(const AppScreenState& state)
{
    // Both flags are needed: a PIN flag without a card enables nothing.
    const bool withPin = state.isCardPresent && state.isPinEntered;
    // Used by the status entry alone, which needs a supported card but no PIN. With no card
    // present, only restartServices and startLocalAudit stay enabled.
    const bool supportedCard = state.isCardPresent && !state.isCardUnsupported;
    return {
        entry(MenuAction::restartServices, kRestartServices, glyph::kRefresh, true),
        divider(),
        entry(MenuAction::notifyOnline, kNotifyOnline, icon::kOnline, withPin),
        divider(),
        entry(MenuAction::installCommands, kInstallCommands, icon::kSimDownload, withPin),
        entry(MenuAction::startLocalAudit, kStartLocalAudit, icon::kOutbox, true),
        divider(),
        entry(MenuAction::createTestInvoice, kCreateTestInvoice, glyph::kReceipt, withPin),
        entry(MenuAction::previewLastInvoice, kPreviewLastInvoice, icon::kQrCode, withPin),
        entry(MenuAction::readLastInvoiceFromCard, kReadLastInvoiceFromCard, icon::kCreditCard, withPin),
        entry(MenuAction::exploreData, kExploreData, glyph::kExplore, withPin),
        entry(MenuAction::status, kShowStatus, glyph::kInfo, supportedCard),
    };
}

} // namespace main_app_bar

// Empties and refills the menu from the state, so a menu that is filled again gets no duplicate
// entries and takes the current theme and language.
void fillActionsMenu(QMenu* menu, const AppScreenState& state, QWidget* appBar)
{
    menu->clear();
    menu->setObjectName(QStringLiteral("actionsMenu"));
    menu->setToolTip(textOf(kTooltip));
    menu->setStyleSheet(actionsMenuStyle());
    // If the app bar is destroyed before an action is triggered, data() gives null and the
    // handlers see that.
    const QPointer<QWidget> bar(appBar);
    const QColor iconColor = ThemeManager::current().scheme.onSurface;
    for (const MenuEntry& item : main_app_bar::actionMenuItems(state)) {
        if (item.isDivider()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(glyphIcon(item.icon, iconColor, kMenuIconSize), textOf(item.text));
        // Dividers were skipped above, so the optional holds a value here.
        const MenuAction value = *item.action;
        action->setObjectName(menuActionName(value));
        action->setData(static_cast<int>(value));
        action->setEnabled(item.enabled);
        // With the menu as context, the handler is disconnected when the menu is destroyed. item
        // refers to an element of a temporary vector, so the lambda copies the action's value
        // instead of keeping the reference.
        QObject::connect(action, &QAction::triggered, menu,
                         [bar, value] { main_app_bar::onMenuAction(bar.data(), value); });
    }
}

} // namespace orvane::ui
