#pragma once
// Hex (lowercase), standard base64 with padding, base64url without padding.

#include <optional>
#include <string>
#include <string_view>

namespace tindrel {

std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view bytes);  // no padding
std::optional<std::string> Base64URLDecode(std::string_view text);  // padding not accepted

}  // namespace tindrel
