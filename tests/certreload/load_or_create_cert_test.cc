#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/cert.h"
#include "config/config.h"
#include "control/pin.h"
#include "crypto/cert.h"

namespace tindrel::cmd {
namespace {

namespace fs = std::filesystem;

class LoadOrCreateCert : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    root_ = fs::temp_directory_path() /
            ("cert_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    cfg_.StateDir = (root_ / "var" / "tindrel").string();
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetOutputForTest({});
    fs::remove_all(root_);
    ::umask(oldMask_);
  }

  std::string certFile() const { return cfg_.StateDir + "/tls-cert.pem"; }
  std::string keyFile() const { return cfg_.StateDir + "/tls-key.pem"; }

  std::string mustPin() {
    auto cert = loadOrCreateCert(cfg_);
    EXPECT_TRUE(cert.has_value()) << cert.error().Text();
    if (!cert) {
      return "";
    }
    auto pin = control::SpkiPinB64(*cert);
    EXPECT_TRUE(pin.has_value());
    return pin.value_or("");
  }

  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  static void corrupt(const std::string& path) { std::ofstream(path, std::ios::trunc) << "junk\n"; }

  std::vector<std::string> generatedLines() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find("generated self-signed certificate") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  mode_t oldMask_ = 0;
  fs::path root_;
  config::Config cfg_;
  std::vector<std::string> lines_;
};

TEST_F(LoadOrCreateCert, GeneratesThePairOnceAndReusesIt) {
  std::string pin = mustPin();
  ASSERT_EQ(pin.size(), 44u);

  EXPECT_EQ(mode(cfg_.StateDir), 0700u);
  EXPECT_EQ(mode((root_ / "var").string()), 0700u) << "missing parents get 0700 too";
  EXPECT_EQ(mode(certFile()), 0644u);
  EXPECT_EQ(mode(keyFile()), 0600u);
  auto lines = generatedLines();
  ASSERT_EQ(lines.size(), 1u);
  // After the "YYYY/MM/DD HH:MM:SS " stamp.
  EXPECT_EQ(lines[0].substr(20), "INFO generated self-signed certificate cert=" + certFile() + "\n");

  std::ifstream key(keyFile());
  std::string firstLine;
  std::getline(key, firstLine);
  EXPECT_EQ(firstLine, "-----BEGIN EC PRIVATE KEY-----");

  // A later start (or the enrollment-link command) finds the same pair.
  EXPECT_EQ(mustPin(), pin);
  EXPECT_EQ(generatedLines().size(), 1u);
}

TEST_F(LoadOrCreateCert, ReplacesADamagedPairWithANewKey) {
  std::string pin = mustPin();
  ASSERT_FALSE(pin.empty());
  // Bits an operator chose for the existing files stay as they are.
  fs::permissions(keyFile(), fs::perms(0640));

  corrupt(keyFile());
  std::string second = mustPin();
  EXPECT_NE(second, pin);
  EXPECT_EQ(generatedLines().size(), 2u);
  EXPECT_EQ(mode(keyFile()), 0640u);

  // A certificate that does not match the key counts as damage too.
  auto other = crypto::GenerateSelfSigned({.CommonName = "other", .Serial = 1});
  ASSERT_TRUE(other.has_value());
  std::ofstream(certFile(), std::ios::trunc) << other->CertPEM;
  std::string third = mustPin();
  EXPECT_NE(third, second);
  EXPECT_EQ(generatedLines().size(), 3u);
}

TEST_F(LoadOrCreateCert, ConfiguredCertificateIsNeverGenerated) {
  cfg_.TLSCert = (root_ / "control.pem").string();
  std::ofstream(cfg_.TLSCert) << "not yet";
  auto cert = loadOrCreateCert(cfg_);
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().Text(),
            "loading configured cert " + cfg_.TLSCert + ": open : No such file or directory");
  EXPECT_FALSE(fs::exists(cfg_.StateDir));
  EXPECT_TRUE(generatedLines().empty());
}

TEST_F(LoadOrCreateCert, GenerationFailureIsTheStepsOwnError) {
  // A file where the state directory's parent should be.
  std::ofstream((root_ / "var").string()) << "x";
  auto cert = loadOrCreateCert(cfg_);
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().Text(), "mkdir " + (root_ / "var").string() + ": Not a directory");
  EXPECT_TRUE(generatedLines().empty());
}

TEST_F(LoadOrCreateCert, ConfiguredPairIsUsedAsIs) {
  auto pair = crypto::GenerateSelfSigned({.CommonName = "control.example", .Serial = 9});
  ASSERT_TRUE(pair.has_value());
  cfg_.TLSCert = (root_ / "control.pem").string();
  cfg_.TLSKey = (root_ / "control.key").string();
  std::ofstream(cfg_.TLSCert) << pair->CertPEM;
  std::ofstream(cfg_.TLSKey) << pair->KeyPEM;

  auto cert = loadOrCreateCert(cfg_);
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  auto want = crypto::X509KeyPair(pair->CertPEM, pair->KeyPEM);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(cert->Chain, want->Chain);
  EXPECT_FALSE(fs::exists(cfg_.StateDir));
}

TEST_F(LoadOrCreateCert, GeneratedCertificateIsNamedAndDatedForTheServer) {
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto cert = loadOrCreateCert(cfg_);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  X509* x = cert->Leaf.get();
  ASSERT_NE(x, nullptr);

  char cn[64] = {};
  EXPECT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn), 0);
  EXPECT_STREQ(cn, "tindrel-server");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x)), 1);
  EXPECT_LT(serial, uint64_t{1} << 62);

  // Not before: an hour before creation. Not after: ten calendar years after it.
  std::tm nb{}, na{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &nb), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &na), 1);
  time_t notBefore = ::timegm(&nb);
  time_t created = notBefore + 3600;
  EXPECT_GE(created, std::chrono::system_clock::to_time_t(before));
  EXPECT_LE(created, std::chrono::system_clock::to_time_t(after));
  std::tm c{};
  ::gmtime_r(&created, &c);
  EXPECT_EQ(na.tm_year, c.tm_year + 10);
  EXPECT_EQ(na.tm_hour * 3600 + na.tm_min * 60 + na.tm_sec,
            c.tm_hour * 3600 + c.tm_min * 60 + c.tm_sec);
  if (!(c.tm_mon == 1 && c.tm_mday == 29)) {
    EXPECT_EQ(na.tm_mon, c.tm_mon);
    EXPECT_EQ(na.tm_mday, c.tm_mday);
  }
}

}  // namespace
}  // namespace tindrel::cmd
