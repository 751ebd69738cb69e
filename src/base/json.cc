#include "base/json.h"

namespace tindrel {
namespace {

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// U+2028 and U+2029 are escaped in every style, as JSON meant for scripts must.
void escapeLineSeparators(std::string& s) {
  for (size_t i = 0; (i = s.find("\xE2\x80", i)) != std::string::npos;) {
    if (i + 2 < s.size() && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      s.replace(i, 3, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 6;
    } else {
      i += 2;
    }
  }
}

}  // namespace

std::string CompactJSON(const Json& v) {
  std::string s = dump(v, -1);
  escapeLineSeparators(s);
  return s;
}

std::string ReplyJSON(const Json& v) { return CompactJSON(v) + "\n"; }

std::string StoredJSON(const Json& v) {
  std::string s = dump(v, 2);
  escapeLineSeparators(s);
  // These three only ever occur inside strings, so a plain replace is exact.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<Json> ParseJSON(std::string_view text) {
  // Copying a value recurses once per nesting level, and the parser copies
  // while it builds objects, so a deeply nested text would overflow the stack.
  // Levels past the limit are dropped as they are read and the text refused.
  bool tooDeep = false;
  auto limitDepth = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    // depth counts the containers around the one that starts.
    bool opens = event == Json::parse_event_t::object_start ||
                 event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJSONDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  Json v = Json::parse(text, limitDepth, false);
  if (v.is_discarded() || tooDeep) {
    return std::nullopt;
  }
  return v;
}

}  // namespace tindrel
