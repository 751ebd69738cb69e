// tindrel-server: the Tindrel probe server.

#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/run.h"
#include "config/config.h"

int main(int argc, char** argv) {
  using namespace tindrel;
  // Skips argv[0] when it is present; with argc 0 the vector is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = cmd::run(args, config::ProcessEnv());
  if (result) {
    return 0;
  }
  // The usage text was already written, so this exits with status 2 and no fatal log line.
  if (result.error().Is(cmd::kNoVerb)) {
    return 2;
  }
  log::Error("fatal", {{"err", result.error()}});
  return 1;
}
