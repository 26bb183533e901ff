/*
 * Turns a command file into a list of checked commands. importCommands checks the name and size,
 * reads the text and parses it, and each stage throws CommandImportException when the file as a
 * whole is unusable. A single bad command is treated differently: _parseCommands catches its
 * failure, logs it with its index and goes on with the next. Each command passes the check of its
 * raw JSON, then the conversion and the duplicate test, then the payload check for its type.
 */
#include "taxcore/CommandImportService.h"

#include "taxcore/TaxCoreLog.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <set>

namespace orvane {

namespace {

using namespace taxcore_log;
namespace text = command_import_text;

std::string at(std::size_t index)
{
    return std::to_string(index);
}

// A key with a JSON null counts as absent, so {"payload": null} is reported as missing.
bool isAbsent(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() || found->is_null();
}

// Lets a value of the wrong kind appear in an error text: the number 12 becomes "12", which then
// fails the UUID pattern.
std::string textOf(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : json::write(value);
}

// Strict mode makes malformed text invalid instead of repairing it. A path such as "/time" fails
// as relative, and a URL with a "#" part fails too.
bool isAbsoluteUrlWithHost(const std::string& payload)
{
    const QUrl url(QString::fromStdString(payload), QUrl::StrictMode);
    return url.isValid() && !url.isRelative() && !url.hasFragment() && !url.host().isEmpty();
}

// The payload as JSON of the wanted kind; the failure text follows `prefix` + index.
void requireJsonOf(const TaxCoreCommand& command, std::size_t index, bool wantArray)
{
    const char* prefix = wantArray ? text::kInvalidTaxRates : text::kInvalidEnv;
    Json value;
    try {
        // The parser's own message does not know which command it belongs to, so it is rethrown
        // with the index.
        value = json::parse(command.payload);
    } catch (const std::exception& e) {
        throw CommandImportException(prefix + at(index) + ": " + e.what());
    }
    if (wantArray ? !value.is_array() : !value.is_object())
        throw CommandImportException(prefix + at(index) + (wantArray ? text::kExpectedArray : text::kExpectedObject));
    // Tax rates need only be an array at this point; the entries are not looked at.
    if (wantArray)
        return;
    // Only the presence of the keys is checked, not the type of their values. The first missing
    // one is named in the message.
    for (const char* key : {"organizationName", "serverTimeZone", "endpoints", "environmentName"})
        if (!value.contains(key))
            throw CommandImportException(text::kEnvAtIndex + at(index) + text::kMissingField + key);
}

} // namespace

std::optional<CommandImportResult> CommandImportService::importCommands(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    try {
        const QFileInfo file(path);
        // The size is passed only for an existing regular file. For a missing one the limit check
        // is skipped, and _readFile reports it as not found.
        _validateFile(file.fileName(), file.isFile() ? std::optional<std::int64_t>(file.size()) : std::nullopt);
        const std::string content = _readFile(path);
        std::vector<TaxCoreCommand> commands = _parseCommands(content);
        // An empty array ends here, and so does a file whose commands were all skipped.
        if (commands.empty())
            throw CommandImportException(text::kNoValidCommands);
        qCInfo(lcTaxCore).noquote() << line(text::kImported + std::to_string(commands.size()) + text::kImportedFrom
                                            + file.fileName().toStdString());
        return CommandImportResult{std::move(commands), path};
    } catch (const CommandImportException&) {
        // CommandImportException is itself a std::exception, so this handler must come first;
        // otherwise the finished message would get the "Failed to import commands: " prefix on
        // top.
        throw;
    } catch (const std::exception& e) {
        qCCritical(lcTaxCore).noquote() << line(text::kErrorImporting, e.what());
        throw CommandImportException(text::kFailedToImport + std::string(e.what()));
    }
}

void CommandImportService::_validateFile(const QString& fileName, std::optional<std::int64_t> size)
{
    if (fileName.isEmpty())
        throw CommandImportException(text::kInvalidFileName);
    // The extension is compared in lower case, but the pattern below is case-sensitive.
    // "AB12CD34.JSON" is therefore accepted with a warning, while "AB12CD34.xml" is refused.
    const QString extension = QFileInfo(fileName).suffix().toLower();
    if (extension != QLatin1String("commands") && extension != QLatin1String("json")
        && extension != QLatin1String("txt"))
        throw CommandImportException(text::kInvalidFileType);
    if (size && *size > kMaxCommandFileBytes)
        throw CommandImportException(text::kFileTooLarge);
    static const QRegularExpression expected(QStringLiteral("^[A-Z0-9]{8}\\.(commands|json|txt)$"));
    if (!expected.match(fileName).hasMatch())
        qCWarning(lcTaxCore).noquote() << line(text::kNamePatternWarning, fileName.toStdString());
}

std::string CommandImportService::_readFile(const QString& path)
{
    if (!QFileInfo(path).isFile())
        throw CommandImportException(text::kFileNotFound);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcTaxCore).noquote() << line(text::kErrorReading, file.errorString().toStdString());
        throw CommandImportException(text::kFailedToRead + file.errorString().toStdString());
    }
    // Bounded even when the file grew after its size was checked.
    const QByteArray bytes = file.read(kMaxCommandFileBytes + 1);
    // The read asks for one byte more than allowed so that excess shows: 10,485,760 bytes pass,
    // while a larger file yields 10,485,761 and is refused.
    if (bytes.size() > kMaxCommandFileBytes)
        throw CommandImportException(text::kFileTooLarge);
    // A failed read can return an empty or partial array, so the error state has to be asked for
    // separately.
    if (file.error() != QFileDevice::NoError) {
        qCCritical(lcTaxCore).noquote() << line(text::kErrorReading, file.errorString().toStdString());
        throw CommandImportException(text::kFailedToRead + file.errorString().toStdString());
    }
    return bytes.toStdString();
}

