/*
 * Converts the fiscal enumerations to text and reads them back from decoded JSON values, with name
 * tables for all but PosProtocol. An enumerator's position serves as its wire code, its table row
 * and the index the readers return, so enumerators, rows and the counts handed to readEnum must
 * change together. A parse function passes readEnum a count, two error texts and a matching
 * function, then casts the index it gets back. The writers go the other way and index the tables
 * without a range check, so they rely on being given a declared enumerator.
 */
#include "fiscal/Enums.h"

#include "base/Errors.h"
#include "base/Text.h"

#include <array>

namespace orvane {
namespace {

struct Names {
    std::string_view value;   // the value's name in code and logs
    std::string_view written; // its written (or text) form
};

// Row order must follow the enumerator order in Enums.h. If "copy" were moved to the front, code 0
// would still be InvoiceType::normal but would be written as "Copy".
constexpr std::array<Names, 5> kInvoiceTypes{{{"normal", "Normal"},
                                              {"proforma", "Proforma"},
                                              {"copy", "Copy"},
                                              {"training", "Training"},
                                              {"advance", "Advance"}}};
constexpr std::array<Names, 2> kTransactionTypes{{{"sale", "Sale"}, {"refund", "Refund"}}};
constexpr std::array<Names, 7> kPaymentTypes{{{"other", "Other"},
                                              {"cash", "Cash"},
                                              {"card", "Card"},
                                              {"check", "Check"},
                                              {"wireTransfer", "WireTransfer"},
                                              {"voucher", "Voucher"},
                                              {"mobileMoney", "MobileMoney"}}};
constexpr std::array<Names, 6> kInvoiceCategories{
    {{"b2c", "B2C"}, {"b2b", "B2B"}, {"b2g", "B2G"}, {"g2c", "G2C"}, {"g2b", "G2B"}, {"g2g", "G2G"}}};
constexpr std::array<Names, 4> kDocumentFunctions{{{"debitNote", "DebitNote"},
                                                   {"creditNote", "CreditNote"},
                                                   {"cancellationInvoice", "CancellationInvoice"},
                                                   {"replacementInvoice", "ReplacementInvoice"}}};
// One column is enough here: TaxCategoryType is selected by number in taxCategoryTypeFromCode, and
// its names serve toString alone.
constexpr std::array<std::string_view, 3> kTaxCategoryTypes{{"taxOnNet", "taxOnTotal", "amountPerQuantity"}};

// Text spelling of a JSON value for messages: texts unquoted, numbers in JSON form.
std::string valueText(const Json& v)
{
    return v.is_string() ? v.get<std::string>() : json::write(v);
}

struct ReaderTexts {
    std::string_view invalidValue; // "Invalid invoice type value: "
    std::string_view wrongType;    // "Invoice type must be either a string or an int, got: "
};

// The shared reader: nullopt for null, the index of the value otherwise.
// `matchText` maps a text to an index or -1.
template <typename MatchText>
std::optional<int> readEnum(const Json& v, int count, const ReaderTexts& texts, MatchText matchText)
{
    // Null is settled before the type checks, so an unset field comes back as nullopt instead of
    // failing as a wrong type.
    if (v.is_null())
        return std::nullopt;
    if (v.is_number_integer()) {
        // An unsigned value is compared in its own type, so a number too large for long long is
        // judged before any conversion. With a count of 5, codes 0 to 4 pass, while 5 and -1 are
        // rejected.
        if (v.is_number_unsigned() ? v.get<unsigned long long>() < static_cast<unsigned long long>(count)
                                   : (v.get<long long>() >= 0 && v.get<long long>() < count))
            return static_cast<int>(v.get<long long>());
        throw ArgumentError(std::string(texts.invalidValue) + valueText(v));
    }
    if (v.is_string()) {
        const int index = matchText(v.get<std::string>());
        // Index 0 is a valid match, so the test is against negative values and not for a non-zero
        // result.
        if (index >= 0)
            return index;
        throw ArgumentError(std::string(texts.invalidValue) + valueText(v));
    }
    // Fractional numbers, booleans, arrays and objects end up here, so 1.0 is refused even where
    // code 1 exists. The message gives the kind of the value, not the value itself.
    throw ArgumentError(std::string(texts.wrongType) + json::kindName(v));
}

// Lower-cased without trimming, compared with the lower-cased value names.
template <std::size_t N>
int matchLowerName(const std::array<Names, N>& names, const std::string& text)
{
    // "WIRETRANSFER" becomes "wiretransfer" and matches row 4 of the payment types, while " sale"
    // with its leading space gives -1. The table side is lowered too, because value names such as
    // "wireTransfer" contain capitals.
    const std::string lower = toLowerUnicode(text);
    for (std::size_t i = 0; i < N; ++i)
        if (toLowerAscii(names[i].value) == lower)
            return static_cast<int>(i);
    return -1;
}

// Trimmed and lower-cased, compared with the lower-cased texts.
template <std::size_t N>
int matchTrimmedText(const std::array<Names, N>& names, const std::string& text)
{
    // " b2B " becomes "b2b" and gives index 1. Spaces inside the text stay, so "credit note" does
    // not match "CreditNote".
    const std::string lower = toLowerUnicode(trimmed(text));
    for (std::size_t i = 0; i < N; ++i)
        if (toLowerAscii(names[i].written) == lower)
            return static_cast<int>(i);
    return -1;
}

} // namespace

// The view points at a string literal in the table, so it stays valid for the whole run.
// InvoiceRequest::toJson writes this name and parseInvoiceType can read it back, since "Normal"
// lowers to the value name "normal".
std::string_view writtenName(InvoiceType v)
{
    return kInvoiceTypes[static_cast<std::size_t>(v)].written;
}
std::string_view writtenName(TransactionType v)
{
    return kTransactionTypes[static_cast<std::size_t>(v)].written;
}
std::string_view writtenName(PaymentType v)
{
    return kPaymentTypes[static_cast<std::size_t>(v)].written;
}
std::string_view textOf(InvoiceCategory v)
{
    return kInvoiceCategories[static_cast<std::size_t>(v)].written;
}
std::string_view textOf(DocumentFunction v)
{
    return kDocumentFunctions[static_cast<std::size_t>(v)].written;
}

std::string toString(InvoiceType v)
{
    return "InvoiceType." + std::string(kInvoiceTypes[static_cast<std::size_t>(v)].value);
}
std::string toString(TransactionType v)
{
    return "TransactionType." + std::string(kTransactionTypes[static_cast<std::size_t>(v)].value);
}
// Takes the value column, so a log shows "PaymentType.wireTransfer" where the JSON has
// "WireTransfer".
std::string toString(PaymentType v)
{
    return "PaymentType." + std::string(kPaymentTypes[static_cast<std::size_t>(v)].value);
}
std::string toString(InvoiceCategory v)
{
    return "InvoiceCategory." + std::string(kInvoiceCategories[static_cast<std::size_t>(v)].value);
}
std::string toString(DocumentFunction v)
{
    return "DocumentFunction." + std::string(kDocumentFunctions[static_cast<std::size_t>(v)].value);
}
std::string toString(TaxCategoryType v)
{
    return "TaxCategoryType." + std::string(kTaxCategoryTypes[static_cast<std::size_t>(v)]);
}
std::string toString(PosProtocol v)
{
    return v == PosProtocol::v3 ? "PosProtocol.v3" : "PosProtocol.v4";
}

std::optional<InvoiceType> parseInvoiceType(const Json& value)
{
    // The count must equal the number of table rows. A larger one would accept a code that has
    // neither an enumerator nor a row.
    const auto i = readEnum(value, 5,
                            {"Invalid invoice type value: ", "Invoice type must be either a string or an int, got: "},
                            [](const std::string& t) { return matchLowerName(kInvoiceTypes, t); });
    // The condition tests whether an index is present, not whether it is non-zero, so code 0
    // yields InvoiceType::normal and null yields nullopt.
    return i ? std::optional(static_cast<InvoiceType>(*i)) : std::nullopt;
}

std::optional<TransactionType> parseTransactionType(const Json& value)
{
    const auto i = readEnum(
        value, 2, {"Invalid transaction type value: ", "Transaction type must be either a string or an int, got: "},
        [](const std::string& t) { return matchLowerName(kTransactionTypes, t); });
    return i ? std::optional(static_cast<TransactionType>(*i)) : std::nullopt;
}

std::optional<PaymentType> parsePaymentType(const Json& value)
{
    const auto i = readEnum(value, 7,
                            {"Invalid payment type value: ", "Payment type must be either a string or an int, got: "},
                            [](const std::string& t) {
        // The table lookup would miss the underscore spellings, because it compares with
        // "wiretransfer" and "mobilemoney". They are caught first, in any letter case:
        // "Wire_Transfer" gives 4 and "MOBILE_MONEY" gives 6.
        const std::string lower = toLowerUnicode(t);
        if (lower == "wire_transfer")
            return static_cast<int>(PaymentType::wireTransfer);
        if (lower == "mobile_money")
            return static_cast<int>(PaymentType::mobileMoney);
        return matchLowerName(kPaymentTypes, t);
    });
    return i ? std::optional(static_cast<PaymentType>(*i)) : std::nullopt;
}

std::optional<InvoiceCategory> parseInvoiceCategory(const Json& value)
{
    const auto i = readEnum(
        value, 6, {"Invalid invoice category value: ", "Invoice category must be either a string or an int, got: "},
        [](const std::string& t) { return matchTrimmedText(kInvoiceCategories, t); });
    return i ? std::optional(static_cast<InvoiceCategory>(*i)) : std::nullopt;
}

std::optional<DocumentFunction> parseDocumentFunction(const Json& value)
{
    const auto i = readEnum(
        value, 4, {"Invalid document function value: ", "Document function must be either a string or an int, got: "},
        [](const std::string& t) { return matchTrimmedText(kDocumentFunctions, t); });
    return i ? std::optional(static_cast<DocumentFunction>(*i)) : std::nullopt;
}

TaxCategoryType taxCategoryTypeFromCode(long long code)
{
    // The range is checked on the full long long before the cast, so a large code cannot be
    // narrowed into a valid one. The upper bound must grow with the enumeration.
    if (code < 0 || code > 2)
        throw ArgumentError("Invalid tax category type value: " + std::to_string(code));
    return static_cast<TaxCategoryType>(code);
}

} // namespace orvane
