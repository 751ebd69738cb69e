#include "cmd/cert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fileutil.h"
#include "base/log.h"
#include "config/config.h"
#include "crypto/crypto.h"

namespace tindrel::cmd {
namespace {

constexpr std::string_view kCommonName = "tindrel-server";
constexpr uint64_t kSerialMask = (uint64_t{1} << 62) - 1;

// Ten calendar years later, at the same UTC time of day. A 29 February with
// no counterpart becomes 1 March.
SysTime tenYearsAfter(SysTime t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day date(day);
  year_month_day later(date.year() + years(10), date.month(), date.day());
  return sys_days(later) + (t - day);
}

// A uniformly random serial number in [0, 2^62 - 1].
Result<uint64_t> randomSerial() {
  auto bytes = crypto::RandomBytes(sizeof(uint64_t));
  if (!bytes) {
    return Fail(bytes.error());
  }
  uint64_t serial = 0;
  std::memcpy(&serial, bytes->data(), sizeof serial);
  return serial & kSerialMask;
}

// Replaces the file's contents; a new file gets `mode`, an existing one keeps
// its permission bits.
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return Fail(Wrap("open " + path, Error::FromErrno(errno)));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      Error err = Wrap("write " + path, Error::FromErrno(errno));
      ::close(fd);
      return Fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    return Fail(Wrap("close " + path, Error::FromErrno(errno)));
  }
  return {};
}

std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

Result<crypto::Certificate> loadOrCreateCert(const config::Config& cfg) {
  bool configured = !cfg.TLSCert.empty();
  std::string certPath = configured ? cfg.TLSCert : joinPath(cfg.StateDir, "tls-cert.pem");
  std::string keyPath = configured ? cfg.TLSKey : joinPath(cfg.StateDir, "tls-key.pem");

  auto loaded = crypto::LoadX509KeyPair(certPath, keyPath);
  if (loaded) {
    return loaded;
  }
  if (configured) {
    return Fail(Wrap("loading configured cert " + certPath, loaded.error()));
  }

  // Any failure to load the generated pair (missing, unreadable, damaged or
  // mismatched files) makes a new one; the old files are overwritten.
  auto serial = randomSerial();
  if (!serial) {
    return Fail(serial.error());
  }
  SysTime now = std::chrono::system_clock::now();
  auto pair = crypto::GenerateSelfSigned({.CommonName = std::string(kCommonName),
                                          .Serial = *serial,
                                          .NotBefore = now - std::chrono::hours(1),
                                          .NotAfter = tenYearsAfter(now)});
  if (!pair) {
    return Fail(pair.error());
  }
  if (auto made = MakeDirAll(cfg.StateDir, 0700); !made) {
    return Fail(made.error());
  }
  if (auto wrote = writeFile(certPath, pair->CertPEM, 0644); !wrote) {
    return Fail(wrote.error());
  }
  if (auto wrote = writeFile(keyPath, pair->KeyPEM, 0600); !wrote) {
    return Fail(wrote.error());
  }
  log::Info("generated self-signed certificate", {{"cert", certPath}});
  return crypto::X509KeyPair(pair->CertPEM, pair->KeyPEM);
}

}  // namespace tindrel::cmd
