/*
 * Turns the filled slots of a builder into a finished InvoiceResult around the journal text the
 * caller passes in. The slots are read in assignment order and the first unset one throws, so no
 * half-filled result is returned.
 */
#include "fiscal/InvoiceResultBuilder.h"

#include <stdexcept>

namespace orvane {

namespace {

// The reference points into the builder's own slot; build copies from it at once.
template <typename T>
const T& need(const std::optional<T>& slot, const char* name)
{
    // Only an unset slot fails: an empty string, a zero or an empty taxItems vector passes.
    if (!slot)
        throw std::logic_error(std::string(result_builder_text::kMissingSlot) + name);
    return *slot;
}

} // namespace

InvoiceResult InvoiceResultBuilder::build(const std::string& journal) const
{
    InvoiceResult r;
    r.requestedBy = need(requestedBy, "requestedBy");
    r.signedBy = need(signedBy, "signedBy");
    r.sdcDateTime = need(sdcDateTime, "sdcDateTime").toUtc().toIsoString();
    r.invoiceCounter = need(invoiceCounter, "invoiceCounter");
    r.invoiceCounterExtension = need(invoiceCounterExtension, "invoiceCounterExtension");
    r.invoiceNumber = need(invoiceNumber, "invoiceNumber");
    r.taxItems = need(taxItems, "taxItems");
    r.verificationUrl = need(verificationUrl, "verificationUrl");
    // Copied without need, so an unset QR code stays unset in the result.
    r.verificationQRCode = verificationQRCode;
    r.journal = journal;
    r.address = need(address, "address");
    r.businessName = need(businessName, "businessName");
    r.district = need(district, "district");
    r.encryptedInternalData = need(encryptedInternalData, "encryptedInternalData");
    r.locationName = need(locationName, "locationName");
    r.messages = need(messages, "messages");
    r.mrc = need(mrc, "mrc");
    r.signature = need(signature, "signature");
    r.taxGroupRevision = need(taxGroupRevision, "taxGroupRevision");
    r.tin = need(tin, "tin");
    r.totalAmount = need(totalAmount, "totalAmount");
    r.totalCounter = need(totalCounter, "totalCounter");
    r.transactionTypeCounter = need(transactionTypeCounter, "transactionTypeCounter");
    return r;
}

} // namespace orvane
