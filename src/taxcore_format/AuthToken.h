#pragma once

#include "base/DateTime.h"
#include "base/Json.h"

#include <string>

namespace orvane {

// The TaxCore access token. Its text form leaves the token out.
struct AuthToken {
    std::string token;
    // The expiry instant as TaxCore gives it, ISO 8601 (no zone: local time).
    std::string expiresAt;

    // Counted as expired from this long before expiresAt.
    static constexpr std::int64_t kExpiryMarginSeconds = 300;

    // {"token": ..., "expiresAt": ...}
    Json toJson() const;
    // Both keys as texts; anything else throws FormatError (whose message never quotes
    // the token).
    static AuthToken fromJson(const Json& value);

    // True from kExpiryMarginSeconds before the expiry on; an expiry that does not parse
    // counts as expired.
    bool isExpired(const Clock& clock) const;

    // "AuthToken(expiresAt: ...)"
    std::string toString() const;

    bool operator==(const AuthToken&) const = default;
};

} // namespace orvane
