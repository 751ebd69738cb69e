#pragma once
// X.509 certificates with their private keys, as TLS servers present them, and
// the generation of self-signed server certificates on ECDSA P-256 keys.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tindrel::crypto {

// A certificate chain with its private key. Copies share the key and leaf.
struct Certificate {
  std::vector<std::string> Chain;  // DER certificates, leaf first
  std::shared_ptr<EVP_PKEY> Key;
  std::shared_ptr<X509> Leaf;      // the parsed leaf; may be empty
};

// Loads a PEM certificate chain and a PEM private key (any type OpenSSL reads)
// and checks that the key matches the leaf.
Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);
// The same from PEM texts in memory.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// The DER SubjectPublicKeyInfo of the leaf: the parsed Leaf when present,
// otherwise the first certificate of Chain, parsed here (its parse error is
// returned).
Result<std::string> LeafPublicKeyInfo(const Certificate& cert);
// The leaf's not-after time, or the zero time when there is no parsed Leaf.
SysTime LeafNotAfter(const Certificate& cert);

// What varies between self-signed server certificates.
struct SelfSignedTemplate {
  std::string CommonName;
  uint64_t Serial = 0;
  SysTime NotBefore{};
  SysTime NotAfter{};  // times are cut to whole seconds
};

// A certificate and its private key as PEM texts.
struct PEMPair {
  std::string CertPEM;
  std::string KeyPEM;
};

// A new ECDSA key on the NIST P-256 curve from the system's secure random source.
Result<std::shared_ptr<EVP_PKEY>> GenerateP256Key();

// Builds an X.509 v3 certificate for `key`, self-signed with ECDSA and
// SHA-256: subject and issuer hold only the common name; key usage digital
// signature, extended key usage server authentication, basic constraints
// present and not a CA (no path length); no subject alternative names.
// Returns one PEM block of type "CERTIFICATE". `key` must be an EC key.
Result<std::string> CreateSelfSignedPEM(const SelfSignedTemplate& tmpl, EVP_PKEY& key);

// The SEC 1 (RFC 5915) encoding of an EC private key as one PEM block of type
// "EC PRIVATE KEY".
Result<std::string> EncodeSEC1PEM(EVP_PKEY& key);

// A new P-256 key and its self-signed certificate (CreateSelfSignedPEM), with
// the key encoded by EncodeSEC1PEM.
Result<PEMPair> GenerateSelfSigned(const SelfSignedTemplate& tmpl);

}  // namespace tindrel::crypto