std::vector<TaxCoreCommand> CommandImportService::_parseCommands(std::string_view content)
{
    Json list;
    try {
        list = json::parse(content);
    } catch (const std::exception& e) {
        qCCritical(lcTaxCore).noquote() << line(text::kErrorParsing, e.what());
        throw CommandImportException(text::kInvalidFormat + std::string(e.what()));
    }
    if (!list.is_array())
        throw CommandImportException(text::kNotAnArray);
    std::vector<TaxCoreCommand> commands;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& element = list[i];
        if (!element.is_object()) {
            qCWarning(lcTaxCore).noquote() << line(text::kSkippingNotObject + at(i) + text::kNotObjectEnd);
            continue;
        }
        // One try for each element, so a throw from any check drops this command and leaves those
        // already accepted in place.
        try {
            // Must run before fromJson, which then gets only elements that have the three fields,
            // a well-formed id and a known type.
            _validateCommandJson(element, i);
            TaxCoreCommand command = TaxCoreCommand::fromJson(element);
            // The first command with an id wins. The id is noted before the payload check, so a
            // later duplicate is skipped even if the first one fails that check.
            if (!seen.insert(command.commandId).second) {
                qCWarning(lcTaxCore).noquote() << line(text::kDuplicateId, command.commandId);
                continue;
            }
            _validatePayload(command, i);
            qCDebug(lcTaxCore).noquote() << line(std::string(text::kValidated) + command.commandId
                                                 + " - Type: CommandType." + commandTypeName(command.type)
                                                 + " - UID: " + command.uid.value_or("none"));
            commands.push_back(std::move(command));
        } catch (const std::exception& e) {
            qCCritical(lcTaxCore).noquote() << line(text::kErrorParsingAt + at(i) + ": " + e.what());
        }
    }
    return commands;
}

void CommandImportService::_validateCommandJson(const Json& element, std::size_t index)
{
    if (isAbsent(element, "commandId"))
        throw CommandImportException(text::kCommandAtIndex + at(index) + text::kMissingCommandId);
    if (isAbsent(element, "type"))
        throw CommandImportException(text::kCommandAtIndex + at(index) + text::kMissingType);
    if (isAbsent(element, "payload"))
        throw CommandImportException(text::kCommandAtIndex + at(index) + text::kMissingPayload);
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    const std::string id = textOf(element["commandId"]);
    if (!uuid.match(QString::fromStdString(id)).hasMatch())
        throw CommandImportException(text::kInvalidCommandId + at(index) + ": " + id);
    const Json& type = element["type"];
    // A quoted "1" or a fraction such as 1.5 is refused here, before the value is read as an
    // integer below.
    if (!type.is_number_integer())
        throw CommandImportException(text::kInvalidType + at(index) + text::kMustBeInteger);
    // An integer that maps to no command type is refused, so the switch in _validatePayload meets
    // known types only.
    if (!commandTypeFromWire(type.get<std::int64_t>()))
        throw CommandImportException(text::kInvalidCommandType + at(index) + ": " + json::write(type));
}

void CommandImportService::_validatePayload(const TaxCoreCommand& command, std::size_t index)
{
    // There is no default, so a new command type without its own case would pass with its payload
    // unchecked.
    switch (command.type) {
    case CommandType::setTaxRates:
        requireJsonOf(command, index, true);
        return;
    case CommandType::setTimeServerUrl:
    case CommandType::setVerificationUrl:
        if (!isAbsoluteUrlWithHost(command.payload))
            throw CommandImportException(text::kInvalidUrl + at(index) + ": " + command.payload);
        return;
    case CommandType::setTaxCoreEnv:
        requireJsonOf(command, index, false);
        return;
    case CommandType::forwardProofOfAudit:
    case CommandType::forwardSecureElementDirective:
        // The content of these two payloads is not interpreted here; it only has to be there.
        if (command.payload.empty())
            throw CommandImportException(text::kEmptyPayload + at(index));
        return;
    }
}

} // namespace orvane
