#pragma once

#include "base/Json.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace command_import_text {
inline constexpr const char* kInvalidFileName = "Invalid file name";
inline constexpr const char* kInvalidFileType = "Invalid file type. Allowed extensions: .commands, .json, .txt";
inline constexpr const char* kFileTooLarge = "File too large. Maximum size: 10MB";
inline constexpr const char* kNamePatternWarning = "File name does not match expected pattern: ";
inline constexpr const char* kFileNotFound = "File not found";
inline constexpr const char* kFailedToRead = "Failed to read file: ";
inline constexpr const char* kErrorReading = "Error reading file: ";
inline constexpr const char* kNoValidCommands = "No valid commands found in file";
inline constexpr const char* kImported = "Successfully imported ";
inline constexpr const char* kImportedFrom = " commands from ";
inline constexpr const char* kFailedToImport = "Failed to import commands: ";
inline constexpr const char* kErrorImporting = "Error importing commands: ";
inline constexpr const char* kNotAnArray = "Invalid file format. Expected JSON array of commands";
inline constexpr const char* kInvalidFormat = "Invalid file format: ";
inline constexpr const char* kErrorParsing = "Error parsing commands: ";
inline constexpr const char* kSkippingNotObject = "Skipping invalid command at index ";
inline constexpr const char* kNotObjectEnd = ": not a JSON object";
inline constexpr const char* kCommandAtIndex = "Command at index ";
inline constexpr const char* kMissingCommandId = " missing commandId";
inline constexpr const char* kMissingType = " missing type";
inline constexpr const char* kMissingPayload = " missing payload";
inline constexpr const char* kInvalidCommandId = "Invalid commandId format at index ";
inline constexpr const char* kInvalidType = "Invalid type at index ";
inline constexpr const char* kMustBeInteger = ": must be an integer";
inline constexpr const char* kInvalidCommandType = "Invalid command type at index ";
inline constexpr const char* kDuplicateId = "Duplicate command ID found: ";
inline constexpr const char* kInvalidTaxRates = "Invalid tax rates payload at index ";
inline constexpr const char* kExpectedArray = ": expected JSON array";
inline constexpr const char* kInvalidUrl = "Invalid URL in command at index ";
inline constexpr const char* kInvalidEnv = "Invalid tax core env payload at index ";
inline constexpr const char* kExpectedObject = ": expected JSON object";
inline constexpr const char* kEnvAtIndex = "Tax core env at index ";
inline constexpr const char* kMissingField = " missing required field: ";
inline constexpr const char* kEmptyPayload = "Empty payload for command at index ";
inline constexpr const char* kErrorParsingAt = "Error parsing command at index ";
inline constexpr const char* kValidated = "Validated command: ";
} // namespace command_import_text

// The largest command file read: 10 MiB.
inline constexpr std::int64_t kMaxCommandFileBytes = 10'485'760;

// Every failure of a command import; its message is meant for the operator.
class CommandImportException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    const char* message() const noexcept { return what(); }
};

struct CommandImportResult {
    std::vector<TaxCoreCommand> commands;
    std::optional<QString> filePath; // the imported file
};

// Reads the command file TaxCore gives back for a local audit: a JSON array of commands
// on removable media. Commands that do not check out are logged and skipped. No state.
class CommandImportService final {
public:
    // The file the operator picked; none when the operator picked none (an empty path).
    // CommandImportException for every failure.
    static std::optional<CommandImportResult> importCommands(const QString& path);

    // The name's extension and the size (when known); a name off the expected pattern
    // of eight capitals or digits only warns.
    static void _validateFile(const QString& fileName, std::optional<std::int64_t> size);
    // The file's text, read at most up to the size limit.
    static std::string _readFile(const QString& path);
    // The accepted commands, in file order.
    static std::vector<TaxCoreCommand> _parseCommands(std::string_view text);
    static void _validateCommandJson(const Json& element, std::size_t index);
    static void _validatePayload(const TaxCoreCommand& command, std::size_t index);
};

} // namespace orvane
