#include "certreload/reloader.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cert.h"

namespace tindrel::certreload {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("certreload_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string certPath() const { return dir_ / "admin-cert.pem"; }
  std::string keyPath() const { return dir_ / "admin-key.pem"; }

  // A new pair whose leaf expires `hours` after the test's start, which tells
  // the pairs apart.
  crypto::PEMPair newPair(int hours) {
    auto pair = crypto::GenerateSelfSigned({.CommonName = "admin",
                                            .Serial = static_cast<uint64_t>(hours),
                                            .NotBefore = base_ - 1h,
                                            .NotAfter = base_ + std::chrono::hours(hours)});
    EXPECT_TRUE(pair.has_value());
    return pair.value_or(crypto::PEMPair{});
  }

  // Writes a file with a modification time of its own, as a renewal would;
  // two writes within one clock tick would otherwise look alike.
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++stamps_));
  }

  void install(const crypto::PEMPair& pair) {
    write(certPath(), pair.CertPEM);
    write(keyPath(), pair.KeyPEM);
  }

  Clock clock() {
    return [this] { return now_.load(); };
  }

  SysTime expiry(int hours) const { return base_ + std::chrono::hours(hours); }

  // The expiry of the certificate a handshake gets now.
  SysTime served(Reloader& r) {
    auto cert = r.GetCertificate();
    EXPECT_TRUE(cert.has_value());
    return cert ? crypto::LeafNotAfter(*cert) : SysTime{};
  }

  fs::path dir_;
  SysTime base_;
  int stamps_ = 0;
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

TEST_F(ReloaderTest, NewLoadsThePairAtOnce) {
  install(newPair(10));
  auto r = Reloader::New(certPath(), keyPath(), clock());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->NotAfter(), expiry(10));
  EXPECT_EQ(served(**r), expiry(10));
}

TEST_F(ReloaderTest, NewFailsWithTheLoadError) {
  auto r = Reloader::New(certPath(), keyPath(), clock());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "loading " + certPath() + " / " + keyPath() + ": open " +
                                  certPath() + ": No such file or directory");
}

TEST_F(ReloaderTest, ServesRenewedFilesOnceThirtySecondsHavePassed) {
  install(newPair(10));
  auto r = Reloader::New(certPath(), keyPath(), clock());
  ASSERT_TRUE(r.has_value());
  Reloader& reloader = **r;
  // The first handshake examines the files and finds them unchanged.
  EXPECT_EQ(served(reloader), expiry(10));

  install(newPair(20));
  now_ = now_.load() + 29s;
  EXPECT_EQ(served(reloader), expiry(10));
  EXPECT_EQ(reloader.NotAfter(), expiry(10));

  now_ = now_.load() + 1s;
  EXPECT_EQ(served(reloader), expiry(20));
  EXPECT_EQ(reloader.NotAfter(), expiry(20));
}

TEST_F(ReloaderTest, KeepsTheOldPairWhenTheRenewalDoesNotLoad) {
  install(newPair(10));
  auto r = Reloader::New(certPath(), keyPath(), clock());
  ASSERT_TRUE(r.has_value());
  Reloader& reloader = **r;
  EXPECT_EQ(served(reloader), expiry(10));

  // Only the key is replaced, by one that does not match the certificate.
  crypto::PEMPair next = newPair(20);
  write(keyPath(), next.KeyPEM);
  now_ = now_.load() + 30s;
  EXPECT_EQ(served(reloader), expiry(10));

  // A vanished certificate file does not take the old pair out of service either.
  fs::remove(certPath());
  now_ = now_.load() + 30s;
  EXPECT_EQ(served(reloader), expiry(10));

  // Once the matching certificate arrives, the next examination picks it up.
  write(certPath(), next.CertPEM);
  now_ = now_.load() + 30s;
  EXPECT_EQ(served(reloader), expiry(20));
}

TEST_F(ReloaderTest, LooksAtTheFilesOnlyWhenTheyChanged) {
  install(newPair(10));
  auto r = Reloader::New(certPath(), keyPath(), clock());
  ASSERT_TRUE(r.has_value());
  Reloader& reloader = **r;
  auto first = reloader.GetCertificate();
  ASSERT_TRUE(first.has_value());

  now_ = now_.load() + 1h;
  auto again = reloader.GetCertificate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->Leaf.get(), again->Leaf.get()) << "unchanged files are not loaded again";
}

TEST_F(ReloaderTest, HandshakesSeeWholePairsWhileRenewalsHappen) {
  std::vector<crypto::PEMPair> pairs;
  for (int hours = 10; hours < 15; ++hours) {
    pairs.push_back(newPair(hours));
  }
  install(pairs[0]);
  auto r = Reloader::New(certPath(), keyPath(), clock());
  ASSERT_TRUE(r.has_value());
  Reloader& reloader = **r;

  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::jthread> handshakes;
  for (int i = 0; i < 4; ++i) {
    handshakes.emplace_back([&] {
      while (!stop) {
        auto cert = reloader.GetCertificate();
        if (!cert || X509_check_private_key(cert->Leaf.get(), cert->Key.get()) != 1) {
          ++bad;
        }
      }
    });
  }
  for (size_t i = 1; i < pairs.size(); ++i) {
    install(pairs[i]);
    now_ = now_.load() + 30s;
    // Renewed files are picked up by whichever handshake examines them next.
    while (reloader.NotAfter() != expiry(10 + static_cast<int>(i))) {
      std::this_thread::yield();
    }
  }
  stop = true;
  handshakes.clear();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tindrel::certreload
