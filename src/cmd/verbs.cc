#include "cmd/verbs.h"

#include "config/config.h"

namespace tindrel::cmd {
namespace {

Error notAvailable(std::string_view verb) {
  return Error(std::string(verb) + " is not available in this build");
}

}  // namespace

// TODO(now): systemd unit management.
Result<void> InstallSystemd(const std::string&) { return Fail(notAvailable("--install-systemd")); }

// TODO(now): systemd unit management.
Result<void> UninstallSystemd() { return Fail(notAvailable("--uninstall-systemd")); }

// TODO(now): systemd unit management.
Result<bool> RepairExecStart() { return Fail(notAvailable("unit repair")); }

// TODO(now): break-glass admin password.
Result<void> setAdminPassword(const config::Config&) {
  return Fail(notAvailable("--set-admin-password"));
}

// TODO(now): self-update from signed releases.
Result<void> selfUpdate(const std::string&, const std::string&, std::string_view) {
  return Fail(notAvailable("--self-update"));
}

}  // namespace tindrel::cmd
