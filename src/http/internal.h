#pragma once
// Helpers shared by the HTTP records, the router and the protocol code; not part
// of the component's interface.

#include <optional>
#include <string>
#include <string_view>

namespace tindrel::http {

// A request target split up. Views point into the target text.
struct Target {
  std::string_view Authority;  // absolute form only
  std::string_view RawPath;    // as received, "/" when absent
  std::string_view RawQuery;   // after "?"
  std::string Path;            // RawPath percent-decoded
};

// Origin form ("/a?b"), absolute form ("http://h/a") or "*"; nullopt otherwise or
// on a bad percent escape.
std::optional<Target> ParseTarget(std::string_view target);

// Percent-decoding of a path ("+" stays); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);

// Lexical path cleaning: no empty, "." or ".." elements; "/" for an empty path.
std::string CleanPath(std::string_view p);

bool IsTokenChar(unsigned char c);
bool IsToken(std::string_view s);

}  // namespace tindrel::http
