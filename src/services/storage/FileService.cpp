/*
 * Builds paths from a folder and a relative name, and creates, writes, moves and deletes the files
 * they name. Methods that take a name pass it through requireContained before they touch the disk;
 * saveJson and saveText take a finished path, such as one from getFile. Saves and moves both go
 * through writeWhole, which makes the parent folders and then hands the bytes to writeFileWhole.
 * isSafeName and safeNameFrom are a separate, stricter rule that callers apply to outside text
 * themselves.
 */
#include "services/storage/FileService.h"

#include "async/Files.h"
#include "base/Errors.h"
#include "services/errors/DocumentsPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <stdexcept>

namespace orvane {
namespace {

Q_LOGGING_CATEGORY(lcFiles, "orvane.files")

bool isSafeChar(char c)
{
    // Explicit ranges keep the result independent of the locale; the bytes of a non-ASCII UTF-8
    // letter fall outside them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
        || c == '-';
}

// A name relative to its folder that does not climb out of it.
void requireContained(const QString& name)
{
    // Only a whole ".." part counts: "a/../b" is refused, while "a..b" passes.
    const bool escapes = name.isEmpty() || QDir::isAbsolutePath(name)
        || name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
    if (escapes)
        throw ArgumentError(file_text::kUnsafeName + name.toStdString());
}

QString joined(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

void makePath(const QString& folder)
{
    // mkpath also succeeds when the folder already exists, so callers need not check first.
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create folder " + folder.toStdString());
}

void writeWhole(const QString& file, const QByteArray& bytes)
{
    makePath(QFileInfo(file).absolutePath());
    writeFileWhole(file, bytes);
    qCDebug(lcFiles).noquote() << QString::fromUtf8(file_text::kFileSaved) + file;
}

} // namespace

bool isSafeName(std::string_view name)
{
    // "." and ".." consist of allowed characters, so the loop below would accept them.
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxSafeNameLength)
        return false;
    for (char c : name)
        if (!isSafeChar(c))
            return false;
    return true;
}

std::string safeNameFrom(std::string_view text)
{
    std::string out(text);
    // Works byte by byte: "host:8443/x" becomes "host_8443_x", and a two-byte UTF-8 letter becomes
    // "__". Different texts can therefore end in the same name.
    for (char& c : out)
        if (!isSafeChar(c))
            c = '_';
    return out;
}

QString chooseExportDirectory(const QString& downloads, const QString& documents)
{
    // A path that is missing or names a plain file fails isDir; documents is then returned without
    // a check.
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir())
        return QDir::cleanPath(downloads);
    return documents;
}

QString FileService::getExportDirectory() const
{
    // One value serves every FileService, whatever its base folder. A Downloads folder created
    // later is not picked up until the process restarts.
    static const QString folder = chooseExportDirectory(
        QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), documentsPath());
    return folder;
}

FileService::FileService(std::optional<QString> baseFolder) : m_baseFolder(std::move(baseFolder))
{
}

QString FileService::getDataDirectory() const
{
    const QString support = m_baseFolder ? *m_baseFolder
                                         : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Catches an empty base folder too, which would otherwise turn the result into "/ORVD" at the
    // root.
    if (support.isEmpty())
        throw std::runtime_error(file_text::kNoSupportFolder);
    makePath(support);
    return joined(support, QString::fromLatin1(file_text::kDataFolderName));
}

QString FileService::getFile(const QString& name, const std::optional<QString>& folder) const
{
    requireContained(name);
    const QString path = joined(folder ? *folder : getDataDirectory(), name);
    if (!QFileInfo::exists(path)) {
        makePath(QFileInfo(path).absolutePath());
        QFile file(path);
        // Append keeps the content of a file that appeared after the exists check; WriteOnly alone
        // would truncate it.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            throw std::runtime_error("Cannot create file " + path.toStdString() + ": "
                                     + file.errorString().toStdString());
    }
    return path;
}

QString FileService::getDirectory(const QString& name, const std::optional<QString>& parent) const
{
    requireContained(name);
    const QString path = joined(parent ? *parent : getDataDirectory(), name);
    makePath(path);
    return path;
}

void FileService::saveJson(const QString& file, const Json& value) const
{
    writeWhole(file, QByteArray::fromStdString(json::write(value)));
}

void FileService::saveText(const QString& file, std::string_view text) const
{
    // The explicit size writes embedded zero bytes too and needs no terminator after the view.
    writeWhole(file, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void FileService::moveFile(const QString& name, const QString& sourceFolder, const QString& targetFolder) const
{
    requireContained(name);
    const QString source = joined(sourceFolder, name);
    // A folder of that name also counts as a missing source.
    if (!QFileInfo(source).isFile()) {
        qCWarning(lcFiles).noquote() << QString::fromUtf8(file_text::kSourceMissing) + name;
        return;
    }
    try {
        // The target is replaced whole by the rename, so no moment exists in which
        // neither the old target nor the new one is there.
        writeWhole(joined(targetFolder, name), readFileWhole(source));
        // The source goes only after the target is fully written, so a failure before this leaves
        // it in place. If the removal itself fails, both copies remain and the caller gets an
        // error.
        if (!QFile::remove(source))
            throw std::runtime_error("Cannot delete " + source.toStdString());
    } catch (const std::exception& e) {
        throw std::runtime_error(file_text::kFailedToMoveFile + name.toStdString() + ": " + e.what());
    }
}

void FileService::deleteFileInFolder(const QString& name, const QString& folder) const
{
    requireContained(name);
    const QString path = joined(folder, name);
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (!QFileInfo::exists(path))
        return;
    if (!QFile::remove(path))
        throw std::runtime_error("Cannot delete " + path.toStdString());
    qCDebug(lcFiles).noquote() << QString::fromUtf8(file_text::kFileDeleted) + path;
}

} // namespace orvane
