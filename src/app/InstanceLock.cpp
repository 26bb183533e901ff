/*
 * Takes a per-user lock file without waiting and keeps it in the object. On failure it drops the
 * lock object and returns a message that names the holder's process id.
 */
#include "app/InstanceLock.h"

#include <QDir>
#include <QStandardPaths>

namespace orvane {

std::optional<std::string> InstanceLock::acquire()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/orvane.lock");
    m_lock = std::make_unique<QLockFile>(path);
    // Zero turns off expiry by age, so a long-running holder keeps its lock.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return std::nullopt;
    qint64 pid = 0;
    QString host, app;
    m_lock->getLockInfo(&pid, &host, &app);
    m_lock.reset();
    return "Orvane is already running for this user (process " + std::to_string(pid) + ", lock " + path.toStdString()
        + "); only one instance may run at a time.";
}

} // namespace orvane
