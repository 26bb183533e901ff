#pragma once

#include "base/DateTime.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/InvoiceResult.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace result_builder_text {
inline constexpr const char* kMissingSlot = "Invoice result field not set: ";
inline constexpr const char* kDefaultLanguage = "en-US";
inline constexpr const char* kSuccess = "Success";
} // namespace result_builder_text

// The mutable holder of one signed invoice's result, made anew for every invoice. Two
// results come from it: the POS one (the POS journal) and the audit one (the full journal).
struct InvoiceResultBuilder {
    std::optional<std::string> requestedBy;
    std::optional<std::string> signedBy;
    std::optional<DateTime> sdcDateTime; // written as ISO-8601 in UTC
    std::optional<std::string> invoiceCounter;
    std::optional<std::string> invoiceCounterExtension;
    std::optional<std::string> invoiceNumber;
    std::optional<std::vector<TaxItem>> taxItems;
    std::optional<std::string> verificationUrl;
    std::optional<std::string> verificationQRCode; // the one slot that may stay empty
    std::optional<std::string> address;
    std::optional<std::string> businessName;
    std::optional<std::string> district;
    std::optional<std::string> encryptedInternalData;
    std::optional<std::string> locationName;
    std::optional<std::string> messages;
    std::optional<std::string> mrc;
    std::optional<std::string> signature;
    std::optional<long long> taxGroupRevision;
    std::optional<std::string> tin;
    std::optional<double> totalAmount;
    std::optional<long long> totalCounter;
    std::optional<long long> transactionTypeCounter;

    std::string language = result_builder_text::kDefaultLanguage;
    std::string fullJournal;
    std::string posJournal;

    // std::logic_error naming the first slot (other than verificationQRCode) not set.
    InvoiceResult build(const std::string& journal) const;
    InvoiceResult buildForPos() const { return build(posJournal); }
    InvoiceResult buildForAudit() const { return build(fullJournal); }

    // The 40-column receipt text of the request with this builder's fields, CR LF lines.
    // std::logic_error when a field the receipt needs is not set.
    std::string renderJournal(const InvoiceRequest& request) const;
};

} // namespace orvane
