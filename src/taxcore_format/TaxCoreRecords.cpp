#include "taxcore_format/TaxCoreRecords.h"

#include "base/Errors.h"

#include <QByteArray>

namespace orvane {

std::string TaxCoreCommand::payloadAsBase64() const
{
    const QByteArray bytes(payload.data(), static_cast<qsizetype>(payload.size()));
    return bytes.toBase64().toStdString();
}

Json CommandResult::toJson() const
{
    Json json = Json::object();
    json[taxcore_command::kCommandIdKey] = commandId;
    json[taxcore_command::kSuccessKey] = success;
    json[taxcore_command::kDateAndTimeKey] = dateAndTime.toIsoString();
    return json;
}

CommandResult CommandResult::fromJson(const Json& json)
{
    using namespace taxcore_command;
    if (!json.is_object() || !json.contains(kCommandIdKey) || !json[kCommandIdKey].is_string()
        || !json.contains(kSuccessKey) || !json[kSuccessKey].is_boolean() || !json.contains(kDateAndTimeKey)
        || !json[kDateAndTimeKey].is_string())
        throw FormatError(kInvalidResult);
    const auto time = DateTime::parse(json[kDateAndTimeKey].get<std::string>());
    if (!time)
        throw FormatError(kInvalidResultTime);
    return CommandResult{json[kCommandIdKey].get<std::string>(), json[kSuccessKey].get<bool>(), *time};
}

} // namespace orvane
