#pragma once
// The SPKI pin of the control-plane certificate, which enrollment links and the
// server profile publish as "pin-sha256:" followed by it.

#include <string>

#include "base/error.h"
#include "crypto/cert.h"

namespace tindrel::control {

// Standard base64 (with padding, so 44 characters) of the SHA-256 of the leaf's
// DER SubjectPublicKeyInfo. Uses the parsed leaf when present, otherwise parses
// the first certificate of the chain and returns its parse error.
Result<std::string> SpkiPinB64(const crypto::Certificate& cert);

}  // namespace tindrel::control
