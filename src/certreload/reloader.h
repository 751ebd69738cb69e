#pragma once
// Serves a TLS certificate from a certificate file and a key file that an
// outside tool may renew while the server runs. The Reloader owns the current
// certificate; its reader-writer lock guards the certificate, the recorded
// modification times and the time of the last examination.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "crypto/cert.h"

namespace tindrel::certreload {

inline const Error kNoCertificate = Error::Fixed("no certificate loaded");

// The clock that paces examinations of the files.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Reloader {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Loads the pair at once and fails with the load error ("loading <cert> /
  // <key>: <cause>"). An empty clock means the steady clock.
  static Result<std::unique_ptr<Reloader>> New(std::string certPath, std::string keyPath,
                                               Clock clock = {});

  // The per-handshake certificate callback: at most once per 30 seconds of
  // handshake activity it checks the files' modification times and reloads the
  // pair when either changed; a pair that fails to load leaves the previous
  // certificate in service and is tried again at the next examination.
  // Returns kNoCertificate when none is loaded. Safe from any thread; fits
  // crypto::TLSServerSettings::GetCertificate through a lambda.
  Result<crypto::Certificate> GetCertificate();

  // The current leaf's expiry, or the zero time when there is none. Safe from
  // any thread.
  SysTime NotAfter() const;

  // Only New makes one.
  Reloader(Private, std::string certPath, std::string keyPath, Clock clock);

 private:
  using ModTime = std::optional<std::filesystem::file_time_type>;

  Result<void> load();
  void maybeReload();

  const std::string certPath_;
  const std::string keyPath_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const crypto::Certificate> cert_;  // Guarded by mu_.
  ModTime certMod_;                                  // Guarded by mu_; empty: not examinable.
  ModTime keyMod_;                                   // Guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> checked_;  // Guarded by mu_.
  const std::chrono::steady_clock::duration interval_ = std::chrono::seconds(30);
  const Clock clock_;
};

}  // namespace tindrel::certreload
