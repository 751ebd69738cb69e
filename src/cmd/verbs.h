#pragma once
// The operator verbs run dispatches to besides serve. Each one that this build
// does not carry yet fails with "<verb> is not available in this build".

#include <string>
#include <string_view>

#include "base/error.h"

namespace tindrel::config {
struct Config;
}

namespace tindrel::cmd {

Result<void> InstallSystemd(const std::string& selfUpdateAPI);
Result<void> UninstallSystemd();
// Makes an old unit that starts the server without a verb pass --serve.
// Returns whether the unit file changed.
Result<bool> RepairExecStart();
Result<void> setAdminPassword(const config::Config& cfg);
Result<void> mintEnrollToken(const config::Config& cfg, const std::string& note);
Result<void> selfUpdate(const std::string& api, const std::string& pubKey,
                        std::string_view version);

}  // namespace tindrel::cmd
