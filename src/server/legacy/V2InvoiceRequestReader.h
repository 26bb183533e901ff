#pragma once

#include "base/Errors.h"
#include "base/Json.h"
#include "fiscal/InvoiceRequest.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Reads the invoice of a legacy POS: PascalCase keys found without regard to case, short
// keys ("IT", "TT", "BD"), one payment of "PaymentType" over the sum of the item totals.
// Faults are collected under their legacy keys ("invoice.Items[0].Quantity") and thrown
// together; values the validation judges (a missing type, a wrong label) are left to it.
class V2InvoiceRequestReader final {
public:
    // The request with protocol v3; ValidationException "The request is invalid." with
    // every fault found.
    static InvoiceRequest read(const Json& body);

    // Item discounts above 999999999999.99 in magnitude are out of range.
    static constexpr double kMaxDiscount = 999999999999.99;
    // Longest "BuyerCostCenterId" and "ReferentDocumentNumber" of a legacy invoice.
    static constexpr std::size_t kMaxBuyerCostCenterIdLength = 15;
    static constexpr std::size_t kMaxReferentDocumentNumberLength = 50;

private:
    V2InvoiceRequestReader() = default;

    void addError(const std::string& key, const std::string& code);
    std::optional<std::string> readText(const Json& object, const char* key, const std::string& errorKey);
    std::optional<double> readNumber(const Json& object, const char* key, const std::string& errorKey);
    std::optional<std::vector<InvoiceItem>> readItems(const Json& body);
    InvoiceItem readItem(const Json& item, const std::string& prefix);
    std::optional<std::vector<std::string>> readLabels(const Json& item, const std::string& prefix);
    void checkAmount(double value, const std::string& errorKey);
    std::optional<DateTime> readIssueDateTime(const Json& body);
    std::optional<InvoiceOptions> readOptions(const Json& body);
    void checkLength(const std::optional<std::string>& text, std::size_t longest, const std::string& errorKey);

    ModelState m_errors;
};

} // namespace orvane
