// The card's last invoice read back as a result with its receipt, so a lost receipt can be
// shown or printed again. Nothing is stored and nothing goes to TaxCore.
#include "fiscal_service/InvoiceService.h"

#include "base/Errors.h"
#include "card/SecureElementService.h"
#include "fiscal/InvoiceResultBuilder.h"
#include "fiscal/QrCode.h"
#include "secure_element/CardInvoiceReceipt.h"
#include "secure_element/VerificationUrl.h"

namespace orvane {

namespace {

// The card's certificate, held for the call; an empty one (every field absent) without it.
std::shared_ptr<const CertificateInfo> certificateOf(const EnvironmentContext& context)
{
    const auto& info = context.secureElementInfo;
    if (info && info->certificateInfo)
        return info->certificateInfo;
    return std::make_shared<const CertificateInfo>();
}

} // namespace

Task<InvoiceResult> InvoiceService::loadLastCardInvoice()
{
    auto self = shared_from_this();
    // Without a configured card there is nothing to read the invoice under.
    currentEnvironmentContext();
    auto secureElement = m_deps.secureElement ? m_deps.secureElement() : nullptr;
    if (!secureElement)
        throw SdcException(ResponseCode::seIsNotPresent);
    auto reading = secureElement->readLastInvoiceFromCard();
    const SignResult cardInvoice = co_await reading;
    co_return resultFromCardInvoice(cardInvoice);
}

InvoiceResult InvoiceService::resultFromCardInvoice(const SignResult& cardInvoice) const
{
    const auto context = currentEnvironmentContext();
    const auto held = certificateOf(*context);
    const CertificateInfo& certificate = *held;

    InvoiceResultBuilder builder;
    builder.requestedBy = context->uid;
    builder.signedBy = context->uid;
    builder.sdcDateTime = cardInvoice.sdcDateTime;
    builder.invoiceCounterExtension = cardInvoice.counterExtension();
    builder.invoiceCounter = cardInvoiceCounter(cardInvoice);
    builder.invoiceNumber = cardInvoiceNumber(context->uid, cardInvoice);
    builder.taxItems = cardInvoice.taxItems;
    // The helpers below take the same context: nothing here waits, so it cannot change.
    builder.verificationUrl = cardInvoiceVerificationUrl(cardInvoice);
    builder.verificationQRCode = cardInvoiceQrCode(*builder.verificationUrl);
    builder.messages = card_receipt_text::kReadFromCard;
    builder.encryptedInternalData = cardInvoice.encryptedInternalData;
    builder.signature = cardInvoice.signature;
    builder.totalCounter = cardInvoice.totalCounter;
    builder.transactionTypeCounter = cardInvoice.transactionTypeCounter;
    builder.totalAmount = cardInvoice.totalAmount;
    builder.taxGroupRevision = cardInvoice.taxGroupRevision;
    builder.tin = cardInvoice.tin;
    builder.businessName = certificate.organizationalUnit.value_or(std::string());
    builder.locationName = certificate.organization.value_or(std::string());
    builder.address = certificate.street.value_or(std::string());
    builder.district = certificate.state.value_or(card_receipt_text::kDefaultDistrict);
    // The MRC as stored for the card, not the result MRC of a fresh signing.
    builder.mrc = context->mrc;
    return builder.build(cardInvoiceJournal(cardInvoice, certificate));
}

std::string InvoiceService::cardInvoiceVerificationUrl(const SignResult& cardInvoice) const
{
    const auto context = currentEnvironmentContext();
    return buildCardInvoiceVerificationUrl(context->verificationUrl, context->uid, cardInvoice);
}

std::optional<std::string> InvoiceService::cardInvoiceQrCode(const std::string& url)
{
    return renderQrCodeGif(url, QrCodeUse::cardInvoice);
}

std::string InvoiceService::cardInvoiceJournal(const SignResult& cardInvoice, const CertificateInfo& certificate) const
{
    return renderCardInvoiceJournal(cardInvoice, certificate, currentEnvironmentContext()->uid);
}

} // namespace orvane
