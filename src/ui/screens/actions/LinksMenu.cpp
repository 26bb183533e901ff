// The About tab's links: the product's documentation and web site, and the local API docs.
#include "ui/screens/actions/LinksMenu.h"

#include "orvane/BuildSettings.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/LinksMenuTexts.h"
#include "ui/widgets/Icons.h"

#include "services/errors/ErrorHandler.h"

#include <QAction>
#include <QDebug>
#include <QDesktopServices>
#include <QMenu>

#include <stdexcept>

namespace orvane::ui {
namespace {

using namespace texts::links;

namespace icon {
inline constexpr const char* kBook = "\uEA19"; // menu_book
} // namespace icon

constexpr int kMenuIconSize = 20;

// Turns a menu value into the address to open. Ordinary values pass through unchanged; the API
// docs marker is resolved at the click, from the server address valid then plus the docs path.
Task<QString> addressOf(QString value)
{
    if (value != QLatin1String(kApiDocsValue))
        co_return value;
    try {
        auto asking = backend().getServerUrl();
        const std::string server = co_await asking;
        co_return QString::fromStdString(server) + QLatin1String(kDocsPath);
    } catch (...) {
        // A failed lookup is logged and not passed on, so control falls through to the fixed
        // fallback address and the link still leads somewhere.
        qWarning().noquote() << QLatin1String(kNoServerUrlLog)
                + QString::fromStdString(errorText(std::current_exception()));
    }
    co_return QString::fromLatin1(kFallbackApiDocs);
}

} // namespace

std::vector<LinkEntry> linksMenuItems()
{
    return {
        {kDocumentation, icon::kBook, QString::fromUtf8(build::kDocumentationUrl)},
        {kWebsite, glyph::kGlobe, QString::fromUtf8(build::kWebsiteUrl)},
        {kApiDocs, glyph::kCode, QString::fromLatin1(kApiDocsValue)},
    };
}

bool openExternalUrl(const QUrl& url)
{
    // An opener set in the UI context takes precedence; the desktop's own service is used only
    // when none is set.
    const auto& open = UiContext::current().openExternalUrl;
    return open ? open(url) : QDesktopServices::openUrl(url);
}

namespace main_app_bar {

Task<> openLink(QString value)
{
    auto resolving = addressOf(value);
    const QString address = co_await resolving;
    // Stays empty on success. A refusal and an exception both fill it, so the one log line below
    // covers both.
    QString failure;
    try {
        if (!openExternalUrl(QUrl(address)))
            failure = QString::fromLatin1(kNotOpened);
    } catch (...) {
        failure = QString::fromStdString(errorText(std::current_exception()));
    }
    if (!failure.isEmpty())
        qCritical().noquote() << QLatin1String(kOpenFailedLog) + address + QStringLiteral(": ") + failure;
}

} // namespace main_app_bar

void fillLinksMenu(QMenu* menu, QWidget* appBar)
{
    Q_UNUSED(appBar); // nothing of it is touched after the browser is asked
    // Lets the menu be filled again without doubling its entries.
    menu->clear();
    menu->setObjectName(QStringLiteral("linksMenu"));
    menu->setToolTip(textOf(kTooltip));
    menu->setStyleSheet(actionsMenuStyle());
    // Read once per fill, so the icons keep this colour until the menu is filled again.
    const QColor iconColor = ThemeManager::current().scheme.onSurface;
    for (const LinkEntry& item : linksMenuItems()) {
        QAction* action = menu->addAction(glyphIcon(item.icon, iconColor, kMenuIconSize), textOf(item.text));
        action->setData(item.value);
        // The lambda runs long after this loop, when the vector behind item is gone, so it
        // captures its own copy of the value.
        const QString value = item.value;
        QObject::connect(action, &QAction::triggered, menu,
                         [value] { spawn(main_app_bar::openLink(value), category::kInternal, "MainAppBar.openLink"); });
    }
}

} // namespace orvane::ui
