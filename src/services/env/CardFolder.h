#pragma once

#include "base/Json.h"

#include <QString>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class FileService;

// The per-card data files in the card's UID folder, each named uid + extension: the config
// map (".config"), TaxCore's last commands and their results, the tax rates, the
// environment parameters, the audit request (".arp"), a key, the proof of audit (".poa")
// and the local audit under way (".audit"). Only the first is a config file; the name is
// the one the data files have always had.
enum class ConfigFileType { config, commands, rates, env, results, arp, key, poa, audit };
// The per-card folders in the card's UID folder, each named by its value.
enum class DataType { outbox, response, sent, trash, bad };

inline constexpr std::array<DataType, 5> kAllDataTypes = {DataType::outbox, DataType::response, DataType::sent,
                                                          DataType::trash, DataType::bad};

std::string_view configFileTypeName(ConfigFileType kind);
// ".config", ".commands", ...
std::string_view configFileExtension(ConfigFileType kind);
std::string_view dataTypeName(DataType type);

// uid + the data file's extension.
std::string dataFileName(const std::string& uid, ConfigFileType kind);
// The name with ".json" added unless it ends so.
std::string withJsonSuffix(std::string_view name);
// The file name that an outside name (invoice number, request id) takes in a card folder:
// the name with ".json" (withJsonSuffix). Refused with std::runtime_error unless the name and
// the file name are each one safe name (isSafeName), so "" and ".." are refused although
// ".json" and "...json" would stay in the folder.
QString storedFileName(const std::string& name);

// One card's UID folder: where its folders and files lie. Every path of the card's store
// is made here, from checked names only. A value: cheap to copy, usable on any thread.
class CardFolder {
public:
    explicit CardFolder(QString path) : m_path(std::move(path)) {}

    const QString& path() const { return m_path; }
    // path + "/" + the folder's name.
    QString folder(DataType type) const;
    // The file that an outside name takes in the folder (storedFileName; refused as there).
    QString fileIn(DataType type, const std::string& name) const;
    // The card's data file of that kind: path + "/" + uid + extension.
    QString dataFile(const std::string& uid, ConfigFileType kind) const;
    // A file of the UID folder itself, under a name this program gives (the signing intent).
    QString file(const QString& name) const;
    // Whether the folder holds a file of that outside name, compared without regard to
    // case, as the look-ups compare.
    bool holdsFile(DataType type, const std::string& name) const;
    // Writes the compact JSON text whole (writeFileWhole) to the file that the outside name
    // takes in the folder, creating the folder where missing; std::runtime_error when the
    // name is refused or the write fails.
    void save(DataType type, const std::string& name, const Json& value) const;
    // The folders one signed invoice is written into: the UID folder, response and outbox.
    std::vector<QString> invoiceFolders() const;
    // Creates the five folders where missing; true when each is a folder.
    bool createFolders(const FileService& files) const;

private:
    QString m_path;
};

} // namespace orvane
