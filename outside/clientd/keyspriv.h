// Inside clientlink: the keys' OpenSSL objects and the fingerprint of a certificate.
#pragma once

#include <openssl/x509.h>

#include <string>

struct ClKeys {
  EVP_PKEY* key;
  X509* cert;
};

// The SHA-256 fingerprint of cert in lower-case hex; "" for none.
std::string ClCertFingerprint(X509* cert);
