#pragma once

#include "base/DateTime.h"
#include "base/Json.h"

#include <string>

namespace orvane {

namespace taxcore_command {
inline constexpr const char* kCommandIdKey = "commandId";
inline constexpr const char* kSuccessKey = "success";
inline constexpr const char* kDateAndTimeKey = "dateAndTime";
// The command type of a secure-element directive, forwarded to the card as it came.
inline constexpr int kSecureElementDirective = 8;
inline constexpr const char* kInvalidResult = "Invalid command result";
inline constexpr const char* kInvalidResultTime = "Invalid command result time";
} // namespace taxcore_command

// A command from TaxCore, the fields the card services touch.
struct TaxCoreCommand {
    std::string commandId;
    int commandType = 0;
    std::string payload;

    // Base64 (standard alphabet, padded) of the payload's UTF-8 bytes.
    std::string payloadAsBase64() const;
    bool operator==(const TaxCoreCommand&) const = default;
};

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

} // namespace orvane
