#include "fiscal_service/InvoiceResultFilling.h"

#include "fiscal/Journal.h"
#include "fiscal/QrCode.h"
#include "secure_element/VerificationUrl.h"
#include "services/storage/MrcService.h"

#include <exception>
#include <optional>

namespace orvane {

namespace {

std::string certificateField(const std::shared_ptr<const CertificateInfo>& info,
                             std::optional<std::string> CertificateInfo::*field, const char* absent)
{
    if (info && info.get()->*field)
        return *(info.get()->*field);
    return absent;
}

// After a failure past the signature, the slots still empty get neutral values so the
// signed invoice can be stored whole with everything the card answered.
void completeAfterFailure(InvoiceResultBuilder& builder)
{
    if (!builder.verificationUrl)
        builder.verificationUrl = std::string();
}

} // namespace

std::string invoiceResultMrc(const std::string& storedMrc)
{
    // The device part: everything after the prefix's two parts, or the whole text.
    std::string device = storedMrc;
    if (mrc::hasThreeMrcParts(storedMrc))
        device = storedMrc.substr(storedMrc.find('-', storedMrc.find('-') + 1) + 1);
    return std::string(mrc::kInvoiceResultMrcPrefix) + "-" + device;
}

void fillInvoiceResult(InvoiceResultBuilder& builder, const InvoiceRequest& request, const SignResult& signResult,
                       const EnvironmentContext& context)
{
    // What the card answered and the context hold first: these cannot fail, so even a
    // failure in the URL or receipt below leaves a storable result.
    builder.language = request.journalLanguage.value_or(result_builder_text::kDefaultLanguage);
    builder.taxItems = signResult.taxItems;
    builder.taxGroupRevision = signResult.taxGroupRevision;
    builder.requestedBy = context.uid;
    builder.signedBy = context.uid;
    builder.mrc = invoiceResultMrc(context.mrc);
    const auto certificate = context.secureElementInfo ? context.secureElementInfo->certificateInfo : nullptr;
    builder.address = certificateField(certificate, &CertificateInfo::street, "");
    builder.businessName = certificateField(certificate, &CertificateInfo::organizationalUnit, "");
    builder.locationName = certificateField(certificate, &CertificateInfo::organization, "");
    builder.district = certificateField(certificate, &CertificateInfo::state, invoice_text::kDefaultDistrict);
    builder.sdcDateTime = signResult.sdcDateTime;
    builder.totalCounter = signResult.totalCounter;
    builder.transactionTypeCounter = signResult.transactionTypeCounter;
    builder.invoiceNumber = context.uid + "-" + context.uid + "-" + std::to_string(signResult.totalCounter);
    builder.tin = signResult.tin;
    builder.totalAmount = signResult.totalAmount;
    builder.encryptedInternalData = signResult.encryptedInternalData;
    builder.signature = signResult.signature;
    builder.messages = result_builder_text::kSuccess;
    const std::string extension = counterExtension(signResult.invoiceType, signResult.transactionType,
                                                   builder.language);
    builder.invoiceCounterExtension = extension;
    builder.invoiceCounter = std::to_string(signResult.transactionTypeCounter) + "/"
        + std::to_string(signResult.totalCounter) + extension;

    builder.verificationUrl = buildVerificationUrl(context.verificationUrl, context.uid,
                                                   request.protocol == PosProtocol::v4, signResult);
    const bool omitQr = request.options && request.options->omitsQRCode();
    if (!omitQr)
        builder.verificationQRCode = renderQrCodeGif(*builder.verificationUrl);
    builder.fullJournal = builder.renderJournal(request);
    const bool omitText = request.options && request.options->omitsTextualRepresentation();
    builder.posJournal = omitText ? std::string() : builder.fullJournal;
}

Stored storedOfSignature(const InvoiceRequest& request, const SignResult& signResult, const EnvironmentContext& context)
{
    // The card's counters have moved: from here on the invoice is stored whatever fails,
    // and only then does a failure reach the POS.
    InvoiceResultBuilder builder;
    std::exception_ptr buildFailure;
    try {
        fillInvoiceResult(builder, request, signResult, context);
    } catch (...) {
        buildFailure = std::current_exception();
        completeAfterFailure(builder);
    }
    return Stored{
        {request, builder.buildForPos()}, {request, builder.buildForAudit()}, signResult, buildFailure, {}, {}, {}};
}

} // namespace orvane
