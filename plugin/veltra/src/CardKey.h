#pragma once

#include "Debug.h"
#include "Secret.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

// The card-backed RSA key for OpenSSL: it carries the certificate's public numbers only, and
// its sign operation has the card sign the PKCS#1 v1.5 DigestInfo of the hash. The one file
// that knows which OpenSSL key API this is (CardKey.cpp).
namespace veltra {

class SmartCardReader;

// What the sign hook needs and OpenSSL cannot hand it: filled by the token fetch around its
// handshake, on the same thread (the hook runs inside SSL_connect).
struct SigningContext {
    SmartCardReader* g_current_reader = nullptr; // not owned; set only during the mutual-TLS request
    std::string signing_error;                   // of the latest signing on this thread
    std::string se_version;
    SecretText pin;
};

// This thread's context.
SigningContext& signingContext();

// The DigestInfo (RFC 8017, 9.2) of a SHA-1/256/384/512 hash; any other digest type as given.
Bytes CreateDigestInfo(int nid, const unsigned char* hash, unsigned int length);

// A key of the certificate's RSA public numbers whose signing goes to the card. Owned by the
// caller (EVP_PKEY_free also releases the key's signing method). Null on failure, with the
// reason in `last_error`.
EVP_PKEY* CreateSmartCardKey(X509* certificate, std::string& last_error);

} // namespace veltra
