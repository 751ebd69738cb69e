/*
 * Wraps OpenSSL's random source, SHA-256, HMAC-SHA256, HKDF and constant-time comparison behind
 * functions on strings. It also provides OpenSSLErrorText, which turns the thread's error queue
 * into one message. Functions that can fail return a Result carrying that message.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "base/encoding.h"

namespace tindrel::crypto {

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  unsigned long next;
  // Draining the whole queue leaves it empty for the next operation and keeps the last code that
  // was queued.
  while ((next = ERR_get_error()) != 0) {
    code = next;  // keep the deepest reason
  }
  if (code == 0) {
    return "unknown OpenSSL error";
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  // The bare reason string is preferred; the full formatted code is the fallback when OpenSSL has
  // no reason text.
  return reason != nullptr ? std::string(reason) : std::string(buf);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // An n of 0 returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source: " + OpenSSLErrorText());
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) {
    return Fail(b.error());
  }
  // Two hex characters per byte, so an n of 16 gives 32 characters.
  return HexEncode(*b);
}

Digest256 SHA256(std::string_view data) {
  // The call below needs the global qualifier, because the unqualified name would otherwise find
  // this function itself.
  Digest256 d{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string SHA256Hex(std::string_view data) {
  Digest256 d = SHA256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Digest256 HMACSHA256(std::string_view key, std::string_view data) {
  Digest256 d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len);
  return d;
}

Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  // outLen goes in as the requested length and is updated by EVP_PKEY_derive to the number of
  // bytes it wrote.
  size_t outLen = length;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(secret), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen) <= 0) {
    return Fail("hkdf: " + OpenSSLErrorText());
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Two empty strings compare equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tindrel::crypto
