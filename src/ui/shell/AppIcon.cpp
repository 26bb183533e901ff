/*
 * Picks the application's icon, first from files beside the program and then from the built-in
 * copy, and loads it as an icon or a scaled pixmap.
 */
#include "ui/shell/AppIcon.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace orvane::ui {

QString appIconPath()
{
    const QString folder = QCoreApplication::applicationDirPath();
    for (const QString& beside :
         {folder + QStringLiteral("/app_icon.png"), folder + QStringLiteral("/assets/icons/app_icon.png")}) {
        if (QFileInfo(beside).isFile())
            return beside;
    }
    return QString::fromLatin1(kBuiltInAppIcon);
}

QIcon appIcon()
{
    return QIcon(appIconPath());
}

QPixmap appIconPixmap(int size)
{
    QPixmap pixmap(appIconPath());
    if (pixmap.isNull())
        return {};
    // The longer side becomes size: 200 × 100 scaled to 50 gives 50 × 25.
    return pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace orvane::ui
