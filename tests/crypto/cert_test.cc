#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "crypto/cert.h"

namespace tindrel::crypto {
namespace {

using namespace std::chrono_literals;

SelfSignedTemplate testTemplate(uint64_t serial = 42) {
  SysTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return {.CommonName = "tindrel-server",
          .Serial = serial,
          .NotBefore = now - 1h,
          .NotAfter = now + 24h};
}

PEMPair mustGenerate(const SelfSignedTemplate& tmpl = testTemplate()) {
  auto pair = GenerateSelfSigned(tmpl);
  EXPECT_TRUE(pair.has_value()) << pair.error().Text();
  return pair.value_or(PEMPair{});
}

std::string pkcs8PEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int countBlocks(const std::string& pem, const std::string& type) {
  int n = 0;
  for (size_t at = 0; (at = pem.find("-----BEGIN " + type + "-----", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  return n;
}

TEST(GenerateSelfSigned, WritesOneCertificateAndOneSEC1KeyBlock) {
  PEMPair pair = mustGenerate();
  EXPECT_EQ(countBlocks(pair.CertPEM, "CERTIFICATE"), 1);
  EXPECT_EQ(pair.KeyPEM.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << pair.KeyPEM;
  EXPECT_EQ(pair.KeyPEM.find("-----BEGIN", 1), std::string::npos);
  EXPECT_TRUE(X509KeyPair(pair.CertPEM, pair.KeyPEM).has_value());
}

TEST(GenerateSelfSigned, CertificateCarriesExactlyTheServerFields) {
  SelfSignedTemplate tmpl = testTemplate(0x3fffffffffffffffULL);
  PEMPair pair = mustGenerate(tmpl);
  auto cert = X509KeyPair(pair.CertPEM, pair.KeyPEM);
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  X509* x = cert->Leaf.get();
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(serial, tmpl.Serial);

  X509_NAME* subject = X509_get_subject_name(x);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  EXPECT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn), 0);
  EXPECT_STREQ(cn, "tindrel-server");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  EXPECT_EQ(LeafNotAfter(*cert), tmpl.NotAfter);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days * 86400 + secs, 25 * 3600);

  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_get_pubkey(x), EVP_PKEY_free);
  EXPECT_EQ(X509_verify(x, pub.get()), 1) << "self-signed by its own key";
  char group[32] = {};
  size_t groupLen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub.get(), group, sizeof group, &groupLen), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)),
      EXTENDED_KEY_USAGE_free);
  ASSERT_TRUE(eku);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);

  int crit = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr)),
      BASIC_CONSTRAINTS_free);
  ASSERT_TRUE(bc) << "basic constraints present";
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);

  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_ext_count(x), 3);
}

TEST(X509KeyPair, AcceptsAChainAndAPKCS8Key) {
  PEMPair leaf = mustGenerate();
  PEMPair other = mustGenerate(testTemplate(7));
  auto first = X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
  ASSERT_TRUE(first.has_value());

  // A chain with a foreign block in between, and the same key in PKCS #8 form.
  std::string chainPEM = leaf.CertPEM + "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" +
                         other.CertPEM;
  auto cert = X509KeyPair(chainPEM, pkcs8PEM(first->Key.get()));
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  ASSERT_EQ(cert->Chain.size(), 2u);
  EXPECT_EQ(cert->Chain[0], first->Chain[0]);
  EXPECT_EQ(X509_cmp(cert->Leaf.get(), first->Leaf.get()), 0);
}

