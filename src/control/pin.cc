/*
 * Derives the control certificate's SPKI pin: SHA-256 over the leaf's DER public-key info, as
 * standard base64, with any parse error passed through.
 */
#include "control/pin.h"

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace tindrel::control {

Result<std::string> SpkiPinB64(const crypto::Certificate& cert) {
  auto spki = crypto::LeafPublicKeyInfo(cert);
  if (!spki) {
    return Fail(spki.error());
  }
  crypto::Digest256 digest = crypto::SHA256(*spki);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tindrel::control
