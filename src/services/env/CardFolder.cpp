/*
 * Maps data kinds and outside names to paths inside one card's folder, and writes, finds and
 * prepares files there. Names from outside pass through storedFileName, which throws on a refused
 * name before a path is formed; fileIn, holdsFile and save all rely on it. A CardFolder holds
 * nothing but its path, so each call looks at the disk afresh.
 */
#include "services/env/CardFolder.h"
#include "services/env/EnvServiceLog.h"
#include "services/env/EnvText.h"

#include "async/Files.h"
#include "services/storage/FileService.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace orvane {

using namespace env_log;

std::string_view configFileTypeName(ConfigFileType kind)
{
    switch (kind) {
    case ConfigFileType::config:
        return "config";
    case ConfigFileType::commands:
        return "commands";
    case ConfigFileType::rates:
        return "rates";
    case ConfigFileType::env:
        return "env";
    case ConfigFileType::results:
        return "results";
    case ConfigFileType::arp:
        return "arp";
    case ConfigFileType::key:
        return "key";
    case ConfigFileType::poa:
        return "poa";
    case ConfigFileType::audit:
        return "audit";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind lacks its case.
    return "config";
}

std::string_view configFileExtension(ConfigFileType kind)
{
    switch (kind) {
    case ConfigFileType::config:
        return ".config";
    case ConfigFileType::commands:
        return ".commands";
    case ConfigFileType::rates:
        return ".rates";
    case ConfigFileType::env:
        return ".env";
    case ConfigFileType::results:
        return ".results";
    case ConfigFileType::arp:
        return ".arp";
    case ConfigFileType::key:
        return ".key";
    case ConfigFileType::poa:
        return ".poa";
    case ConfigFileType::audit:
        return ".audit";
    }
    return ".config";
}

std::string_view dataTypeName(DataType type)
{
    switch (type) {
    case DataType::outbox:
        return "outbox";
    case DataType::response:
        return "response";
    case DataType::sent:
        return "sent";
    case DataType::trash:
        return "trash";
    case DataType::bad:
        return "bad";
    }
    return "outbox";
}

std::string dataFileName(const std::string& uid, ConfigFileType kind)
{
    return uid + std::string(configFileExtension(kind));
}

std::string withJsonSuffix(std::string_view name)
{
    constexpr std::string_view suffix = ".json";
    // The match is case-sensitive: "12.json" stays as it is, while "12.JSON" becomes
    // "12.JSON.json".
    if (name.ends_with(suffix))
        return std::string(name);
    return std::string(name) + std::string(suffix);
}

QString storedFileName(const std::string& name)
{
    const std::string fileName = withJsonSuffix(name);
    if (!isSafeName(name) || !isSafeName(fileName))
        throw std::runtime_error(env_text::kUnsafeFileName + quotedForLog(name));
    return qs(fileName);
}

QString CardFolder::folder(DataType type) const
{
    return m_path + QLatin1Char('/') + qs(dataTypeName(type));
}

QString CardFolder::fileIn(DataType type, const std::string& name) const
{
    const QString fileName = storedFileName(name);
    return folder(type) + QLatin1Char('/') + fileName;
}

QString CardFolder::dataFile(const std::string& uid, ConfigFileType kind) const
{
    return m_path + QLatin1Char('/') + qs(dataFileName(uid, kind));
}

QString CardFolder::file(const QString& name) const
{
    return m_path + QLatin1Char('/') + name;
}

bool CardFolder::holdsFile(DataType type, const std::string& name) const
{
    const QString wanted = storedFileName(name);
    // Lists the folder instead of testing one path, so "abc" finds "ABC.json" on a case-sensitive
    // file system too. A missing folder lists nothing and gives false, and a subfolder of that
    // name does not count.
    for (const QString& entry : QDir(folder(type)).entryList(QDir::Files))
        if (entry.compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void CardFolder::save(DataType type, const std::string& name, const Json& value) const
{
    const QString target = folder(type);
    // Resolved before the folder is created, so a refused name throws without leaving a new folder
    // behind.
    const QString path = fileIn(type, name);
    // mkpath also succeeds when the folder already exists, so repeated saves pass.
    if (!QDir().mkpath(target))
        throw std::runtime_error("Cannot create folder " + target.toStdString());
    writeFileWhole(path, QByteArray::fromStdString(json::write(value)));
    qCDebug(lcEnv).noquote() << QString::fromUtf8(file_text::kFileSaved) + path;
}

std::vector<QString> CardFolder::invoiceFolders() const
{
    return {m_path, folder(DataType::response), folder(DataType::outbox)};
}

bool CardFolder::createFolders(const FileService& files) const
{
    bool complete = true;
    // The folder call stands left of && on purpose: with complete first, one failure would
    // short-circuit the rest and the remaining folders would not be created.
    for (DataType type : kAllDataTypes)
        complete = QFileInfo(files.getDirectory(qs(dataTypeName(type)), m_path)).isDir() && complete;
    return complete;
}

} // namespace orvane
