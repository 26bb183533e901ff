#pragma once

#include "base/DateTime.h"
#include "secure_element/Records.h"
#include "secure_element/SignResult.h"

#include <string>
#include <string_view>

// The short English receipt of the invoice the card signed last, 40 columns, CR LF lines.
// The card keeps no items, payments, taxes, cashier or POS number, so neither does this
// receipt. Lengths count UTF-16 code units; texts go in and come out as UTF-8.
namespace orvane {

namespace card_receipt_text {
inline constexpr const char* kFiscalTitle = "FISCAL INVOICE";
inline constexpr const char* kNotFiscalTitle = "THIS IS NOT A FISCAL INVOICE";
inline constexpr const char* kFiscalEnd = "END OF FISCAL INVOICE";
inline constexpr const char* kBuyerLabel = "Buyer:";
inline constexpr const char* kTotalRefundLabel = "Total Refund:";
inline constexpr const char* kTotalPurchaseLabel = "Total Purchase:";
inline constexpr const char* kSdcTimeLabel = "SDC time:";
inline constexpr const char* kInvoiceNumberLabel = "SDC Invoice No:";
inline constexpr const char* kInvoiceCounterLabel = "Invoice Counter:";
inline constexpr const char* kDefaultDistrict = "n/a";
inline constexpr const char* kReadFromCard = "Read from card";
} // namespace card_receipt_text

// uid-uid-totalCounter.
std::string cardInvoiceNumber(const std::string& uid, const SignResult& invoice);
// transactionTypeCounter/totalCounter and the counter extension ("7/12TS").
std::string cardInvoiceCounter(const SignResult& invoice);

// Line functions. Their inputs are stripped of control characters first (the buyer id is
// the POS's text as the card echoes it). Each returns text ending with CR.
// Up to 37 units: centred between fill characters, the odd one on the right; longer as it is.
std::string cardCenterWithEquals(std::string_view text);
std::string cardCenterWithDashes(std::string_view text);
// Up to 39 units: (40 - length) / 2 blanks before the text, none after; longer as it is.
std::string cardCenterWithSpaces(std::string_view text);
// Label, at least one blank, value, right-aligned to 40 columns where they fit.
std::string cardLabelValueLine(std::string_view label, std::string_view value);
// The instant in local time as "dd.MM.yyyy HH:mm:ss" (no full stop after the year).
std::string formatCardDateTime(const DateTime& instant);

// The whole receipt; the seller lines come from the card's certificate.
std::string renderCardInvoiceJournal(const SignResult& invoice, const CertificateInfo& certificate,
                                     const std::string& uid);

} // namespace orvane
