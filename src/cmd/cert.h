#pragma once
// The control-plane certificate: the configured pair, or a self-signed one kept
// in the state directory and reused by every later start.

#include "base/error.h"
#include "crypto/cert.h"

namespace tindrel::config {
struct Config;
}

namespace tindrel::cmd {

// With tls-cert set, loads tls-cert and tls-key and fails with "loading
// configured cert <file>: <cause>"; nothing is generated then. Otherwise loads
// "tls-cert.pem" and "tls-key.pem" from the state directory and, when that
// fails for any reason, generates a new P-256 key and self-signed certificate,
// writes both files (creating the state directory with mode 0700) and returns
// them. Logs "generated self-signed certificate" when it generated.
Result<crypto::Certificate> loadOrCreateCert(const config::Config& cfg);

}  // namespace tindrel::cmd
