/*
 * Converts the result of a signed invoice to and from JSON, and pairs it with its request as a
 * stored record. The canonical form is the one that can be read back; the API form is derived from
 * it with one amount rounded, and the legacy form uses other key names and fewer tax fields. The
 * result is read strictly, with its fields required except for the QR code, while the tax items
 * inside it tolerate missing values. The record reader combines the request and result readers and
 * reports enumeration errors in the request as format errors.
 */
#include "fiscal/InvoiceResult.h"

#include "base/JsonRead.h"
#include "fiscal/Rounding.h"

namespace orvane {

using namespace jsonread;

// Carries the taxable amount unrounded, and only when it is set; toApiJson relies on this and
// replaces the value for its own output. The orderId is not part of this form or of the legacy
// one.
Json TaxItem::toJson() const
{
    Json j = Json::object();
    j["label"] = label;
    j["rate"] = optionalJson(rate);
    j["amount"] = amount;
    j["categoryType"] = optionalJson(categoryType);
    j["categoryName"] = optionalJson(categoryName);
    if (taxableAmountPerLabel)
        j["taxableAmountPerLabel"] = *taxableAmountPerLabel;
    return j;
}

// The category type and the taxable amount have no key in this form, so a tax item cannot be
// rebuilt in full from it.
Json TaxItem::toLegacyJson() const
{
    Json j = Json::object();
    j["Label"] = label;
    j["Amount"] = amount;
    j["Rate"] = optionalJson(rate);
    j["CategoryName"] = optionalJson(categoryName);
    return j;
}

TaxItem TaxItem::fromJson(const Json& j)
{
    TaxItem t;
    // A missing label becomes an empty text and a missing amount becomes 0, since both members are
    // plain values. The rate, category and taxable amount stay absent, so a missing rate remains
    // distinct from a rate of 0.
    t.label = optText(j, "label").value_or(std::string());
    t.categoryName = optText(j, "categoryName");
    t.rate = optDouble(j, "rate");
    t.amount = optDouble(j, "amount").value_or(0.0);
    t.taxableAmountPerLabel = optDouble(j, "taxableAmountPerLabel");
    t.categoryType = optInt(j, "categoryType");
    t.orderId = optInt(j, "orderId");
    return t;
}

// Key names must match fromJson, which refuses a document that lacks one of them, apart from
// verificationQRCode.
Json InvoiceResult::toJson() const
{
    Json items = Json::array();
    for (const auto& t : taxItems)
        items.push_back(t.toJson());
    Json j = Json::object();
    j["requestedBy"] = requestedBy;
    j["signedBy"] = signedBy;
    j["sdcDateTime"] = sdcDateTime;
    j["invoiceCounter"] = invoiceCounter;
    j["invoiceCounterExtension"] = invoiceCounterExtension;
    j["invoiceNumber"] = invoiceNumber;
    j["taxItems"] = std::move(items);
    j["verificationUrl"] = verificationUrl;
    j["verificationQRCode"] = optionalJson(verificationQRCode);
    j["journal"] = journal;
    j["address"] = address;
    j["businessName"] = businessName;
    j["district"] = district;
    j["encryptedInternalData"] = encryptedInternalData;
    j["locationName"] = locationName;
    j["messages"] = messages;
    j["mrc"] = mrc;
    j["signature"] = signature;
    j["taxGroupRevision"] = taxGroupRevision;
    j["tin"] = tin;
    j["totalAmount"] = totalAmount;
    j["totalCounter"] = totalCounter;
    j["transactionTypeCounter"] = transactionTypeCounter;
    return j;
}

InvoiceResult InvoiceResult::fromJson(const Json& j)
{
    InvoiceResult r;
    r.requestedBy = reqText(j, "requestedBy");
    r.signedBy = reqText(j, "signedBy");
    r.sdcDateTime = reqText(j, "sdcDateTime");
    r.invoiceCounter = reqText(j, "invoiceCounter");
    r.invoiceCounterExtension = reqText(j, "invoiceCounterExtension");
    r.invoiceNumber = reqText(j, "invoiceNumber");
    r.verificationUrl = reqText(j, "verificationUrl");
    r.journal = reqText(j, "journal");
    r.messages = reqText(j, "messages");
    r.encryptedInternalData = reqText(j, "encryptedInternalData");
    r.signature = reqText(j, "signature");
    r.businessName = reqText(j, "businessName");
    r.tin = reqText(j, "tin");
    r.locationName = reqText(j, "locationName");
    r.address = reqText(j, "address");
    r.district = reqText(j, "district");
    r.mrc = reqText(j, "mrc");
    // The one optional text of the result: toJson writes null for it when there is no QR code, so
    // its absence must not fail the reading.
    r.verificationQRCode = optText(j, "verificationQRCode");
    // The key itself is required, but an empty array is accepted and gives a result without tax
    // items.
    const Json* items = find(j, "taxItems");
    if (!items)
        throw FormatError("Missing required key \"taxItems\"");
    if (!items->is_array())
        wrongType("taxItems", "a list", *items);
    for (const auto& item : *items)
        r.taxItems.push_back(TaxItem::fromJson(item));
    r.totalCounter = reqInt(j, "totalCounter");
    r.transactionTypeCounter = reqInt(j, "transactionTypeCounter");
    r.taxGroupRevision = reqInt(j, "taxGroupRevision");
    r.totalAmount = reqDouble(j, "totalAmount");
    return r;
}

Json InvoiceResult::toApiJson() const
{
    // Starts from the canonical form so that a field added to toJson appears here too; the tax
    // items are then rebuilt and replace the ones already written.
    Json j = toJson();
    Json items = Json::array();
    for (const auto& t : taxItems) {
        Json item = t.toJson();
        // Rounds the copy in the JSON and leaves the member as it is, so the record stored through
        // toJson keeps the full value. The tax amount itself is passed on unrounded.
        if (t.taxableAmountPerLabel)
            item["taxableAmountPerLabel"] = roundJournalAmount(*t.taxableAmountPerLabel);
        items.push_back(std::move(item));
    }
    j["taxItems"] = std::move(items);
    return j;
}

// Several keys are short and do not resemble the member names: IC is the invoice counter, IN the
// invoice number, ID the encrypted internal data and S the signature. Changing a member name must
// not change these keys.
Json InvoiceResult::toLegacyJson(const std::optional<std::string>& hash) const
{
    Json items = Json::array();
    for (const auto& t : taxItems)
        items.push_back(t.toLegacyJson());
    Json j = Json::object();
    j["RequestedBy"] = requestedBy;
    // The time is reformatted for this form, whereas toJson passes the stored text on unchanged.
    j["DT"] = formatDateTimeWithOffset(sdcDateTime);
    j["IC"] = invoiceCounter;
    j["InvoiceCounterExtension"] = invoiceCounterExtension;
    j["IN"] = invoiceNumber;
    j["TaxItems"] = std::move(items);
    j["VerificationUrl"] = verificationUrl;
    j["VerificationQRCode"] = optionalJson(verificationQRCode);
    j["Journal"] = journal;
    j["Messages"] = messages;
    j["SignedBy"] = signedBy;
    j["ID"] = encryptedInternalData;
    j["S"] = signature;
    j["TotalCounter"] = totalCounter;
    j["TransactionTypeCounter"] = transactionTypeCounter;
    j["TotalAmount"] = totalAmount;
    j["TaxGroupRevision"] = taxGroupRevision;
    j["BusinessName"] = businessName;
    j["TIN"] = tin;
    j["LocationName"] = locationName;
    j["Address"] = address;
    j["District"] = district;
    // Without a hash the key is left out altogether, not written as null.
    if (hash)
        j["Hash"] = *hash;
    j["MRC"] = mrc;
    return j;
}

Json SignedInvoiceRecord::toJson() const
{
    Json j = Json::object();
    j["request"] = request.toJson();
    j["result"] = result.toJson();
    return j;
}

SignedInvoiceRecord SignedInvoiceRecord::fromJson(const Json& j)
{
    // Both parts are looked up before either is read, so an incomplete record fails for its
    // missing key and not for some detail inside the other part.
    const Json* request = find(j, "request");
    const Json* result = find(j, "result");
    if (!request)
        throw FormatError("Missing required key \"request\"");
    if (!result)
        throw FormatError("Missing required key \"result\"");
    // The stored request is the product's own canonical form of something already
    // signed: it is read as written, not checked again as a new POS request would be.
    InvoiceRequest storedRequest;
    // Gives callers one error type for a damaged record. A stored invoiceType of 9 fails in
    // readEnum with an ArgumentError, which leaves here as the FormatError "Stored request cannot
    // be read: Invalid invoice type value: 9".
    try {
        storedRequest = InvoiceRequest::fromJson(*request);
    } catch (const ArgumentError& e) {
        throw FormatError(std::string("Stored request cannot be read: ") + e.what());
    }
    // The request comes back with protocol v3 and no receipt language, whatever it had when it was
    // signed, because its JSON holds neither.
    return {std::move(storedRequest), InvoiceResult::fromJson(*result)};
}

} // namespace orvane