TEST(X509KeyPair, ReportsWhyAPairIsRefused) {
  PEMPair a = mustGenerate();
  PEMPair b = mustGenerate();
  std::string damaged = a.CertPEM;
  damaged[damaged.find('\n') + 1] = 'A';  // the outer SEQUENCE tag
  struct Case {
    std::string name, certPEM, keyPEM, wantPrefix;
  } cases[] = {
      {"empty certificate", "", a.KeyPEM, "failed to find any PEM data in certificate input"},
      {"key as certificate", a.KeyPEM, a.KeyPEM,
       "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
       "of the following types: [EC PRIVATE KEY]"},
      {"damaged certificate", damaged, a.KeyPEM, "parse certificate: "},
      {"no key", a.CertPEM, "", "parse private key: "},
      {"certificate as key", a.CertPEM, a.CertPEM, "parse private key: "},
      {"other key", a.CertPEM, b.KeyPEM,
       "private key does not match public key: key values mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = X509KeyPair(c.certPEM, c.keyPEM);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().rfind(c.wantPrefix, 0), 0u) << got.error().Text();
  }
}

TEST(X509KeyPair, RefusesALeafWhosePublicKeyDoesNotDecode) {
  PEMPair a = mustGenerate();
  auto cert = X509KeyPair(a.CertPEM, a.KeyPEM);
  ASSERT_TRUE(cert.has_value());
  auto spki = LeafPublicKeyInfo(*cert);
  ASSERT_TRUE(spki.has_value());
  // Move the point off the curve (unsigned signature; parsing comes first).
  std::string der = cert->Chain[0];
  size_t at = der.find(*spki);
  ASSERT_NE(at, std::string::npos);
  der[at + spki->size() - 1] ^= 0x01;
  std::string pem = "-----BEGIN CERTIFICATE-----\n" + Base64Encode(der) +
                    "\n-----END CERTIFICATE-----\n";
  auto got = X509KeyPair(pem, a.KeyPEM);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("parse certificate: ", 0), 0u) << got.error().Text();
}

TEST(X509KeyPair, RefusesAnEncryptedKeyWithoutPrompting) {
  PEMPair a = mustGenerate();
  auto cert = X509KeyPair(a.CertPEM, a.KeyPEM);
  ASSERT_TRUE(cert.has_value());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), cert->Key.get(), EVP_aes_128_cbc(), nullptr,
                                          0, nullptr, pass),
            1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  auto got = X509KeyPair(a.CertPEM, std::string(data, static_cast<size_t>(n)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("parse private key: ", 0), 0u) << got.error().Text();
}

TEST(LoadX509KeyPair, NamesTheFileItCouldNotOpen) {
  auto got = LoadX509KeyPair("/nonexistent/tls-cert.pem", "/nonexistent/tls-key.pem");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "open /nonexistent/tls-cert.pem: No such file or directory");
  EXPECT_EQ(got.error().Code(), std::errc::no_such_file_or_directory);
}

TEST(LoadX509KeyPair, ReadsBothFiles) {
  PEMPair a = mustGenerate();
  auto dir = std::filesystem::temp_directory_path() /
             ("cert_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "c.pem") << a.CertPEM;
  std::ofstream(dir / "k.pem") << a.KeyPEM;
  auto got = LoadX509KeyPair(dir / "c.pem", dir / "k.pem");
  auto noKey = LoadX509KeyPair(dir / "c.pem", dir / "missing.pem");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Chain.size(), 1u);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().Text(),
            "open " + (dir / "missing.pem").string() + ": No such file or directory");
}

TEST(LeafPublicKeyInfo, ParsesTheChainWhenNoLeafIsHeld) {
  PEMPair a = mustGenerate();
  auto cert = X509KeyPair(a.CertPEM, a.KeyPEM);
  ASSERT_TRUE(cert.has_value());
  auto withLeaf = LeafPublicKeyInfo(*cert);
  ASSERT_TRUE(withLeaf.has_value());

  Certificate chainOnly{.Chain = cert->Chain, .Key = cert->Key, .Leaf = nullptr};
  auto fromChain = LeafPublicKeyInfo(chainOnly);
  ASSERT_TRUE(fromChain.has_value());
  EXPECT_EQ(*fromChain, *withLeaf);
  EXPECT_EQ(LeafNotAfter(chainOnly), SysTime{});

  Certificate broken{.Chain = {"not DER"}, .Key = nullptr, .Leaf = nullptr};
  auto bad = LeafPublicKeyInfo(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("parse certificate: ", 0), 0u) << bad.error().Text();
  EXPECT_FALSE(LeafPublicKeyInfo(Certificate{}).has_value());
}

}  // namespace
}  // namespace tindrel::crypto
