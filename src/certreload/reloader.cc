#include "certreload/reloader.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace tindrel::certreload {
namespace {

std::optional<std::filesystem::file_time_type> modTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

Reloader::Reloader(Private, std::string certPath, std::string keyPath, Clock clock)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)), clock_(std::move(clock)) {}

Result<std::unique_ptr<Reloader>> Reloader::New(std::string certPath, std::string keyPath,
                                                Clock clock) {
  if (!clock) {
    clock = [] { return std::chrono::steady_clock::now(); };
  }
  auto r = std::make_unique<Reloader>(Private(), std::move(certPath), std::move(keyPath),
                                      std::move(clock));
  auto loaded = r->load();
  if (!loaded) {
    return Fail(loaded.error());
  }
  return r;
}

Result<void> Reloader::load() {
  // The times are taken before reading: a renewal that lands while the old
  // pair is being read then shows up as a change at the next examination
  // instead of being recorded as already loaded.
  ModTime certMod = modTime(certPath_);
  ModTime keyMod = modTime(keyPath_);
  auto cert = crypto::LoadX509KeyPair(certPath_, keyPath_);
  if (!cert) {
    return Fail(Wrap("loading " + certPath_ + " / " + keyPath_, cert.error()));
  }
  auto next = std::make_shared<const crypto::Certificate>(std::move(*cert));
  std::unique_lock lock(mu_);
  cert_ = std::move(next);
  certMod_ = certMod;
  keyMod_ = keyMod;
  return {};
}

void Reloader::maybeReload() {
  auto now = clock_();
  {
    std::shared_lock lock(mu_);
    if (checked_ && now - *checked_ < interval_) {
      return;
    }
  }
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    // Another handshake may have examined the files in the meantime.
    if (checked_ && now - *checked_ < interval_) {
      return;
    }
    checked_ = now;
    changed = modTime(certPath_) != certMod_ || modTime(keyPath_) != keyMod_;
  }
  if (changed) {
    // A failed load keeps the previous certificate; the recorded times stay
    // as they were, so the next examination tries again.
    (void)load();
  }
}

Result<crypto::Certificate> Reloader::GetCertificate() {
  maybeReload();
  std::shared_ptr<const crypto::Certificate> current;
  {
    std::shared_lock lock(mu_);
    current = cert_;
  }
  if (!current) {
    return Fail(kNoCertificate);
  }
  return *current;
}

SysTime Reloader::NotAfter() const {
  std::shared_lock lock(mu_);
  return cert_ ? crypto::LeafNotAfter(*cert_) : SysTime{};
}

}  // namespace tindrel::certreload
