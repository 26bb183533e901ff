/*
 * Converts invoice requests and their items, payments and options between structs and canonical
 * JSON, and sums the invoice total. Writing and reading descend the same way, from the request
 * into its lists and options. Basic fields are written as null when absent, while the fields
 * marked v4 in the header are left out, so a request without them has no trace of those keys. The
 * receipt language and the protocol are not written, so a request read back has the defaults for
 * both. Reading checks JSON types and enumeration values but not which fields are mandatory.
 */
#include "fiscal/InvoiceRequest.h"

#include "base/JsonRead.h"
#include "fiscal/Rounding.h"

namespace orvane {

using namespace jsonread;

namespace {

Json dateJson(const std::optional<DateTime>& v)
{
    return v ? Json(v->toIsoString()) : Json(nullptr);
}

} // namespace

// The first six keys are present in the output even when their value is null; the last three
// appear only when set.
Json InvoiceItem::toJson() const
{
    Json j = Json::object();
    j["gtin"] = optionalJson(gtin);
    j["labels"] = optionalJson(labels);
    j["name"] = optionalJson(name);
    j["quantity"] = optionalJson(quantity);
    j["totalAmount"] = optionalJson(totalAmount);
    j["unitPrice"] = optionalJson(unitPrice);
    if (unitPriceTaxExcluded)
        j["unitPriceTaxExcluded"] = *unitPriceTaxExcluded;
    if (taxableAmount)
        j["taxableAmount"] = *taxableAmount;
    if (itemAdditionalFields)
        j["itemAdditionalFields"] = textMapJson(*itemAdditionalFields);
    return j;
}

InvoiceItem InvoiceItem::fromJson(const Json& j)
{
    InvoiceItem item;
    item.gtin = optText(j, "gtin");
    item.name = optText(j, "name");
    if (const Json* labels = find(j, "labels")) {
        if (!labels->is_array())
            wrongType("labels", "a list", *labels);
        // The list is built aside and moved in at the end. An empty array therefore gives a
        // present but empty list, which differs from labels that are absent.
        std::vector<std::string> list;
        for (const auto& label : *labels) {
            if (!label.is_string())
                wrongType("labels", "a list of strings", label);
            list.push_back(label.get<std::string>());
        }
        item.labels = std::move(list);
    }
    item.quantity = optDouble(j, "quantity");
    item.totalAmount = optDouble(j, "totalAmount");
    item.unitPrice = optDouble(j, "unitPrice");
    item.unitPriceTaxExcluded = optDouble(j, "unitPriceTaxExcluded");
    item.taxableAmount = optDouble(j, "taxableAmount");
    item.itemAdditionalFields = optTextMap(j, "itemAdditionalFields");
    return item;
}

Json InvoicePayment::toJson() const
{
    Json j = Json::object();
    j["amount"] = optionalJson(amount);
    // Written by name, not by code; parsePaymentType ignores case and so accepts "WireTransfer"
    // again.
    j["paymentType"] = paymentType ? Json(std::string(writtenName(*paymentType))) : Json(nullptr);
    if (paymentAdditionalFields)
        j["paymentAdditionalFields"] = textMapJson(*paymentAdditionalFields);
    return j;
}

InvoicePayment InvoicePayment::fromJson(const Json& j)
{
    InvoicePayment p;
    p.amount = optDouble(j, "amount");
    if (const Json* type = find(j, "paymentType"))
        p.paymentType = parsePaymentType(*type);
    p.paymentAdditionalFields = optTextMap(j, "paymentAdditionalFields");
    return p;
}

Json InvoiceOptions::toJson() const
{
    Json j = Json::object();
    if (omitQRCodeGen)
        j["omitQRCodeGen"] = *omitQRCodeGen;
    if (omitTextualRepresentation)
        j["omitTextualRepresentation"] = *omitTextualRepresentation;
    return j;
}

// Lenient, unlike the other readers here: a value of an unsuitable type counts as not given and
// raises no error, and if j is not an object both options stay absent.
InvoiceOptions InvoiceOptions::fromJson(const Json& j)
{
    auto read = [&](const char* key) -> std::optional<std::string> {
        if (!j.is_object() || !j.contains(key))
            return std::nullopt;
        const Json& v = j.at(key);
        if (v.is_string() && !v.get<std::string>().empty())
            return v.get<std::string>();
        // An integer is turned into its digits because the options are compared with the text "1".
        // So 1 and "1" both set the option, while true is dropped and leaves it unset.
        if (v.is_number_integer())
            return std::to_string(v.get<long long>());
        return std::nullopt;
    };
    return {read("omitQRCodeGen"), read("omitTextualRepresentation")};
}

Json InvoiceRequest::toJson() const
{
    Json j = Json::object();
    j["buyerCostCenterId"] = optionalJson(buyerCostCenterId);
    j["buyerId"] = optionalJson(buyerId);
    j["cashier"] = optionalJson(cashier);
    j["dateAndTimeOfIssue"] = dateJson(dateAndTimeOfIssue);
    j["invoiceNumber"] = optionalJson(invoiceNumber);
    // Absent items are written as null and an empty list as [], which keeps the two states apart.
    // The payments below follow the same rule.
    if (items) {
        Json list = Json::array();
        for (const auto& item : *items)
            list.push_back(item.toJson());
        j["items"] = std::move(list);
    } else {
        j["items"] = nullptr;
    }
    j["options"] = options ? options->toJson() : Json(nullptr);
    j["referentDocumentDT"] = dateJson(referentDocumentDT);
    j["referentDocumentNumber"] = optionalJson(referentDocumentNumber);
    if (payment) {
        Json list = Json::array();
        for (const auto& p : *payment)
            list.push_back(p.toJson());
        j["payment"] = std::move(list);
    } else {
        j["payment"] = nullptr;
    }
    j["invoiceType"] = invoiceType ? Json(std::string(writtenName(*invoiceType))) : Json(nullptr);
    j["transactionType"] = transactionType ? Json(std::string(writtenName(*transactionType))) : Json(nullptr);
    // Category and document function are written as numbers, unlike the two types above.
    // CreditNote is written as 1, and the reader takes its integer branch to get it back.
    if (invoiceCategory)
        j["invoiceCategory"] = codeOf(*invoiceCategory);
    if (documentFunction)
        j["documentFunction"] = codeOf(*documentFunction);
    if (dateOfSupply)
        j["dateOfSupply"] = dateOfSupply->toIsoString();
    if (invoiceAdditionalFields)
        j["invoiceAdditionalFields"] = textMapJson(*invoiceAdditionalFields);
    return j;
}

InvoiceRequest InvoiceRequest::fromJson(const Json& j)
{
    // Checked first so that a text or an array is reported as such, and not as a request whose
    // fields are all missing.
    if (!j.is_object())
        throw FormatError("An invoice request must be a JSON object, got: " + json::kindName(j));
    InvoiceRequest r;
    r.buyerCostCenterId = optText(j, "buyerCostCenterId");
    r.buyerId = optText(j, "buyerId");
    r.cashier = optText(j, "cashier");
    r.invoiceNumber = optText(j, "invoiceNumber");
    r.referentDocumentNumber = optText(j, "referentDocumentNumber");
    r.dateAndTimeOfIssue = optDateTime(j, "dateAndTimeOfIssue");
    r.referentDocumentDT = optDateTime(j, "referentDocumentDT");
    r.dateOfSupply = optDateTime(j, "dateOfSupply");
    if (const Json* items = find(j, "items")) {
        if (!items->is_array())
            wrongType("items", "a list", *items);
        // The list is created before the loop, so that an empty array is kept as an empty list and
        // not as absent items.
        r.items.emplace();
        for (const auto& item : *items)
            r.items->push_back(InvoiceItem::fromJson(item));
    }
    if (const Json* payments = find(j, "payment")) {
        if (!payments->is_array())
            wrongType("payment", "a list", *payments);
        r.payment.emplace();
        for (const auto& p : *payments)
            r.payment->push_back(InvoicePayment::fromJson(p));
    }
    if (const Json* options = find(j, "options"))
        r.options = InvoiceOptions::fromJson(*options);
    // The enumeration readers take a value and not a pointer. A key that is not found is passed on
    // as JSON null, which they answer with nullopt.
    auto enumValue = [&](const char* key) {
        const Json* v = find(j, key);
        return v ? *v : Json(nullptr);
    };
    // These four readers throw ArgumentError for an unknown name or code, whereas the shape checks
    // above report a FormatError. A caller that wants a single error type has to translate, as
    // SignedInvoiceRecord::fromJson does.
    r.invoiceType = parseInvoiceType(enumValue("invoiceType"));
    r.transactionType = parseTransactionType(enumValue("transactionType"));
    r.invoiceCategory = parseInvoiceCategory(enumValue("invoiceCategory"));
    r.documentFunction = parseDocumentFunction(enumValue("documentFunction"));
    r.invoiceAdditionalFields = optTextMap(j, "invoiceAdditionalFields");
    return r;
}

// Items without a total add nothing, and a request without items gives 0. Rounding happens once,
// on the sum: two items of 1.00004 add up to 2.00008 and round to 2.0001, while rounding them one
// by one would give 2.
double InvoiceRequest::totalAmount() const
{
    double sum = 0;
    if (items)
        for (const auto& item : *items)
            if (item.totalAmount)
                sum += *item.totalAmount;
    return roundInvoiceTotal(sum);
}

// Requests that differ only in receipt language or protocol print the same text, although
// operator== tells them apart, because toJson writes neither.
std::string toString(const InvoiceRequest& request)
{
    return "InvoiceRequest(" + json::write(request.toJson()) + ")";
}

} // namespace orvane
