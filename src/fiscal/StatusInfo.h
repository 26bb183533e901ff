#pragma once

#include "base/Json.h"
#include "fiscal/TaxRates.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The E-SDC's status record, built anew for every status request.
struct StatusInfo {
    bool isPinRequired = false;
    bool auditRequired = false;
    std::string lastInvoiceNumber;
    std::string protocolVersion;
    std::string secureElementVersion;
    std::string hardwareVersion;
    std::string softwareVersion;
    std::string deviceSerialNumber; // the MRC
    std::string make;
    std::string model;
    std::vector<std::string> mssc; // four-digit status code texts
    std::vector<int> gsc;          // status code numbers
    std::string sdcDateTime;
    std::vector<std::string> supportedLanguages;
    std::string uid;
    std::string taxCoreApi;
    std::optional<TaxRateGroup> currentTaxRates;
    std::optional<std::vector<TaxRateGroup>> allTaxRates;

    // camelCase; all 18 keys always present, absent tax rates as null.
    Json toJson() const;
    // The status route's answer: toJson without the keys whose value is null.
    Json toApiJson() const;
    // PascalCase: "DT" carries the zone offset, GSC codes are four-digit texts.
    Json toLegacyJson() const;
    // The operator's status text: label line, value line, empty line; no line end at the end.
    std::string toDisplayText() const;
    bool operator==(const StatusInfo&) const = default;
};

// Every field starts unset; build() gives false, empty texts and lists, and no tax rates
// for what was not set.
class StatusInfoBuilder {
public:
    static constexpr const char* kProtocolVersion = "1.0.0.0";
    static constexpr const char* kHardwareVersion = "1.0.0.0";
    static constexpr const char* kSoftwareVersion = "3.0.0";
    static constexpr const char* kMake = "Quenvik LLC";
    static constexpr const char* kModel = "Orvane";

    StatusInfoBuilder& setIsPinRequired(bool value);
    StatusInfoBuilder& setAuditRequired(bool value);
    StatusInfoBuilder& setLastInvoiceNumber(std::string value);
    StatusInfoBuilder& setProtocolVersion(std::string value);
    StatusInfoBuilder& setSecureElementVersion(std::string value);
    StatusInfoBuilder& setHardwareVersion(std::string value);
    StatusInfoBuilder& setSoftwareVersion(std::string value);
    StatusInfoBuilder& setDeviceSerialNumber(std::string value);
    StatusInfoBuilder& setMake(std::string value);
    StatusInfoBuilder& setModel(std::string value);
    StatusInfoBuilder& setMssc(std::vector<std::string> value);
    StatusInfoBuilder& setGsc(std::vector<int> value);
    StatusInfoBuilder& setSdcDateTime(std::string value);
    StatusInfoBuilder& setSupportedLanguages(std::vector<std::string> value);
    StatusInfoBuilder& setUid(std::string value);
    StatusInfoBuilder& setTaxCoreApi(std::string value);
    StatusInfoBuilder& setCurrentTaxRates(std::optional<TaxRateGroup> value);
    // An empty list is kept as no tax rates.
    StatusInfoBuilder& setAllTaxRates(std::vector<TaxRateGroup> value);

    // The fixed values of this product.
    StatusInfoBuilder& defaultProtocolVersion();
    StatusInfoBuilder& defaultHardwareVersion();
    StatusInfoBuilder& defaultSoftwareVersion();
    StatusInfoBuilder& defaultMake();
    StatusInfoBuilder& defaultModel();

    StatusInfo build() const;

private:
    std::optional<bool> m_isPinRequired;
    std::optional<bool> m_auditRequired;
    std::optional<std::string> m_lastInvoiceNumber;
    std::optional<std::string> m_protocolVersion;
    std::optional<std::string> m_secureElementVersion;
    std::optional<std::string> m_hardwareVersion;
    std::optional<std::string> m_softwareVersion;
    std::optional<std::string> m_deviceSerialNumber;
    std::optional<std::string> m_make;
    std::optional<std::string> m_model;
    std::optional<std::vector<std::string>> m_mssc;
    std::optional<std::vector<int>> m_gsc;
    std::optional<std::string> m_sdcDateTime;
    std::optional<std::vector<std::string>> m_supportedLanguages;
    std::optional<std::string> m_uid;
    std::optional<std::string> m_taxCoreApi;
    std::optional<TaxRateGroup> m_currentTaxRates;
    std::optional<std::vector<TaxRateGroup>> m_allTaxRates;
};

// The code number in decimal, left-filled with "0" to four characters (5 gives "0005");
// longer numbers are kept whole.
std::string formatGscCode(int code);

} // namespace orvane
