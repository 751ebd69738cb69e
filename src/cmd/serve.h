#pragma once
// The serve action: builds every component, binds the listeners and runs until
// a termination signal (orderly shutdown) or the first listener failure.

#include "base/error.h"

namespace tindrel::config {
struct Config;
}

namespace tindrel::cmd {

Result<void> serve(const config::Config& cfg);

}  // namespace tindrel::cmd
