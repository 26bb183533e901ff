#pragma once

#include "secure_element/Records.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

using PKey = std::shared_ptr<EVP_PKEY>;

// A fresh RSA key pair (generated at test time; nothing is shipped).
PKey generateRsaKey(int bits = 2048);
// Unsigned big-endian modulus and public exponent of an RSA key.
Bytes rsaModulus(const PKey& key);
Bytes rsaExponent(const PKey& key);
// DER of a key's public part (SubjectPublicKeyInfo).
Bytes publicKeyDer(const PKey& key);

// An empty subject text leaves that attribute out of the certificate.
struct CardIdentityOptions {
    std::string uid = "AB12CD34"; // the subject serial number (8 characters)
    std::string commonName = "Test Shop 1";
    std::string organization = "Test Shop d.o.o.";
    std::string organizationalUnit = "Shop 1";
    std::string street = "Main Street 1";
    std::string locality = "Belgrade";
    std::string state = "Serbia";
    std::string country = "RS";
    // TaxCore extensions as raw ASCII values, in certificate order. The default is a
    // sandbox card of environment code 2: TIN under ".6", TaxCore API under ".5".
    std::vector<CertificateExtension> extensions = {
        {"1.3.6.1.4.1.49952.5.2.6", "123456789"},
        {"1.3.6.1.4.1.49952.5.2.5", "https://api.sandbox.taxcore.test"},
    };
    bool criticalTaxCoreExtensions = false;
    int validDays = 365;
};

// A test CA (one per test run) and a card certificate issued by it for a fresh card-held RSA
// key. The card certificate carries a keyUsage extension (2.5.29.15) ahead of the given ones.
struct CardIdentity {
    std::string uid;
    PKey caKey;
    Bytes caCertificateDer;
    PKey cardKey;
    Bytes certificateDer;
};

CardIdentity makeCardIdentity(const CardIdentityOptions& options = {});

// A TLS server of the tests: a server CA of its own (one per call, apart from the card CA)
// and a certificate it issued for the key, valid for the host names and IP addresses given
// (subjectAltName), for server authentication.
struct ServerIdentity {
    PKey caKey;
    Bytes caCertificateDer;
    PKey key;
    Bytes certificateDer;
};

ServerIdentity makeServerIdentity(const std::vector<std::string>& dnsNames = {"localhost"},
                                  const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

// PEM texts and files. The private-key file is made readable by its owner only. Readers
// give an empty result (no certificates, a null key) when the file cannot be read.
std::string certificatePem(const Bytes& der);
std::string privateKeyPem(const PKey& key);
bool writeCertificatePem(const Bytes& der, const std::string& path);
bool writePrivateKeyPem(const PKey& key, const std::string& path);
std::vector<Bytes> readCertificatesPem(const std::string& path);
PKey readPrivateKeyPem(const std::string& path);

} // namespace orvane::test
