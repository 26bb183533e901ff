/*
 * Writes and reads whole files through Qt, turning a failure into an exception. A write must keep
 * the order flush, sync, close, rename: renaming sooner could put the final name on data that has
 * not reached the disk.
 */
#include "async/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

[[noreturn]] void fail(const QString& what, const QString& path, const QString& cause)
{
    throw std::runtime_error((what + QStringLiteral(" ") + path + QStringLiteral(": ") + cause).toStdString());
}

} // namespace

void writeFileWhole(const QString& path, const QByteArray& bytes)
{
    const QString tmp = path + QStringLiteral(".tmp");
    QFile file(tmp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("Cannot open"), tmp, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("Cannot write"), tmp, file.errorString());
    // Flushing only hands Qt's buffer to the kernel; the sync needs the open descriptor, so it
    // comes before the close.
    if (::fsync(file.handle()) != 0)
        fail(QStringLiteral("Cannot sync"), tmp, QString::fromLocal8Bit(std::strerror(errno)));
    file.close();
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        // Taken before the removal, whose own system calls may overwrite errno.
        const QString cause = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(tmp);
        fail(QStringLiteral("Cannot replace"), path, cause);
    }
    // Make the rename itself durable.
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    // Best effort: the new content is already in place, so a directory that cannot be opened is no
    // error.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QByteArray readFileWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    return file.readAll();
}

} // namespace orvane
