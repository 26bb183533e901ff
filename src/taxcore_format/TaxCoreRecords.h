#pragma once

#include "base/DateTime.h"
#include "base/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace taxcore_command {
inline constexpr const char* kCommandIdKey = "commandId";
inline constexpr const char* kTypeKey = "type";
inline constexpr const char* kPayloadKey = "payload";
inline constexpr const char* kUidKey = "uid";
inline constexpr const char* kSuccessKey = "success";
inline constexpr const char* kDateAndTimeKey = "dateAndTime";
inline constexpr const char* kCommandsKey = "commands";
inline constexpr const char* kStatusKey = "status";
inline constexpr const char* kInvalidResult = "Invalid command result";
inline constexpr const char* kInvalidResultTime = "Invalid command result time";
inline constexpr const char* kInvalidCommand = "Invalid command";
inline constexpr const char* kNotOneOfSupported = "` is not one of the supported values: ";
inline constexpr const char* kValueMustBeProvided = "A value must be provided. Supported values: ";
inline constexpr const char* kInvalidAuditResponse = "Invalid audit package response";
inline constexpr const char* kInvalidAuditRequest = "Invalid proof of audit request";
} // namespace taxcore_command

// What a TaxCore command asks for; the value is the number JSON carries in "type".
enum class CommandType : int {
    setTaxRates = 0,
    setTimeServerUrl = 1,
    setVerificationUrl = 2,
    forwardProofOfAudit = 5,
    setTaxCoreEnv = 7,
    forwardSecureElementDirective = 8,
};

// "setTaxRates", ...; the text form of the type is "CommandType." + name.
const char* commandTypeName(CommandType type);
// Nullopt for a number that is no command type.
std::optional<CommandType> commandTypeFromWire(std::int64_t wire);

// A command from TaxCore.
struct TaxCoreCommand {
    std::string commandId;
    CommandType type = CommandType::setTaxRates;
    std::string payload;
    std::optional<std::string> uid; // the card the command is meant for, when TaxCore says

    bool isSecureElementDirective() const { return type == CommandType::forwardSecureElementDirective; }
    // Base64 (standard alphabet, padded) of the payload's UTF-8 bytes.
    std::string payloadAsBase64() const;

    // {"commandId", "type", "payload", "uid" (text or null)}, in that order.
    Json toJson() const;
    // A missing or null "commandId" gets a new random UUID text; "type" must be one of the
    // wire numbers and "payload" a text; FormatError otherwise (with the supported-values
    // text for a wrong type).
    static TaxCoreCommand fromJson(const Json& json);
    bool operator==(const TaxCoreCommand&) const = default;
};

// A JSON array of commands; FormatError when it is not an array or one command fails.
std::vector<TaxCoreCommand> readCommandList(const Json& json);
Json commandListToJson(const std::vector<TaxCoreCommand>& commands);

// The outcome of one command, as reported back to TaxCore.
struct CommandResult {
    std::string commandId;
    bool success = false;
    DateTime dateAndTime;

    // {"commandId", "success", "dateAndTime" (date-time text)}.
    Json toJson() const;
    // FormatError when a key is missing, of the wrong type, or the time does not parse.
    static CommandResult fromJson(const Json& json);
    bool operator==(const CommandResult&) const = default;
};

// TaxCore's answer to one audit package: its verdict and the commands it sends along.
struct AuditPackageResponse {
    static constexpr int kVerified = 4;
    static constexpr int kCannotBeStored = 1;

    std::vector<TaxCoreCommand> commands;
    int status = 0;

    bool isSuccess() const { return status == kVerified; }
    // {"commands": array, "status": number}; FormatError when "commands" is not an array
    // or "status" is not a number.
    static AuditPackageResponse fromJson(const Json& json);
    Json toJson() const;
    // TaxCore's text for the status; "Unknown error with status code: N" for the others.
    static std::string statusMessage(int status);
    std::string statusMessage() const { return statusMessage(status); }
    // "AuditPackageResponse: status=N, message=..."
    std::string summary() const;
    // "AuditPackageResponse{status: N, isSuccess: true|false, message: ...}"
    std::string toString() const;
    bool operator==(const AuditPackageResponse&) const = default;
};

// The card's audit request (ARP) as sent to TaxCore and kept in the card's ".arp" file.
struct ProofOfAuditRequest {
    std::string auditRequestPayload; // Base64 of the card's Start Audit answer
    std::int64_t limit = 0;          // 1/10000 units
    std::int64_t sum = 0;

    // {"auditRequestPayload", "limit", "sum"}, in that order.
    Json toJson() const;
    static ProofOfAuditRequest fromJson(const Json& json);
    // The payload is never written out: "ProofOfAuditRequest{auditRequestPayload:
    // [encrypted], limit: L, sum: S}".
    std::string toString() const;
    bool operator==(const ProofOfAuditRequest&) const = default;
};

} // namespace orvane
