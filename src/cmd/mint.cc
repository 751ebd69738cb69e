// The mint-enroll-token verb: a single-use enrollment link for one phone.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "cmd/cert.h"
#include "cmd/verbs.h"
#include "config/config.h"
#include "control/pin.h"
#include "control/server.h"
#include "store/store.h"

namespace tindrel::cmd {
namespace {

constexpr auto kEnrollTokenLifetime = std::chrono::hours(24);

Result<void> writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return Fail(Error::FromErrno(n < 0 ? errno : EIO));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> mintEnrollToken(const config::Config& cfg, const std::string& note) {
  auto st = store::Store::Open(cfg.StateDir);
  if (!st) {
    return Fail(Wrap("state store", st.error()));
  }
  // Creating the pair here means a link minted before the first start already
  // carries the pin the server will present.
  auto cert = loadOrCreateCert(cfg);
  if (!cert) {
    return Fail(Wrap("tls", cert.error()));
  }
  auto pin = control::SpkiPinB64(*cert);
  if (!pin) {
    return Fail(Wrap("pin", pin.error()));
  }
  if (cfg.PublicControlURL.empty()) {
    return Fail("set TINDREL_PUBLIC_URL so the link can say where to connect");
  }
  auto token = (*st)->NewEnrollToken(kEnrollTokenLifetime, note);
  if (!token) {
    return Fail(token.error());
  }
  // An operator who captured nothing must not be told it worked.
  if (auto w = writeAll(STDOUT_FILENO,
                        control::EnrollmentURI(cfg.PublicControlURL, *pin, *token) + "\n");
      !w) {
    return Fail(Wrap("write link", w.error()));
  }
  (void)writeAll(STDERR_FILENO,
                 "\nSingle use, valid 24 hours. Treat it like a password until spent.\n");
  return {};
}

}  // namespace tindrel::cmd
