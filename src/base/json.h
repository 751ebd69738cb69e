#pragma once
// JSON output in the system's two styles. Records are nlohmann::ordered_json
// (members in the order they are set); objects built from a std::map come out
// with sorted keys.
//  - Reply: compact, "<", ">" and "&" as they are, one trailing newline.
//  - Stored: two-space indentation, "<", ">" and "&" escaped as \u003c, \u003e,
//    \u0026, no trailing newline.
// Invalid UTF-8 is replaced, never thrown about.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel {

using Json = nlohmann::ordered_json;

std::string ReplyJSON(const Json& v);
std::string StoredJSON(const Json& v);
// Compact, without a trailing newline.
std::string CompactJSON(const Json& v);

// Arrays and objects nested deeper than this are not accepted.
inline constexpr int kMaxJSONDepth = 512;

// Parses without throwing; nullopt on malformed input and on input nested
// deeper than kMaxJSONDepth.
std::optional<Json> ParseJSON(std::string_view text);

}  // namespace tindrel
