#pragma once

#include "base/Json.h"
#include "fiscal/InvoiceRequest.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The tax of one label in a result and in the sign request.
struct TaxItem {
    std::string label;
    std::optional<double> rate;
    double amount = 0;
    std::optional<long long> categoryType; // TaxCategoryType code
    std::optional<std::string> categoryName;
    std::optional<double> taxableAmountPerLabel; // v4
    std::optional<long long> orderId;            // used by the sign payload; never written

    Json toJson() const;
    Json toLegacyJson() const;
    static TaxItem fromJson(const Json& j);
    bool operator==(const TaxItem&) const = default;
};

// The signed invoice returned to the POS and stored.
struct InvoiceResult {
    std::string requestedBy;
    std::string signedBy;
    std::string sdcDateTime;
    std::string invoiceCounter;
    std::string invoiceCounterExtension;
    std::string invoiceNumber;
    std::vector<TaxItem> taxItems;
    std::string verificationUrl;
    std::optional<std::string> verificationQRCode;
    std::string journal;
    std::string address;
    std::string businessName;
    std::string district;
    std::string encryptedInternalData;
    std::string locationName;
    std::string messages;
    std::string mrc;
    std::string signature;
    long long taxGroupRevision = 0;
    std::string tin;
    double totalAmount = 0;
    long long totalCounter = 0;
    long long transactionTypeCounter = 0;

    // Stored form; also the base of the others.
    Json toJson() const;
    // FormatError on a missing required key or a wrong JSON type.
    static InvoiceResult fromJson(const Json& j);
    // API form of the v3 and v4 invoice endpoints.
    Json toApiJson() const;
    // Legacy form; "Hash" is written only when a hash text is given (an empty one counts).
    Json toLegacyJson(const std::optional<std::string>& hash = std::nullopt) const;

    bool operator==(const InvoiceResult&) const = default;
};

// A stored request and its result.
struct SignedInvoiceRecord {
    InvoiceRequest request;
    InvoiceResult result;

    Json toJson() const;
    // Reads the stored form without re-running the request's field checks: what was
    // signed must stay readable. FormatError when "request" or "result" cannot be read.
    static SignedInvoiceRecord fromJson(const Json& j);
};

} // namespace orvane
