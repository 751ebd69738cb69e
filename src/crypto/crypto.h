#pragma once
// Hashes, MACs, key derivation and the random source, on OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tindrel::crypto {

using Digest256 = std::array<uint8_t, 32>;

// Bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// Lowercase hex of n random bytes (2n characters).
Result<std::string> RandomHex(size_t n);

Digest256 SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);
Digest256 HMACSHA256(std::string_view key, std::string_view data);
// HKDF-SHA256 (RFC 5869), extract and expand.
Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length);

// Constant-time comparison; different lengths compare unequal (in time independent
// of the contents).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The text of OpenSSL's most recent error on this thread (and clears the queue).
std::string OpenSSLErrorText();

}  // namespace tindrel::crypto
