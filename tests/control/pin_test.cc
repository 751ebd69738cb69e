#include "control/pin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/cert.h"

namespace tindrel::control {
namespace {

using namespace std::chrono_literals;

crypto::SelfSignedTemplate testTemplate(uint64_t serial) {
  SysTime now = std::chrono::system_clock::now();
  return {.CommonName = "tindrel-server", .Serial = serial, .NotBefore = now - 1h,
          .NotAfter = now + 1h};
}

crypto::Certificate mustPair(const std::string& certPEM, const std::string& keyPEM) {
  auto cert = crypto::X509KeyPair(certPEM, keyPEM);
  EXPECT_TRUE(cert.has_value()) << cert.error().Text();
  return cert.value_or(crypto::Certificate{});
}

std::string mustPin(const crypto::Certificate& cert) {
  auto pin = SpkiPinB64(cert);
  EXPECT_TRUE(pin.has_value()) << pin.error().Text();
  return pin.value_or("");
}

// The pin as the openssl command line computes it from the certificate file.
std::string opensslPin(const std::string& certPEM) {
  auto path = std::filesystem::temp_directory_path() /
              ("pin_test_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << certPEM;
  std::string cmd = "openssl x509 -in " + path.string() +
                    " -pubkey -noout | openssl pkey -pubin -outform DER"
                    " | openssl dgst -sha256 -binary | base64";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) {
      out.append(buf, n);
    }
    ::pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

TEST(SpkiPinB64, IsTheBase64SHA256OfTheSubjectPublicKeyInfo) {
  auto pair = crypto::GenerateSelfSigned(testTemplate(1));
  ASSERT_TRUE(pair.has_value());
  std::string pin = mustPin(mustPair(pair->CertPEM, pair->KeyPEM));
  EXPECT_EQ(pin.size(), 44u);
  EXPECT_EQ(pin.back(), '=');
  EXPECT_EQ(pin, opensslPin(pair->CertPEM));
}

TEST(SpkiPinB64, FollowsTheKeyNotTheCertificate) {
  auto key = crypto::GenerateP256Key();
  ASSERT_TRUE(key.has_value());
  auto keyPEM = crypto::EncodeSEC1PEM(**key);
  auto first = crypto::CreateSelfSignedPEM(testTemplate(1), **key);
  auto renewed = crypto::CreateSelfSignedPEM(testTemplate(2), **key);
  auto other = crypto::GenerateSelfSigned(testTemplate(1));
  ASSERT_TRUE(keyPEM && first && renewed && other);
  ASSERT_NE(*first, *renewed);

  std::string pin = mustPin(mustPair(*first, *keyPEM));
  EXPECT_EQ(mustPin(mustPair(*renewed, *keyPEM)), pin);
  EXPECT_NE(mustPin(mustPair(other->CertPEM, other->KeyPEM)), pin);
}

TEST(SpkiPinB64, ParsesTheChainWhenNoLeafIsHeldAndReportsBadDER) {
  auto pair = crypto::GenerateSelfSigned(testTemplate(1));
  ASSERT_TRUE(pair.has_value());
  crypto::Certificate cert = mustPair(pair->CertPEM, pair->KeyPEM);
  std::string pin = mustPin(cert);
  cert.Leaf.reset();
  EXPECT_EQ(mustPin(cert), pin);

  cert.Chain = {"not a certificate"};
  auto bad = SpkiPinB64(cert);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("parse certificate: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace tindrel::control
