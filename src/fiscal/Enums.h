#pragma once

#include "base/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class InvoiceType { normal, proforma, copy, training, advance };
enum class TransactionType { sale, refund };
enum class PaymentType { other, cash, card, check, wireTransfer, voucher, mobileMoney };
enum class InvoiceCategory { b2c, b2b, b2g, g2c, g2b, g2g };
enum class DocumentFunction { debitNote, creditNote, cancellationInvoice, replacementInvoice };
enum class TaxCategoryType { taxOnNet, taxOnTotal, amountPerQuantity };
enum class PosProtocol { v3, v4 };

// Wire codes (the position in the list; the sign payload's byte for the invoice type).
inline int codeOf(InvoiceType v)
{
    return static_cast<int>(v);
}
inline int codeOf(TransactionType v)
{
    return static_cast<int>(v);
}
inline int codeOf(PaymentType v)
{
    return static_cast<int>(v);
}
inline int codeOf(InvoiceCategory v)
{
    return static_cast<int>(v);
}
inline int codeOf(DocumentFunction v)
{
    return static_cast<int>(v);
}
inline int codeOf(TaxCategoryType v)
{
    return static_cast<int>(v);
}
inline int versionOf(PosProtocol v)
{
    return v == PosProtocol::v3 ? 3 : 4;
}

// Written forms: PascalCase names ("Normal", "WireTransfer"); InvoiceCategory and
// DocumentFunction carry a text of their own ("B2B", "CreditNote").
std::string_view writtenName(InvoiceType v);
std::string_view writtenName(TransactionType v);
std::string_view writtenName(PaymentType v);
std::string_view textOf(InvoiceCategory v);
std::string_view textOf(DocumentFunction v);

// One-line text forms for logs ("InvoiceType.training").
std::string toString(InvoiceType v);
std::string toString(TransactionType v);
std::string toString(PaymentType v);
std::string toString(InvoiceCategory v);
std::string toString(DocumentFunction v);
std::string toString(TaxCategoryType v);
std::string toString(PosProtocol v);

// Readers of one decoded JSON value: null gives nullopt; an integer selects by code; a
// text by name (see each reader); anything else, or no such value, fails with an
// ArgumentError whose message names the field.
std::optional<InvoiceType> parseInvoiceType(const Json& value);
std::optional<TransactionType> parseTransactionType(const Json& value);
std::optional<PaymentType> parsePaymentType(const Json& value);
std::optional<InvoiceCategory> parseInvoiceCategory(const Json& value);
std::optional<DocumentFunction> parseDocumentFunction(const Json& value);

// 0 taxOnNet, 1 taxOnTotal, 2 amountPerQuantity; any other code is an ArgumentError
// "Invalid tax category type value: " + code.
TaxCategoryType taxCategoryTypeFromCode(long long code);

} // namespace orvane
