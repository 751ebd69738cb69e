/*
 * Text helpers for quoting, joining, trimming, splitting, ASCII case handling and integer parsing.
 * Quote relies on utf8Len to keep well-formed multi-byte UTF-8 sequences as they are while
 * escaping other non-printable bytes as \xNN; the remaining functions are independent and work on
 * string_view input.
 */
#include "base/text.h"

#include <charconv>

namespace tindrel {
namespace {

// Lowercase digits, so escapes read like \x7f.
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2; F4 is the
  // highest lead that can stay within 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9 with length 2.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, code points above 0x10FFFF and UTF-16 surrogates.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // continue moves on to the next byte of the for loop, skipping the checks below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Printable ASCII is copied; DEL (0x7F) falls through to the escape branch.
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x80) {
      if (size_t n = utf8Len(s, i); n > 0) {
        out.append(s.substr(i, n));
        // Skips the continuation bytes; the loop's own increment takes the last step.
        i += n - 1;
      } else {
        // A high byte that starts no valid sequence is escaped alone, so broken UTF-8 prints one
        // \xNN per byte.
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) {
      out += sep;
    }
    out += items[i];
  }
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out(1, '[');
  // {"a", "b"} gives "[a b]", an empty list "[]".
  out.append(Join(items, " ")).push_back(']');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Empty or all-white-space input yields an empty view.
  if (b == std::string_view::npos) {
    return {};
  }
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // An empty separator returns the whole input as one piece; find would otherwise keep matching
    // at start and never advance.
    if (pos == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Adjacent separators give empty pieces: "a,,b" split at "," is {"a", "", "b"}, and a trailing
    // separator adds a final empty piece.
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; bytes of UTF-8 sequences stay as they are.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  // The sign is taken off first because from_chars into an unsigned type reads no sign; a lone "+"
  // then fails as empty.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (v > kMax + 1) {
      return std::nullopt;
    }
    // The negative range is one larger: "-9223372036854775808" gives v = kMax + 1, mapped straight
    // to INT64_MIN because negating it as int64_t would overflow.
    return v == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > kMax) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

}  // namespace tindrel
