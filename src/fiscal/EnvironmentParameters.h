#pragma once

#include "base/Json.h"
#include "fiscal/TaxRates.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct Endpoints {
    std::string taxpayerAdminPortal;
    std::string taxCoreApi;
    std::string vsdc;
    std::string root; // the verification URL base

    Json toJson() const;
    static Endpoints fromJson(const Json& j);
    bool operator==(const Endpoints&) const = default;
};

// The TaxCore environment the inserted card belongs to (the ".env" data file).
struct EnvironmentParameters {
    std::string organizationName;
    std::string serverTimeZone;
    std::string street;
    std::string city;
    std::string country;
    Endpoints endpoints;
    std::string environmentName;
    std::string logo;
    std::string ntpServer;
    std::vector<std::string> supportedLanguages;

    Json toJson() const;
    // Every key required, of its JSON type; FormatError otherwise.
    static EnvironmentParameters fromJson(const Json& j);
    Json toLegacyJson(const std::vector<TaxRateGroup>& groups) const;
    std::string toDisplayText() const;
    bool operator==(const EnvironmentParameters&) const = default;
};

// The receipt language of an invoice: the first part of the Accept-Language text (split at
// ";", trimmed) that is among the supported languages, else the first supported one; none
// when no language is supported.
std::optional<std::string> journalLanguageAmong(const std::vector<std::string>& supported,
                                                const std::optional<std::string>& acceptLanguage);

} // namespace orvane
