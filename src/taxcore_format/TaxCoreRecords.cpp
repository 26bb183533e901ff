/*
 * Translates TaxCore's commands, command results, audit answers and audit requests between JSON
 * and plain structs. Reading checks the shape first and throws FormatError before a half-filled
 * record can be returned; writing performs no checks. An audit answer reads its commands through
 * the list reader, which in turn reads each command, so one bad command fails the whole answer.
 * One table of command types serves both the lookup of wire numbers and the error text that lists
 * them.
 */
#include "taxcore_format/TaxCoreRecords.h"

#include "base/Errors.h"

#include <QByteArray>
#include <QUuid>

#include <array>

namespace orvane {

namespace {

// A new enumerator must be added here as well as to the enum: a type left out of this table is
// refused by commandTypeFromWire and is not listed among the supported values.
constexpr std::array kCommandTypes{CommandType::setTaxRates,        CommandType::setTimeServerUrl,
                                   CommandType::setVerificationUrl, CommandType::forwardProofOfAudit,
                                   CommandType::setTaxCoreEnv,      CommandType::forwardSecureElementDirective};

// Gives "0, 1, 2, 5, 7, 8", in table order; the separator goes in front of each number but the
// first.
std::string supportedWireNumbers()
{
    std::string text;
    for (const CommandType type : kCommandTypes) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(static_cast<int>(type));
    }
    return text;
}

std::string newUuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

} // namespace

const char* commandTypeName(CommandType type)
{
    // There is no default case, so compilers that check switches over enums can point out an
    // enumerator without a name. The return after the switch serves values cast from a number
    // outside the enum.
    switch (type) {
    case CommandType::setTaxRates:
        return "setTaxRates";
    case CommandType::setTimeServerUrl:
        return "setTimeServerUrl";
    case CommandType::setVerificationUrl:
        return "setVerificationUrl";
    case CommandType::forwardProofOfAudit:
        return "forwardProofOfAudit";
    case CommandType::setTaxCoreEnv:
        return "setTaxCoreEnv";
    case CommandType::forwardSecureElementDirective:
        return "forwardSecureElementDirective";
    }
    return "unknown";
}

std::optional<CommandType> commandTypeFromWire(std::int64_t wire)
{
    // Compares in 64 bits instead of casting the wire number down to the enum, where 4294967296
    // could wrap to 0 and pass for setTaxRates. Numbers in the gaps, such as 3 or 6, give nullopt.
    for (const CommandType type : kCommandTypes)
        if (static_cast<std::int64_t>(type) == wire)
            return type;
    return std::nullopt;
}

std::string TaxCoreCommand::payloadAsBase64() const
{
    // The explicit length keeps zero bytes inside the payload from cutting it short.
    const QByteArray bytes(payload.data(), static_cast<qsizetype>(payload.size()));
    return bytes.toBase64().toStdString();
}

Json TaxCoreCommand::toJson() const
{
    using namespace taxcore_command;
    Json json = Json::object();
    json[kCommandIdKey] = commandId;
    json[kTypeKey] = static_cast<int>(type);
    json[kPayloadKey] = payload;
    // An absent uid is written as null, not left out; fromJson takes both forms as no uid, so the
    // value survives a round trip.
    json[kUidKey] = uid ? Json(*uid) : Json(nullptr);
    return json;
}

TaxCoreCommand TaxCoreCommand::fromJson(const Json& json)
{
    using namespace taxcore_command;
    if (!json.is_object())
        throw FormatError(kInvalidCommand);
    TaxCoreCommand command;
    // The generated id is random, so reading the same id-less JSON twice gives two commands that
    // do not compare equal. An empty text counts as a given id and is kept.
    if (const auto id = json.find(kCommandIdKey); id == json.end() || id->is_null())
        command.commandId = newUuidText();
    else if (id->is_string())
        command.commandId = id->get<std::string>();
    else
        throw FormatError(kInvalidCommand);

    const auto type = json.find(kTypeKey);
    if (type == json.end() || type->is_null())
        throw FormatError(kValueMustBeProvided + supportedWireNumbers());
    std::optional<CommandType> known;
    // Only integers are looked up; a text such as "2" leaves known empty and ends in the error
    // below, like an unlisted number.
    if (type->is_number_integer())
        known = commandTypeFromWire(type->get<std::int64_t>());
    // The offending JSON value is quoted between backticks, the closing one being part of the
    // constant: a type of 3 gives "`3` is not one of the supported values: 0, 1, 2, 5, 7, 8".
    if (!known)
        throw FormatError("`" + type->dump() + kNotOneOfSupported + supportedWireNumbers());
    command.type = *known;

    const auto payload = json.find(kPayloadKey);
    if (payload == json.end() || !payload->is_string())
        throw FormatError(kInvalidCommand);
    command.payload = payload->get<std::string>();

    if (const auto uid = json.find(kUidKey); uid != json.end() && !uid->is_null()) {
        if (!uid->is_string())
            throw FormatError(kInvalidCommand);
        command.uid = uid->get<std::string>();
    }
    return command;
}

