#pragma once

#include "fiscal/TaxRates.h"
#include "secure_element/Records.h"

#include <QString>

#include <memory>
#include <string>

namespace orvane {

// Everything the fiscal core needs to sign for the inserted card. Made by
// EnvService::loadEnvironmentContext; verificationUrl and taxRates are replaced in place
// when TaxCore sends new ones, and secureElementInfo is the very record the secure-element
// service holds, so a PIN verified later shows here.
struct EnvironmentContext {
    std::string uid;
    QString rootDirectory;
    QString uidDirectory;
    RsaPublicKey taxCorePublicKey;
    std::string mrc;
    std::string verificationUrl;
    TaxRates taxRates;
    std::shared_ptr<SecureElementInfo> secureElementInfo;

    // Uid, both folders on disk, verification URL, at least one tax-rate group and the MRC
    // are all there (the public key is not checked).
    bool isComplete() const;
    // Complete, and the card's PIN has been verified.
    bool isReadyToSign() const;
    bool hasPin() const;
};

} // namespace orvane
