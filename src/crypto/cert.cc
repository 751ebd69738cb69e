/*
 * Loads PEM certificate chains with their private keys into Certificate records, and builds
 * self-signed ECDSA P-256 server certificates with SEC 1 encoded keys. Loading splits the PEM text
 * into DER certificate blocks, parses each one, takes the first as the leaf and checks the private
 * key against it. Generation makes a key, fills in and signs a v3 certificate, and writes both as
 * PEM through memory BIOs. Each OpenSSL step clears the error queue first, so OpenSSLErrorText
 * reports that step's own reason.
 */
#include "crypto/cert.h"

#include <chrono>
#include <climits>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fileutil.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace tindrel::crypto {
namespace {

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)>;

constexpr std::string_view kCertificateBlock = "CERTIFICATE";

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }
std::shared_ptr<X509> ownX509(X509* x) { return {x, X509_free}; }

// BIO_new_mem_buf takes an int length, so larger inputs yield a null BIO, which callers report as
// an error. The BIO reads the data in place, so the text must outlive it.
BIOPtr memoryBIO(std::string_view data) {
  if (data.size() > INT_MAX) {
    return {nullptr, BIO_free};
  }
  return {BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free};
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // Copies whatever the memory BIO holds; an empty or failed BIO gives an empty string.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Never asks for a pass phrase: an encrypted key simply fails to load instead
// of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The DER certificates of every "CERTIFICATE" block, in order; other blocks
// are skipped.
Result<std::vector<std::string>> certificateBlocks(std::string_view certPEM) {
  BIOPtr bio = memoryBIO(certPEM);
  if (!bio) {
    return Fail("certificate input: " + OpenSSLErrorText());
  }
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  bool anyBlock = false;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio fails both at the end of input and on bad data. Only a PEM no-start-line error
    // means there are no further blocks; any other error is a real parse failure.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return Fail("certificate PEM: " + OpenSSLErrorText());
    }
    anyBlock = true;
    if (std::string_view(name) == kCertificateBlock) {
      // data holds the block's decoded DER bytes, which are copied here before the buffers OpenSSL
      // allocated are freed below.
      chain.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    } else {
      skipped.emplace_back(name);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Input with no PEM block at all and input with only non-certificate blocks fail with different
  // messages; the latter names the skipped types, such as a lone PRIVATE KEY block.
  if (!anyBlock) {
    return Fail("failed to find any PEM data in certificate input");
  }
  if (chain.empty()) {
    return Fail(
        "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
        "of the following types: " +
        ListText(skipped));
  }
  return chain;
}

Result<std::shared_ptr<X509>> parseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ERR_clear_error();
  // d2i_X509 decodes one certificate from the start of der and advances p; any bytes after it are
  // not examined.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    return Fail("parse certificate: " + OpenSSLErrorText());
  }
  return ownX509(x);
}

Result<void> setTime(ASN1_TIME* field, SysTime t) {
  // Floored to whole seconds, so a time 12.9 s after the epoch is stored as 12 s.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (ASN1_TIME_set(field, static_cast<time_t>(secs)) == nullptr) {
    return Fail("certificate validity: " + OpenSSLErrorText());
  }
  return {};
}

Result<void> addExtension(X509& cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // The certificate is passed as both issuer and subject because it is self-signed.
  X509V3_set_ctx(&ctx, &cert, &cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
  // value uses OpenSSL's configuration syntax, such as critical,CA:FALSE, and the extension is
  // appended after any existing ones.
  if (!ext || X509_add_ext(&cert, ext.get(), -1) != 1) {
    return Fail("certificate extension: " + OpenSSLErrorText());
  }
  return {};
}

}  // namespace

Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = ReadFile(certFile);
  if (!certPEM) {
    return Fail(certPEM.error());
  }
  auto keyPEM = ReadFile(keyFile);
  if (!keyPEM) {
    return Fail(keyPEM.error());
  }
  return X509KeyPair(*certPEM, *keyPEM);
}

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto chain = certificateBlocks(certPEM);
  if (!chain) {
    return Fail(chain.error());
  }
  Certificate out;
  for (const std::string& der : *chain) {
    // Every certificate of the chain must parse; the first is the leaf.
    auto parsed = parseDER(der);
    if (!parsed) {
      return Fail(parsed.error());
    }
    if (!out.Leaf) {
      // OpenSSL defers decoding the public key; a leaf whose key does not
      // decode is as unusable as one that does not parse.
      if (X509_get0_pubkey(parsed->get()) == nullptr) {
        return Fail("parse certificate: " + OpenSSLErrorText());
      }
      out.Leaf = *parsed;
    }
  }
  // Chain keeps the DER of every block, the leaf included, while Leaf holds only the leaf's parsed
  // form.
  out.Chain = std::move(*chain);

  BIOPtr bio = memoryBIO(keyPEM);
  ERR_clear_error();
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    return Fail("parse private key: " + OpenSSLErrorText());
  }
  out.Key = ownKey(key);
  ERR_clear_error();
  // Compares the private key with the leaf's public key, so a key that belongs to another member
  // of the chain fails.
  if (X509_check_private_key(out.Leaf.get(), out.Key.get()) != 1) {
    return Fail("private key does not match public key: " + OpenSSLErrorText());
  }
  return out;
}