std::vector<TaxCoreCommand> readCommandList(const Json& json)
{
    if (!json.is_array())
        throw FormatError(taxcore_command::kInvalidCommand);
    std::vector<TaxCoreCommand> commands;
    commands.reserve(json.size());
    // All or nothing: an exception from one element discards the commands already read. The order
    // of the array is kept.
    for (const Json& element : json)
        commands.push_back(TaxCoreCommand::fromJson(element));
    return commands;
}

Json commandListToJson(const std::vector<TaxCoreCommand>& commands)
{
    Json list = Json::array();
    for (const TaxCoreCommand& command : commands)
        list.push_back(command.toJson());
    return list;
}

Json CommandResult::toJson() const
{
    Json json = Json::object();
    json[taxcore_command::kCommandIdKey] = commandId;
    json[taxcore_command::kSuccessKey] = success;
    // Converted to UTC first, so the reported text does not depend on the zone the time was held
    // in.
    json[taxcore_command::kDateAndTimeKey] = dateAndTime.toUtc().toIsoString();
    return json;
}

CommandResult CommandResult::fromJson(const Json& json)
{
    using namespace taxcore_command;
    // The order inside this condition matters: the const operator[] may only be used on a key that
    // exists, so each contains() has to come before the access to its key.
    if (!json.is_object() || !json.contains(kCommandIdKey) || !json[kCommandIdKey].is_string()
        || !json.contains(kSuccessKey) || !json[kSuccessKey].is_boolean() || !json.contains(kDateAndTimeKey)
        || !json[kDateAndTimeKey].is_string())
        throw FormatError(kInvalidResult);
    const auto time = DateTime::parse(json[kDateAndTimeKey].get<std::string>());
    if (!time)
        throw FormatError(kInvalidResultTime);
    return CommandResult{json[kCommandIdKey].get<std::string>(), json[kSuccessKey].get<bool>(), *time};
}

AuditPackageResponse AuditPackageResponse::fromJson(const Json& json)
{
    using namespace taxcore_command;
    if (!json.is_object())
        throw FormatError(kInvalidAuditResponse);
    const auto commands = json.find(kCommandsKey);
    const auto status = json.find(kStatusKey);
    if (commands == json.end() || !commands->is_array() || status == json.end() || !status->is_number())
        throw FormatError(kInvalidAuditResponse);
    AuditPackageResponse response;
    // Commands are read before the status, so a malformed command raises its own error even when
    // the status would be acceptable.
    response.commands = readCommandList(*commands);
    if (status->is_number_integer()) {
        const auto value = status->get<std::int64_t>();
        // Checked before narrowing to int: 2147483648 is refused rather than turned into a
        // negative status.
        if (value < INT32_MIN || value > INT32_MAX)
            throw FormatError(kInvalidAuditResponse);
        response.status = static_cast<int>(value);
    } else {
        const double value = status->get<double>();
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too. Converting an out-of-range double to int would be undefined behaviour. A
        // value in range loses its fraction, so 4.0 reads as 4.
        if (!(value >= INT32_MIN && value <= INT32_MAX))
            throw FormatError(kInvalidAuditResponse);
        response.status = static_cast<int>(value);
    }
    return response;
}

Json AuditPackageResponse::toJson() const
{
    Json json = Json::object();
    json[taxcore_command::kCommandsKey] = commandListToJson(commands);
    json[taxcore_command::kStatusKey] = status;
    return json;
}

