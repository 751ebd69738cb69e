#pragma once
// X.509 certificates with their private keys, as TLS servers present them.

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

}  // namespace tindrel::crypto
