#include "cmd/serve.h"

namespace tindrel::cmd {

// TODO(now): assemble the listeners.
Result<void> serve(const config::Config&) { return Fail("serve is not available in this build"); }

}  // namespace tindrel::cmd
