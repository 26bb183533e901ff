/*
 * Reads and writes the access token as JSON and judges its expiry against a clock passed in by the
 * caller. The expiry stays text until it is checked, so a malformed date gets through reading and
 * only shows up in isExpired, which then reports the token as expired.
 */
#include "taxcore_format/AuthToken.h"

#include "base/Errors.h"

#include <QDebug>
#include <QString>

namespace orvane {
namespace {

inline constexpr const char* kTokenKey = "token";
inline constexpr const char* kExpiresAtKey = "expiresAt";

std::string textField(const Json& value, const char* key)
{
    const auto it = value.find(key);
    // A missing key and a non-text value end in the same error, which names the key but not the
    // value.
    if (it == value.end() || !it->is_string())
        throw FormatError(std::string("AuthToken needs the text \"") + key + "\"");
    return it->get<std::string>();
}

} // namespace

Json AuthToken::toJson() const
{
    return Json{{kTokenKey, token}, {kExpiresAtKey, expiresAt}};
}

AuthToken AuthToken::fromJson(const Json& value)
{
    if (!value.is_object())
        throw FormatError("AuthToken must be a JSON object");
    return AuthToken{textField(value, kTokenKey), textField(value, kExpiresAtKey)};
}

bool AuthToken::isExpired(const Clock& clock) const
{
    const auto expiry = DateTime::parse(expiresAt);
    if (!expiry) {
        qCritical().noquote() << QStringLiteral("Failed to parse token expiration date: ")
                + QString::fromStdString(expiresAt);
        return true;
    }
    const DateTime now = clock.nowUtc();
    // With an expiry of 12:00:00, a clock at exactly 11:55:00 still passes; one microsecond later
    // counts as expired.
    const bool expired = now.epochMicros() > expiry->epochMicros() - kExpiryMarginSeconds * 1'000'000;
    if (expired)
        qInfo().noquote() << QString::fromStdString("Token expired at " + expiresAt
                                                    + ", current time: " + now.toLocal().toIsoString());
    return expired;
}

std::string AuthToken::toString() const
{
    return "AuthToken(expiresAt: " + expiresAt + ")";
}

} // namespace orvane
