#pragma once

#include "base/DateTime.h"
#include "base/Json.h"
#include "fiscal/Enums.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class TaxRates;
struct TaxCalculationResult;

struct InvoiceItem {
    std::optional<std::string> gtin;
    std::optional<std::vector<std::string>> labels;
    std::optional<std::string> name;
    std::optional<double> quantity;
    std::optional<double> totalAmount;
    std::optional<double> unitPrice;
    std::optional<double> unitPriceTaxExcluded;  // v4
    std::optional<double> taxableAmount;         // v4
    std::optional<TextMap> itemAdditionalFields; // v4

    Json toJson() const;
    static InvoiceItem fromJson(const Json& j);
    bool operator==(const InvoiceItem&) const = default;
};

struct InvoicePayment {
    std::optional<double> amount;
    std::optional<PaymentType> paymentType;
    std::optional<TextMap> paymentAdditionalFields; // v4

    Json toJson() const;
    static InvoicePayment fromJson(const Json& j);
    bool operator==(const InvoicePayment&) const = default;
};

// "1" means set; anything else, or absence, means not set.
struct InvoiceOptions {
    std::optional<std::string> omitQRCodeGen;
    std::optional<std::string> omitTextualRepresentation;

    bool omitsQRCode() const { return omitQRCodeGen == "1"; }
    bool omitsTextualRepresentation() const { return omitTextualRepresentation == "1"; }

    Json toJson() const;
    static InvoiceOptions fromJson(const Json& j);
    bool operator==(const InvoiceOptions&) const = default;
};

// A POS invoice request. Which fields are mandatory is decided by validation.
struct InvoiceRequest {
    std::optional<std::string> buyerCostCenterId;
    std::optional<std::string> buyerId;
    std::optional<std::string> cashier;
    std::optional<DateTime> dateAndTimeOfIssue;
    std::optional<std::string> invoiceNumber;
    std::optional<std::vector<InvoiceItem>> items;
    std::optional<InvoiceOptions> options;
    std::optional<DateTime> referentDocumentDT;
    std::optional<std::string> referentDocumentNumber;
    std::optional<std::vector<InvoicePayment>> payment;
    std::optional<InvoiceType> invoiceType;
    std::optional<TransactionType> transactionType;
    std::optional<InvoiceCategory> invoiceCategory;   // v4
    std::optional<DocumentFunction> documentFunction; // v4
    std::optional<DateTime> dateOfSupply;             // v4
    std::optional<TextMap> invoiceAdditionalFields;   // v4

    // Set after construction: the receipt language and the API version it came in by.
    std::optional<std::string> journalLanguage;
    PosProtocol protocol = PosProtocol::v3;

    Json toJson() const;
    // Reads a JSON object whose keys are canonical and whose values passed the field
    // checks; protocol v3, no journal language. Throws FormatError on a wrong JSON type
    // and ArgumentError from the enumeration readers.
    static InvoiceRequest fromJson(const Json& j);

    // The whole road from a decoded POS body: key folding, normalisation, field checks
    // (ValidationException), date texts, issue-time default, v3 clean-up, then fromJson.
    static InvoiceRequest parse(const Json& body, PosProtocol protocol = PosProtocol::v3,
                                const Clock& clock = Clock::system());

    // Throws ValidationException with every model fault; reads only the clock.
    void validate(const TaxRates& rates, const Clock& clock = Clock::system()) const;
    int maxAmountDecimals() const { return protocol == PosProtocol::v4 ? 4 : 2; }

    // The invoice total: the item totals summed in order, then floor(x * 10000 + 0.5) / 10000.
    double totalAmount() const;
    TaxCalculationResult calculateTaxes(const std::vector<InvoiceItem>& items, const TaxRates& rates,
                                        const Clock& clock = Clock::system()) const;

    bool operator==(const InvoiceRequest&) const = default;
};

// One-line text forms for logs.
std::string toString(const InvoiceRequest& request);

} // namespace orvane
