/*
 * Decides from the operating system's answers whether signed invoices can be written. Folder
 * access is checked first, then the free space on the first folder's file system, and the first
 * obstacle found becomes the refusal.
 */
#include "services/storage/StorageSpace.h"

#include <QFile>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane {

std::optional<StorageSpace> storageSpaceOf(const QString& path)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // statvfs counts blocks in f_frsize units; f_bsize stands in when that is zero. With a unit of
    // 4096, 1000 blocks give 4,096,000 bytes.
    const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    return StorageSpace{std::uint64_t(info.f_bavail) * unit, std::uint64_t(info.f_blocks) * unit};
}

std::optional<StorageRefusal> storageRefusalFor(const std::vector<QString>& folders, std::uint64_t reserve)
{
    for (const QString& folder : folders) {
        // access() also answers EROFS for a read-only mount, which permissions alone do not show.
        if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
            // Saved at once, because the calls that build the message may change errno.
            const int error = errno;
            return StorageRefusal{ResponseCode::auditFolderAccessDenied,
                                  storage_text::kNotWritable + folder.toStdString() + " (" + std::strerror(error)
                                      + ")"};
        }
    }
    if (folders.empty())
        return std::nullopt;
    // Unknown space does not refuse, and exactly `reserve` free bytes are enough.
    const auto space = storageSpaceOf(folders.front());
    if (space && space->available < reserve)
        return StorageRefusal{ResponseCode::notEnoughSpaceForAudit,
                              storage_text::kNoRoom + std::to_string(space->available) + storage_text::kBytesFree
                                  + std::to_string(reserve) + storage_text::kBytesNeeded};
    return std::nullopt;
}

} // namespace orvane
