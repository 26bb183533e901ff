/*
 * Turns a legacy invoice's JSON into an InvoiceRequest. read() creates one short-lived reader and
 * runs its helpers field by field; a helper returns an empty optional both for an absent value and
 * for a bad one, and only the shared m_errors tells the two apart. That is why read() looks at
 * m_errors once, after the last helper has run. Items come before the payment, because the amount
 * paid is computed from their totals.
 */
#include "server/legacy/V2InvoiceRequestReader.h"

#include "base/Text.h"
#include "fiscal/Rounding.h"
#include "fiscal/Validation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace orvane {
namespace {

// The code recorded when a value has the wrong JSON kind, cannot be read as a number, or carries
// too many decimals.
constexpr const char* kInvalidFormat = "2806";

// An entry's index is the code that read() casts to the enum, so the order must match InvoiceType;
// the same holds for the two tables below. Entries stay in lower case because typeCode lowers the
// incoming text before comparing: "Refund" becomes "refund" and gives 1.
const std::array<const char*, 5> kInvoiceTypeNames = {"normal", "proforma", "copy", "training", "advance"};
const std::array<const char*, 2> kTransactionTypeNames = {"sale", "refund"};
// Written without underscores, since the payment lookup strips them: "Wire_Transfer" becomes
// "wiretransfer" and gives 4.
const std::array<const char*, 7> kPaymentTypeNames = {"other",        "cash",    "card",       "check",
                                                      "wiretransfer", "voucher", "mobilemoney"};

// A finite decimal number written as text, blanks around it allowed.
std::optional<double> numberInText(const std::string& text)
{
    const std::string t = trimmed(text);
    // The pattern shuts out "inf" and "nan", which from_chars would accept, and it also rejects
    // the empty text, so t.front() below has a character to read.
    if (!matchesWhole(t, R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)"))
        return std::nullopt;
    // from_chars takes a leading minus but not a leading plus, so the plus is stepped over.
    const char* begin = t.data() + (t.front() == '+' ? 1 : 0);
    double value = 0;
    const auto [end, error] = std::from_chars(begin, t.data() + t.size(), value);
    // A text can fit the pattern and still not fit a double: "1e999" is reported as out of range
    // here and yields none.
    if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A type given by its code (a JSON number or a numeric text, cut to its integer part) or
// by its name; none for anything else. `folded` prepares a text for the name comparison.
template <std::size_t N, typename Fold>
std::optional<int> typeCode(const Json* value, const std::array<const char*, N>& names, Fold folded)
{
    if (!value)
        return std::nullopt;
    std::optional<double> number;
    if (value->is_number())
        number = value->get<double>();
    else if (value->is_string())
        number = numberInText(value->get<std::string>());
    // Once a value reads as a number it is judged as a code only; one out of range yields none and
    // is not tried as a name.
    if (number) {
        // The range is tested while the value is still a double, so a huge number never reaches
        // the int conversion. With two names, 1.9 is cut to 1 and accepted, while 2 is refused.
        const double code = std::trunc(*number);
        if (code >= 0 && code < static_cast<double>(N))
            return static_cast<int>(code);
        return std::nullopt;
    }
    if (!value->is_string())
        return std::nullopt;
    const std::string name = folded(toLowerUnicode(value->get<std::string>()));
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<int>(i);
    return std::nullopt;
}

// The fold for invoice and transaction types, where an underscore counts: "pro_forma" does not
// match "proforma".
std::string asIs(std::string text)
{
    return text;
}

std::string withoutUnderscores(std::string text)
{
    // remove() only shifts the kept characters forward and returns the new end; erase() then cuts
    // off the leftover tail.
    text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
    return text;
}

// The value under the key in any case; null counts as absent.
const Json* valueOf(const Json& object, const char* key)
{
    const Json* value = lookupIgnoringCase(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// A label's text: a text itself, the empty text for null, a number's or flag's JSON text.
std::string labelText(const Json& label)
{
    if (label.is_null())
        return std::string();
    if (label.is_string())
        return label.get<std::string>();
    return json::write(label);
}

} // namespace

InvoiceRequest V2InvoiceRequestReader::read(const Json& body)
{
    V2InvoiceRequestReader reader;
    InvoiceRequest request;
    // An unknown or missing type adds no fault here; the field just keeps the value the request
    // was constructed with. The same goes for the transaction type, and an unknown payment type
    // leaves the payment unset.
    if (const auto code = typeCode(valueOf(body, "IT"), kInvoiceTypeNames, asIs))
        request.invoiceType = static_cast<InvoiceType>(*code);
    if (const auto code = typeCode(valueOf(body, "TT"), kTransactionTypeNames, asIs))
        request.transactionType = static_cast<TransactionType>(*code);
    const auto paymentType = typeCode(valueOf(body, "PaymentType"), kPaymentTypeNames, withoutUnderscores);
    request.items = reader.readItems(body);
    if (paymentType) {
        // The payment is the invoice total, rounded as the total the card signs.
        double sum = 0;
        // An item without a total counts as 0, so totals of 10.50 and none sum to 10.50. With no
        // items at all the payment is still made, from a sum of 0.
        if (request.items)
            for (const InvoiceItem& item : *request.items)
                sum += item.totalAmount.value_or(0);
        InvoicePayment payment;
        payment.amount = roundInvoiceTotal(sum);
        payment.paymentType = static_cast<PaymentType>(*paymentType);
        request.payment = std::vector<InvoicePayment>{payment};
    }
    request.dateAndTimeOfIssue = reader.readIssueDateTime(body);
    request.options = reader.readOptions(body);
    request.cashier = reader.readText(body, "Cashier", "invoice.Cashier");
    request.buyerId = reader.readText(body, "BD", "invoice.BD");
    request.buyerCostCenterId = reader.readText(body, "BuyerCostCenterId", "invoice.BuyerCostCenterId");
    request.invoiceNumber = reader.readText(body, "InvoiceNumber", "invoice.InvoiceNumber");
    request.referentDocumentNumber = reader.readText(body, "ReferentDocumentNumber", "invoice.ReferentDocumentNumber");
    reader.checkLength(request.buyerCostCenterId, kMaxBuyerCostCenterIdLength, "invoice.BuyerCostCenterId");
    reader.checkLength(request.referentDocumentNumber, kMaxReferentDocumentNumberLength,
                       "invoice.ReferentDocumentNumber");
    // Must stay behind every read and check above, since a fault recorded after this test would be
    // lost and a faulty request returned.
    if (!reader.m_errors.empty())
        throw ValidationException(reader.m_errors);
    request.protocol = PosProtocol::v3;
    return request;
}

void V2InvoiceRequestReader::addError(const std::string& key, const std::string& code)
{
    m_errors.add(key, code);
}

// Returns the text untrimmed, so a blank text stays a value. Numbers and flags are not converted
// to text but recorded as faults.
std::optional<std::string> V2InvoiceRequestReader::readText(const Json& object, const char* key,
                                                            const std::string& errorKey)
{
    const Json* value = valueOf(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string()) {
        addError(errorKey, kInvalidFormat);
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Accepts a JSON number or a numeric text such as " 12.5 ". A blank text counts as absent without
// a fault, while "12,5" or a flag is recorded as one.
std::optional<double> V2InvoiceRequestReader::readNumber(const Json& object, const char* key,
                                                         const std::string& errorKey)
{
    const Json* value = valueOf(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number())
        return value->get<double>();
    if (value->is_string()) {
        if (trimmed(value->get<std::string>()).empty())
            return std::nullopt;
        if (const auto number = numberInText(value->get<std::string>()))
            return number;
    }
    addError(errorKey, kInvalidFormat);
    return std::nullopt;
}

std::optional<std::vector<InvoiceItem>> V2InvoiceRequestReader::readItems(const Json& body)
{
    const Json* items = valueOf(body, "Items");
    if (!items)
        return std::nullopt;
    if (!items->is_array()) {
        addError("invoice.Items", kInvalidFormat);
        return std::nullopt;
    }
    std::vector<InvoiceItem> read;
    for (std::size_t i = 0; i < items->size(); ++i) {
        // Uses the position in the incoming array, so the key still points at the sender's entry
        // when an earlier one was skipped.
        const std::string prefix = "invoice.Items[" + std::to_string(i) + "]";
        const Json& item = (*items)[i];
        if (!item.is_object()) {
            addError(prefix, kInvalidFormat);
            // Skipping leaves the result shorter than the input, which no caller sees, because the
            // recorded fault makes read() throw.
            continue;
        }
        read.push_back(readItem(item, prefix));
    }
    return read;
}

InvoiceItem V2InvoiceRequestReader::readItem(const Json& item, const std::string& prefix)
{
    InvoiceItem read;
    // A discount is judged but not carried: the item's total already holds it.
    if (const auto discount = readNumber(item, "Discount", prefix + ".Discount"))
        checkAmount(*discount, prefix + ".Discount");
    read.quantity = readNumber(item, "Quantity", prefix + ".Quantity");
    read.totalAmount = readNumber(item, "TotalAmount", prefix + ".TotalAmount");
    read.unitPrice = readNumber(item, "UnitPrice", prefix + ".UnitPrice");
    read.name = readText(item, "Name", prefix + ".Name");
    read.gtin = readText(item, "GTIN", prefix + ".GTIN");
    read.labels = readLabels(item, prefix);
    return read;
}

std::optional<std::vector<std::string>> V2InvoiceRequestReader::readLabels(const Json& item, const std::string& prefix)
{
    const Json* labels = valueOf(item, "Labels");
    if (!labels)
        return std::nullopt;
    if (!labels->is_array()) {
        addError(prefix + ".Labels", kInvalidFormat);
        return std::nullopt;
    }
    std::vector<std::string> read;
    // A null label keeps its place as an empty text and a number 5 becomes "5"; only nested
    // objects and arrays are faults.
    for (std::size_t k = 0; k < labels->size(); ++k) {
        const Json& label = (*labels)[k];
        if (label.is_object() || label.is_array())
            addError(prefix + ".Labels[" + std::to_string(k) + "]", kInvalidFormat);
        else
            read.push_back(labelText(label));
    }
    return read;
}

// The two tests are independent, so one value can put both codes under the same key. The sign does
// not matter for the range, and the limit itself is still allowed.
void V2InvoiceRequestReader::checkAmount(double value, const std::string& errorKey)
{
    if (std::fabs(value) > kMaxDiscount)
        addError(errorKey, "2804");
    if (hasMoreDecimals(2, value))
        addError(errorKey, kInvalidFormat);
}

// Absent, null and blank all mean no issue time and no fault. Text that does not parse, and any
// value that is not text, share one code, which differs from the format code used for other
// fields.
std::optional<DateTime> V2InvoiceRequestReader::readIssueDateTime(const Json& body)
{
    const Json* value = valueOf(body, "DateAndTimeOfIssue");
    if (!value)
        return std::nullopt;
    if (value->is_string()) {
        const std::string text = trimmed(value->get<std::string>());
        if (text.empty())
            return std::nullopt;
        if (const auto parsed = DateTime::parse(text))
            return parsed;
    }
    addError("invoice.DateAndTimeOfIssue", "2804");
    return std::nullopt;
}

std::optional<InvoiceOptions> V2InvoiceRequestReader::readOptions(const Json& body)
{
    const Json* options = valueOf(body, "Options");
    if (!options)
        return std::nullopt;
    if (!options->is_object()) {
        addError("invoice.Options", kInvalidFormat);
        return std::nullopt;
    }
    // An empty object is treated like a missing one, so the request carries no options rather than
    // a set of defaults.
    if (options->empty())
        return std::nullopt;
    // Holds the two legacy options under the key spelling handed to InvoiceOptions::fromJson;
    // other keys in the body are ignored.
    Json canonical = Json::object();
    const auto take = [&](const char* legacyKey, const char* key) {
        // Looked up directly and not through valueOf, so an explicit null is passed on to fromJson
        // instead of being dropped.
        const Json* value = lookupIgnoringCase(*options, legacyKey);
        if (!value)
            return;
        if (value->is_object() || value->is_array()) {
            addError(std::string("invoice.Options.") + legacyKey, kInvalidFormat);
            return;
        }
        canonical[key] = *value;
    };
    take("OmitQRCodeGen", "omitQRCodeGen");
    take("OmitTextualRepresentation", "omitTextualRepresentation");
    return InvoiceOptions::fromJson(canonical);
}

// Length is counted in UTF-16 units, so a character outside the basic plane counts as two. The
// limit is inclusive: with 15, a text of 15 units passes and one of 16 is a fault. An absent text
// passes.
void V2InvoiceRequestReader::checkLength(const std::optional<std::string>& text, std::size_t longest,
                                         const std::string& errorKey)
{
    if (text && utf16Length(*text) > longest)
        addError(errorKey, "2803");
}

} // namespace orvane
