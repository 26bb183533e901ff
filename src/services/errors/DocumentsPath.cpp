#include "services/errors/DocumentsPath.h"

#include <QDebug>
#include <QDir>
#include <QStandardPaths>

namespace orvane {
namespace {

std::optional<QString>& cachedPath()
{
    static std::optional<QString> path;
    return path;
}

QString platformDocumentsPath()
{
    QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Without a home folder (a system service) the documents location can be empty.
    if (path.isEmpty())
        path = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (path.isEmpty())
        path = QDir::currentPath();
    return QDir::cleanPath(path);
}

} // namespace

QString documentsPath()
{
    if (!cachedPath())
        cachedPath() = platformDocumentsPath();
    // Created at every call: a folder removed while the program runs comes back.
    if (!QDir().mkpath(*cachedPath()))
        qWarning().noquote() << QStringLiteral("Cannot create the documents folder ") + *cachedPath();
    return *cachedPath();
}

void setDocumentsPathOverride(std::optional<QString> path)
{
    cachedPath() = path ? std::optional<QString>(QDir::cleanPath(*path)) : std::nullopt;
}

} // namespace orvane
