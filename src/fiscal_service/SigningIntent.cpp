/*
 * Turns a signing intent into JSON and back, and keeps it as one file in the card's folder from
 * before signing until the invoice is stored. The intent is filled by value from the request, the
 * payload and the context, so reading it back needs no live context. To recover, the stored
 * payload is compared with the card's last invoice, then supplies the tax items and the context
 * that the card's answer lacks. The functions on the file share one path, and they tell signings
 * apart by request id and moment, cut to the millisecond.
 */
#include "fiscal_service/SigningIntent.h"

#include "async/Files.h"
#include "base/Base64.h"
#include "base/Errors.h"
#include "base/JsonRead.h"
#include "services/env/CardFolder.h"

#include <QFile>

#include <stdexcept>

namespace orvane {

namespace {

Json bytesJson(const Bytes& bytes)
{
    return base64Encode(std::span<const std::uint8_t>(bytes));
}

// The error names the key, so a damaged modulus can be told from a damaged exponent.
Bytes bytesFrom(const Json& j, const char* key)
{
    const auto decoded = base64Decode(jsonread::reqText(j, key));
    if (!decoded)
        throw FormatError(std::string("\"") + key + "\" is not Base64");
    return *decoded;
}

// Rounds down on both sides of zero, because plain integer division would round negative values
// up. 1999 micros give 1, -1 gives -1, -1000 gives -1 and -1001 gives -2, so each millisecond
// covers exactly 1000 micros.
std::int64_t milliseconds(const DateTime& moment)
{
    const std::int64_t micros = moment.epochMicros();
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

Json taxItemJson(const TaxItem& item)
{
    Json j = item.toJson();
    // The payload orders categories by it; the result never writes it.
    j["orderId"] = jsonread::optionalJson(item.orderId);
    return j;
}

TaxItem taxItemFrom(const Json& j)
{
    TaxItem item = TaxItem::fromJson(j);
    item.orderId = jsonread::optInt(j, "orderId");
    return item;
}

// The moment is kept in full microseconds and the two types as their enum numbers. Renumbering
// those enums would change the meaning of an intent already on disk, and each key must match the
// one signRequestFrom reads.
Json signRequestJson(const SignInvoiceRequest& r)
{
    Json items = Json::array();
    for (const TaxItem& item : r.taxCategories)
        items.push_back(taxItemJson(item));
    return Json{{"dateTimeMicros", r.dateTime.epochMicros()},
                {"taxPayerId", r.taxPayerId},
                {"buyerId", jsonread::optionalJson(r.buyerId)},
                {"invoiceType", static_cast<int>(r.invoiceType)},
                {"transactionType", static_cast<int>(r.transactionType)},
                {"totalAmount", r.totalAmount},
                {"taxCategories", items},
                {"taxGroupRevision", r.taxGroupRevision}};
}

SignInvoiceRequest signRequestFrom(const Json& j)
{
    SignInvoiceRequest r;
    r.dateTime = DateTime::utcFromMicros(jsonread::reqInt(j, "dateTimeMicros"));
    r.taxPayerId = jsonread::reqText(j, "taxPayerId");
    r.buyerId = jsonread::optText(j, "buyerId");
    r.invoiceType = static_cast<InvoiceType>(jsonread::reqInt(j, "invoiceType"));
    r.transactionType = static_cast<TransactionType>(jsonread::reqInt(j, "transactionType"));
    r.totalAmount = jsonread::reqDouble(j, "totalAmount");
    // A missing list is refused rather than read as no taxes, since these items later go into the
    // rebuilt result; an empty array is accepted.
    const Json* items = jsonread::find(j, "taxCategories");
    if (!items || !items->is_array())
        throw FormatError("\"taxCategories\" must be an array");
    for (const Json& item : *items)
        r.taxCategories.push_back(taxItemFrom(item));
    r.taxGroupRevision = jsonread::reqInt(j, "taxGroupRevision");
    return r;
}

// The member pointer chooses which certificate field is read, so the checks for an absent secure
// element or certificate stand in one place. Either absence gives none, the same as a field that
// is not set.
std::optional<std::string> certificateField(const EnvironmentContext& context,
                                            std::optional<std::string> CertificateInfo::*field)
{
    const auto& info = context.secureElementInfo;
    if (!info || !info->certificateInfo)
        return std::nullopt;
    return info->certificateInfo.get()->*field;
}

} // namespace

// Copies each part, so a later change to the live context does not reach the intent.
SigningIntent SigningIntent::of(const InvoiceRequest& request, const std::string& requestId,
                                const SignInvoiceRequest& signRequest, const EnvironmentContext& context)
{
    SigningIntent intent;
    intent.requestId = requestId;
    intent.request = request;
    intent.signRequest = signRequest;
    intent.uid = context.uid;
    intent.mrc = context.mrc;
    intent.verificationUrl = context.verificationUrl;
    intent.taxCorePublicKey = context.taxCorePublicKey;
    intent.street = certificateField(context, &CertificateInfo::street);
    intent.organization = certificateField(context, &CertificateInfo::organization);
    intent.organizationalUnit = certificateField(context, &CertificateInfo::organizationalUnit);
    intent.state = certificateField(context, &CertificateInfo::state);
    return intent;
}

Json SigningIntent::toJson() const
{
    using jsonread::optionalJson;
    // The journal language and protocol stand beside the request rather than inside it, and
    // fromJson puts them back into the request from there.
    return Json{{"requestId", requestId},
                {"request", request.toJson()},
                {"journalLanguage", optionalJson(request.journalLanguage)},
                {"protocol", static_cast<int>(request.protocol)},
                {"signRequest", signRequestJson(signRequest)},
                {"uid", uid},
                {"mrc", mrc},
                {"verificationUrl", verificationUrl},
                {"taxCoreKeyModulus", bytesJson(taxCorePublicKey.modulus)},
                {"taxCoreKeyExponent", bytesJson(taxCorePublicKey.exponent)},
                {"street", optionalJson(street)},
                {"organization", optionalJson(organization)},
                {"organizationalUnit", optionalJson(organizationalUnit)},
                {"state", optionalJson(state)}};
}

SigningIntent SigningIntent::fromJson(const Json& j)
{
    SigningIntent intent;
    intent.requestId = jsonread::reqText(j, "requestId");
    const Json* request = jsonread::find(j, "request");
    if (!request)
        throw FormatError("\"request\" is missing");
    intent.request = InvoiceRequest::fromJson(*request);
    // This and the protocol must be set after the request is parsed, because that assignment
    // replaces the whole request.
    intent.request.journalLanguage = jsonread::optText(j, "journalLanguage");
    intent.request.protocol = static_cast<PosProtocol>(jsonread::reqInt(j, "protocol"));
    const Json* signRequest = jsonread::find(j, "signRequest");
    if (!signRequest)
        throw FormatError("\"signRequest\" is missing");
    intent.signRequest = signRequestFrom(*signRequest);
    intent.uid = jsonread::reqText(j, "uid");
    intent.mrc = jsonread::reqText(j, "mrc");
    intent.verificationUrl = jsonread::reqText(j, "verificationUrl");
    intent.taxCorePublicKey = {bytesFrom(j, "taxCoreKeyModulus"), bytesFrom(j, "taxCoreKeyExponent")};
    intent.street = jsonread::optText(j, "street");
    intent.organization = jsonread::optText(j, "organization");
    intent.organizationalUnit = jsonread::optText(j, "organizationalUnit");
    intent.state = jsonread::optText(j, "state");
    return intent;
}

// All six values must agree for the card's last invoice to count as this one. One that differs
// means the card's last signature belongs to another invoice.
bool SigningIntent::isSignedAs(const SignResult& last) const
{
    const SignInvoiceRequest& r = signRequest;
    // Moments of 5000400 and 5000900 micros both become 5000 and match, while 5001000 does not.
    // Amounts are compared through amountUnits instead of as raw doubles, and a payload without a
    // buyer matches an empty buyer text.
    return milliseconds(last.sdcDateTime) == milliseconds(r.dateTime)
        && amountUnits(last.totalAmount) == amountUnits(r.totalAmount) && last.invoiceType == r.invoiceType
        && last.transactionType == r.transactionType && last.tin == r.taxPayerId
        && last.buyerId == r.buyerId.value_or(std::string());
}

// Does not check that the invoice is the right one, so isSignedAs has to hold first. The argument
// is a copy, and everything but the two replaced fields stays as the card gave it.
SignResult SigningIntent::signResultFrom(SignResult lastInvoice) const
{
    lastInvoice.taxItems = signRequest.taxCategories;
    lastInvoice.taxGroupRevision = signRequest.taxGroupRevision;
    return lastInvoice;
}

// Fills only what the intent kept; other fields, such as the tax rates, stay at their defaults, so
// the result suits rebuilding an invoice and not signing a new one. The folder comes from the
// caller because the intent does not store it.
std::shared_ptr<const EnvironmentContext> SigningIntent::context(const QString& uidDirectory) const
{
    auto certificate = std::make_shared<CertificateInfo>();
    certificate->street = street;
    certificate->organization = organization;
    certificate->organizationalUnit = organizationalUnit;
    certificate->state = state;
    auto info = std::make_shared<SecureElementInfo>();
    info->certificateInfo = std::move(certificate);
    auto context = std::make_shared<EnvironmentContext>();
    context->uid = uid;
    context->uidDirectory = uidDirectory;
    context->taxCorePublicKey = taxCorePublicKey;
    context->mrc = mrc;
    context->verificationUrl = verificationUrl;
    context->secureElementInfo = std::move(info);
    return context;
}

QString signingIntentPath(const QString& uidDirectory)
{
    return CardFolder(uidDirectory).file(QLatin1String(intent_text::kFileName));
}

// The file name is fixed, so a folder has room for one intent; holdsOtherSigningIntent tells
// beforehand whether another signing's is there.
void writeSigningIntent(const QString& uidDirectory, const SigningIntent& intent)
{
    writeFileWhole(signingIntentPath(uidDirectory), QByteArray::fromStdString(json::write(intent.toJson())));
}

std::optional<SigningIntent> readSigningIntent(const QString& uidDirectory)
{
    const QString path = signingIntentPath(uidDirectory);
    // Absence is the normal state with no signing pending, so it is kept apart from a file that
    // exists but does not parse.
    if (!QFile::exists(path))
        return std::nullopt;
    const auto parsed = json::tryParse(readFileWhole(path).toStdString());
    if (!parsed)
        throw FormatError(std::string(intent_text::kUnreadable) + path.toStdString());
    return SigningIntent::fromJson(*parsed);
}

bool holdsOtherSigningIntent(const QString& uidDirectory, const SigningIntent& intent)
{
    std::optional<SigningIntent> held;
    try {
        held = readSigningIntent(uidDirectory);
    } catch (const std::exception&) {
        // What cannot be read might be the only trace of another signature, so any failure to read
        // counts as another's intent.
        return true;
    }
    // The id alone is not enough, since a request id can be repeated; the same id at another
    // millisecond is another signing. No file gives false.
    return held
        && (held->requestId != intent.requestId
            || milliseconds(held->signRequest.dateTime) != milliseconds(intent.signRequest.dateTime));
}

void removeSigningIntentFor(const QString& uidDirectory, const std::string& requestId, const DateTime& signedAt)
{
    std::optional<SigningIntent> held;
    try {
        held = readSigningIntent(uidDirectory);
    } catch (const FormatError&) {
        // With no id or moment to compare, the file stays. Only a format error ends here; other
        // read failures reach the caller.
        return;
    }
    if (!held || held->requestId != requestId || milliseconds(held->signRequest.dateTime) != milliseconds(signedAt))
        return;
    QFile file(signingIntentPath(uidDirectory));
    // QFile reports failure by its return value, so it is turned into an exception; otherwise the
    // caller would take the intent as gone.
    if (!file.remove())
        throw std::runtime_error("Cannot delete " + file.fileName().toStdString() + ": "
                                 + file.errorString().toStdString());
}

} // namespace orvane
