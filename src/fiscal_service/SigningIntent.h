#pragma once

#include "base/Json.h"
#include "fiscal/InvoiceRequest.h"
#include "secure_element/SignInvoice.h"
#include "secure_element/SignResult.h"
#include "services/env/EnvironmentContext.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace orvane {

namespace intent_text {
inline constexpr const char* kFileName = "signing-intent.json";
inline constexpr const char* kUnreadable = "Signing intent unreadable: ";
} // namespace intent_text

// What is about to be signed, written whole before the sign command reaches the card: the
// request as it will be signed, the card's payload and the parts of the card's context the
// result is built from. With the card's last invoice it rebuilds exactly what the normal
// road would have stored, so a crash or a lost card answer loses no signed invoice.
struct SigningIntent {
    std::string requestId;
    InvoiceRequest request;
    SignInvoiceRequest signRequest;
    std::string uid;
    std::string mrc;
    std::string verificationUrl;
    RsaPublicKey taxCorePublicKey;
    // The certificate fields the result names the seller by.
    std::optional<std::string> street;
    std::optional<std::string> organization;
    std::optional<std::string> organizationalUnit;
    std::optional<std::string> state;

    static SigningIntent of(const InvoiceRequest& request, const std::string& requestId,
                            const SignInvoiceRequest& signRequest, const EnvironmentContext& context);

    Json toJson() const;
    // FormatError when a part is missing or of the wrong type.
    static SigningIntent fromJson(const Json& j);

    // Whether the card's last invoice is this one: the payload's moment (to the
    // millisecond), amount, types, taxpayer and buyer as the card echoes them.
    bool isSignedAs(const SignResult& lastInvoice) const;
    // The card's last-invoice answer with this payload's tax items and revision, as the
    // sign answer would have been decoded.
    SignResult signResultFrom(SignResult lastInvoice) const;
    // The context the result is built under, in the given UID folder.
    std::shared_ptr<const EnvironmentContext> context(const QString& uidDirectory) const;
};

// The intent file of a card's UID folder.
QString signingIntentPath(const QString& uidDirectory);
// Written whole (synced) before returning; failures propagate.
void writeSigningIntent(const QString& uidDirectory, const SigningIntent& intent);
// None when there is no intent file; FormatError when it cannot be read as one.
std::optional<SigningIntent> readSigningIntent(const QString& uidDirectory);
// Whether the folder holds the intent of another signing (or one that cannot be read).
bool holdsOtherSigningIntent(const QString& uidDirectory, const SigningIntent& intent);
// Removes the intent file when it is the intent of that request signed at that moment (to
// the millisecond), so a later signing's intent is never taken for it. Missing or
// unreadable is left; a failed removal propagates.
void removeSigningIntentFor(const QString& uidDirectory, const std::string& requestId, const DateTime& signedAt);

} // namespace orvane