Result<std::string> LeafPublicKeyInfo(const Certificate& cert) {
  std::shared_ptr<X509> leaf = cert.Leaf;
  // A record without a parsed leaf is served from its first DER entry, which is parsed for this
  // call only.
  if (!leaf) {
    if (cert.Chain.empty()) {
      return Fail("certificate chain is empty");
    }
    auto parsed = parseDER(cert.Chain.front());
    if (!parsed) {
      return Fail(parsed.error());
    }
    leaf = *parsed;
  }
  ERR_clear_error();
  unsigned char* der = nullptr;
  // With der null, i2d allocates the output buffer itself; that buffer is copied into out and then
  // freed.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf.get()), &der);
  if (n <= 0) {
    return Fail("encode public key: " + OpenSSLErrorText());
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

SysTime LeafNotAfter(const Certificate& cert) {
  if (!cert.Leaf) {
    return SysTime{};
  }
  std::tm tm{};
  // Without a leaf or a readable time, the zero SysTime is returned instead of an error.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.Leaf.get()), &tm) != 1) {
    return SysTime{};
  }
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, hence the +1900 and the +1; the fields are read
  // as UTC through sys_days.
  auto date = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       day(static_cast<unsigned>(tm.tm_mday)));
  return SysTime(date + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec));
}

Result<std::shared_ptr<EVP_PKEY>> GenerateP256Key() {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    return Fail("generate key: " + OpenSSLErrorText());
  }
  return ownKey(key);
}

Result<std::string> CreateSelfSignedPEM(const SelfSignedTemplate& tmpl, EVP_PKEY& key) {
  ERR_clear_error();
  if (EVP_PKEY_is_a(&key, "EC") != 1) {
    return Fail("create certificate: not an EC key");
  }
  X509Ptr cert(X509_new(), X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), tmpl.Serial) != 1) {
    return Fail("create certificate: " + OpenSSLErrorText());
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(tmpl.CommonName.data()),
                                 static_cast<int>(tmpl.CommonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail("certificate name: " + OpenSSLErrorText());
  }
  // The list is built first, so both times are set before either result is checked, and the first
  // failure is the one reported.
  for (auto r : {setTime(X509_getm_notBefore(cert.get()), tmpl.NotBefore),
                 setTime(X509_getm_notAfter(cert.get()), tmpl.NotAfter)}) {
    if (!r) {
      return Fail(r.error());
    }
  }
  // The subject public key comes from the same key that signs below, which is what makes the
  // certificate self-signed.
  if (X509_set_pubkey(cert.get(), &key) != 1) {
    return Fail("certificate public key: " + OpenSSLErrorText());
  }
  for (auto r : {addExtension(*cert, NID_key_usage, "critical,digitalSignature"),
                 addExtension(*cert, NID_ext_key_usage, "serverAuth"),
                 addExtension(*cert, NID_basic_constraints, "critical,CA:FALSE")}) {
    if (!r) {
      return Fail(r.error());
    }
  }
  // Signing must come last, because the signature covers every field set above and any later
  // change would invalidate it.
  if (X509_sign(cert.get(), &key, EVP_sha256()) <= 0) {
    return Fail("sign certificate: " + OpenSSLErrorText());
  }
  BIOPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return Fail("encode certificate: " + OpenSSLErrorText());
  }
  return bioText(out.get());
}

Result<std::string> EncodeSEC1PEM(EVP_PKEY& key) {
  ERR_clear_error();
  if (EVP_PKEY_is_a(&key, "EC") != 1) {
    return Fail("encode private key: not an EC key");
  }
  // The "type-specific" structure of an EC key is SEC 1's ECPrivateKey, which
  // PEM writes as "EC PRIVATE KEY".
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(&key, OSSL_KEYMGMT_SELECT_ALL, "PEM",
                                               "type-specific", nullptr),
                 OSSL_ENCODER_CTX_free);
  BIOPtr out(BIO_new(BIO_s_mem()), BIO_free);
  // A context with zero encoders means OpenSSL found no type-specific PEM encoder for this key;
  // this is treated as an error instead of writing nothing.
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 || !out ||
      OSSL_ENCODER_to_bio(enc.get(), out.get()) != 1) {
    return Fail("encode private key: " + OpenSSLErrorText());
  }
  return bioText(out.get());
}

Result<PEMPair> GenerateSelfSigned(const SelfSignedTemplate& tmpl) {
  // One key supplies both the certificate's public key and the returned key PEM, so the pair
  // matches.
  auto key = GenerateP256Key();
  if (!key) {
    return Fail(key.error());
  }
  auto cert = CreateSelfSignedPEM(tmpl, **key);
  if (!cert) {
    return Fail(cert.error());
  }
  auto keyPEM = EncodeSEC1PEM(**key);
  if (!keyPEM) {
    return Fail(keyPEM.error());
  }
  return PEMPair{std::move(*cert), std::move(*keyPEM)};
}

}  // namespace tindrel::crypto