std::string AuditPackageResponse::statusMessage(int status)
{
    // The codes are not contiguous; numbers without a case, such as 2 or 7, reach the default text
    // with the number in it. A default-constructed response has status 0 and so gets the first
    // message.
    switch (status) {
    case 0:
        return "Invalid audit package - TaxCore API failed to decrypt the received audit package. The possible "
               "reasons are: the received file is corrupt, has no content, the file is encrypted using the wrong "
               "TaxCore public key, etc.";
    case 1:
        return "Invoice cannot be stored - the received invoice is probably valid, but due to the internal server "
               "error TaxCore API is unable to store it";
    case 3:
        return "Invoice internal data was encrypted in a wrong way";
    case 4:
        return "Invoice is verified";
    case 5:
        return "Taxes on this invoice were calculated using a tax rates group that does not exist or is obsolete";
    case 6:
        return "At the moment of invoice signing, the certificate on the secure element was already revoked";
    case 8:
        return "At the moment of invoice signing, the certificate on the secure element was not officially issued";
    case 23:
        return "Information about the E-SDC's Manufacturer Registration Code is missing";
    case 24:
        return "Information about the E-SDC's Manufacturer Registration Code is in a wrong format";
    case 67:
        return "SDC time is out of the allowed range";
    case 68:
        return "Reference time is out of the allowed range";
    case 69:
        return "Invoice contains TaxItem for a label that does not exist in the tax rate group";
    case 70:
        return "Invoice contains TaxCounters for CategoryOrderId which does not exist in the tax rate group";
    case 71:
        return "The invoice was submitted without information about the payment";
    case 72:
        return "E-SDC sent the wrong TIN or SignedBy or RequestedBy fields when signing this invoice";
    case 73:
        return "Invoice contains SDC time that is in the future compared to the time of invoice arrival to TaxCore "
               "API";
    case 74:
        return "Invoice contains Reference time that is in the future compared to the invoice's SDC time";
    case 75:
        return "Invoice contains SDC time that is in the past compared to the time of invoice arrival to TaxCore API";
    case 76:
        return "Invoice contains Reference time that is in the past compared to the invoice's SDC time";
    case 78:
        return "Invoice does not contain a Verification URL";
    default:
        return "Unknown error with status code: " + std::to_string(status);
    }
}

std::string AuditPackageResponse::summary() const
{
    // Uses the table text for success as well, so status 4 reads "Invoice is verified" here, while
    // toString says "Success".
    return "AuditPackageResponse: status=" + std::to_string(status) + ", message=" + statusMessage();
}

std::string AuditPackageResponse::toString() const
{
    return "AuditPackageResponse{status: " + std::to_string(status) + ", isSuccess: " + (isSuccess() ? "true" : "false")
        + ", message: " + (isSuccess() ? "Success" : statusMessage()) + "}";
}

Json ProofOfAuditRequest::toJson() const
{
    Json json = Json::object();
    json["auditRequestPayload"] = auditRequestPayload;
    json["limit"] = limit;
    json["sum"] = sum;
    return json;
}

ProofOfAuditRequest ProofOfAuditRequest::fromJson(const Json& json)
{
    // Both amounts must be JSON integers; a limit of 12.5 is refused, not rounded. As above, each
    // key is tested for presence before it is accessed.
    if (!json.is_object() || !json.contains("auditRequestPayload") || !json["auditRequestPayload"].is_string()
        || !json.contains("limit") || !json["limit"].is_number_integer() || !json.contains("sum")
        || !json["sum"].is_number_integer())
        throw FormatError(taxcore_command::kInvalidAuditRequest);
    return ProofOfAuditRequest{json["auditRequestPayload"].get<std::string>(), json["limit"].get<std::int64_t>(),
                               json["sum"].get<std::int64_t>()};
}

std::string ProofOfAuditRequest::toString() const
{
    // Only the two amounts appear as they are; the payload is replaced by a fixed marker, so this
    // text can be logged without it.
    return "ProofOfAuditRequest{auditRequestPayload: [encrypted], limit: " + std::to_string(limit)
        + ", sum: " + std::to_string(sum) + "}";
}

} // namespace orvane
