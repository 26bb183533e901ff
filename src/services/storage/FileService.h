#pragma once

#include "base/Json.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

namespace file_text {
inline constexpr const char* kDataFolderName = "ORVD";
inline constexpr const char* kFileSaved = "File saved: ";
inline constexpr const char* kFileDeleted = "File deleted: ";
inline constexpr const char* kFailedToMoveFile = "Failed to move file ";
inline constexpr const char* kSourceMissing = "Source file does not exist, skipping move: ";
inline constexpr const char* kNoSupportFolder = "Application support folder not available";
inline constexpr const char* kUnsafeName = "Name leaves its folder: ";
} // namespace file_text

// Longest name a file or folder of the data area may take: leaves room for the longest
// data-file suffix under the 255-byte limit of common file systems.
inline constexpr std::size_t kMaxSafeNameLength = 240;

// True for one folder or file name made only of ASCII letters, digits, ".", "_" and "-",
// neither empty nor "." nor "..", and at most kMaxSafeNameLength long. Outside text
// (card uid, request id, environment id) must pass it before it names anything on disk.
bool isSafeName(std::string_view name);

// One name from a text that may hold a URL or a path (an environment's TaxCore address
// such as "host:8443/x", or "n/a"): every character outside the safe set becomes "_", so
// the result never nests folders. The result can still fail isSafeName (empty, "..", too
// long) and must be checked.
std::string safeNameFrom(std::string_view text);

// The export folder: the platform's Downloads folder when it names one that exists on
// disk, else the application documents folder.
QString chooseExportDirectory(const QString& downloads, const QString& documents);

// Names files and folders of the application's data area and writes whole files: every
// save goes to a temporary sibling and is renamed onto the file, so a crash leaves the old
// content or the new one. Names given here are relative to their folder and may not leave
// it (an absolute name or a ".." part is refused with ArgumentError). Failures propagate.
class FileService {
public:
    // The base folder replaces the platform's application-support folder (tests).
    explicit FileService(std::optional<QString> baseFolder = std::nullopt);

    // The application-support folder (created when missing) + "/ORVD"; the ORVD folder
    // itself is not created here.
    QString getDataDirectory() const;
    // folder + "/" + name (folder defaults to the data folder); an empty file is created,
    // together with missing parent folders, when it does not exist.
    QString getFile(const QString& name, const std::optional<QString>& folder = std::nullopt) const;
    // parent + "/" + name (parent defaults to the data folder), created with missing parents.
    QString getDirectory(const QString& name, const std::optional<QString>& parent = std::nullopt) const;
    // Where exports are written (chooseExportDirectory); chosen at the first call of the
    // process and the same afterwards.
    QString getExportDirectory() const;

    // Writes the compact JSON text of the value over the file.
    void saveJson(const QString& file, const Json& value) const;
    // Writes the text as it is over the file.
    void saveText(const QString& file, std::string_view text) const;

    // Moves the file of that name from one folder to the other, replacing a target of the
    // same name whole; a missing source only logs a warning.
    void moveFile(const QString& name, const QString& sourceFolder, const QString& targetFolder) const;
    // Deletes folder + "/" + name when it exists.
    void deleteFileInFolder(const QString& name, const QString& folder) const;

private:
    std::optional<QString> m_baseFolder;
};

} // namespace orvane
