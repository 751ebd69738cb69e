#pragma once
// The dispatch behind main: load the configuration, then run exactly one
// action (usage, version, an operator verb or serve) and return its error.

#include <span>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tindrel::cmd {

// Returned by run after it wrote the usage text because no verb was given
// outside systemd; main exits with status 2 on it and logs nothing.
inline const Error kNoVerb = Error::Fixed("no verb given");

// The short usage text shown when no verb is given.
std::string UsageText();

// args are the arguments after the program name. Reads INVOCATION_ID and
// everything Load reads through env; writes the usage text to env.Stderr and
// the version to standard output.
Result<void> run(std::span<const std::string> args, const config::Env& env);

}  // namespace tindrel::cmd
