/*
 * Converts between raw bytes and text in three encodings: lowercase hex, padded standard base64
 * and unpadded base64url. The base64 pair relies on OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock
 * and adds the stricter input checks. The base64url functions translate their alphabet and padding
 * and then call the standard base64 pair.
 */
#include "base/encoding.h"

#include <openssl/evp.h>

namespace tindrel {
namespace {

// The value of one hex digit in either case, or -1 for any other character, which HexDecode takes
// as a reason to reject the input.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0xA5 becomes "a5".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // Two digits make one byte, so an odd length can never decode.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexVal(text[2 * i]), lo = hexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, so 5 bytes need 8 characters including
  // padding.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  for (char c : text) {
    // EVP_DecodeBlock skips white space; strict decoding refuses it.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return std::nullopt;
    }
  }
  // An upper bound of three bytes per four characters; padding is trimmed below.
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  size_t pad = 0;
  // For "QQ==", EVP_DecodeBlock reports 3 bytes, and pad is 2, which leaves the 1 byte "A".
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  // Removes the trailing "=" padding, as the url form carries none.
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Characters of the standard alphabet and padding are refused, so only the url alphabet gets
    // through.
    if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // A length of 4k+1 can never be base64, while 4k+2 and 4k+3 are made whole with "=" before the
  // strict decoder runs.
  if (s.size() % 4 == 1) {
    return std::nullopt;
  }
  while (s.size() % 4 != 0) {
    s.push_back('=');
  }
  return Base64Decode(s);
}

}  // namespace tindrel
