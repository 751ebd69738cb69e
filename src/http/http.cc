/*
 * Implements the protocol-neutral HTTP helpers: percent-encoding and decoding, path cleaning,
 * request-target parsing, case-insensitive header lists, request accessors, Set-Cookie
 * serialization and canned responses. The anonymous-namespace helpers do the byte work, and the
 * public functions are thin wrappers that pick a mode, such as '+' meaning a blank in queries but
 * a literal '+' in paths. Request accessors re-parse RawQuery, Body or headers on every call and
 * cache nothing. Redirect combines several helpers: it resolves a relative location, runs
 * CleanPath, then escapes the result for the header and for the HTML body.
 */
#include "http/http.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/text.h"
#include "http/internal.h"

namespace tindrel::http {

namespace {

// Indexed by a nibble (0..15), giving upper-case hex digits for appendPercent.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Value of one hex digit in either case, or -1 so callers can reject the escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that escape() never percent-encodes: ASCII letters, digits and "-_.~".
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes '%' and two upper-case hex digits, high nibble first: 0xE9 becomes "%E9". Because c is
// unsigned, c >> 4 stays inside the table.
void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// Percent-encoding that keeps unreserved bytes and those in `kept`.
std::string escape(std::string_view s, std::string_view kept, bool blankAsPlus) {
  std::string out;
  out.reserve(s.size());
  // Each byte is handled alone, so a multi-byte UTF-8 character becomes several %XX triples;
  // QueryEscape("a b/c") gives "a+b%2Fc".
  for (unsigned char c : s) {
    // A byte listed in kept is copied even if it is reserved. The blank check comes after, so a
    // blank listed in kept stays a blank.
    if (isUnreserved(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Decodes %XX triples, and '+' as a blank when plusIsBlank is set. Returns nullopt at the first
// malformed escape instead of passing it through.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more bytes must follow '%': "%4" at the end fails, while "%41" with i=0 and size 3
      // passes.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = unhex(s[i + 1]);
      int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skips the two hex digits; the loop's ++i then moves past the last one.
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Key-value pairs of an application/x-www-form-urlencoded text; pairs with a bad
// escape or a ";" are skipped.
void parseQuery(std::string_view q, std::vector<std::pair<std::string, std::string>>& out) {
  // Example: "a=1&&b&c;d=2&e=%zz" yields ("a","1") and ("b",""). The empty part, the part
  // containing ';' and the bad escape are dropped.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // With no '&' left, q becomes empty, so the loop ends after this part.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) {
      continue;
    }
    // Only the first '=' splits, so "k=a=b" gives the value "a=b". A part with no '=' gets an
    // empty value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // Both halves must decode; a failure skips only this pair, not the whole query.
    if (key && value) {
      out.emplace_back(std::move(*key), std::move(*value));
    }
  }
}

// Printable ASCII except '"', ';' and '\\'. It checks incoming cookie values and filters outgoing
// ones.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// An empty domain, one over 255 bytes, or one with a byte outside letters, digits and ".-_:"
// fails. SetCookie::String then omits Domain.
bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) {
    return false;
  }
  return std::all_of(d.begin(), d.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == ':';
  });
}

// Replaces the five HTML-special characters with entities, so the URL can sit inside a
// double-quoted href.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Escapes only bytes 0x80 and up. ASCII, including blanks and '%', is left as is, so existing
// escapes are not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      appendPercent(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Unlike QueryUnescape, '+' stays a literal '+'.
std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

// Letters, digits and the listed punctuation. Blanks and separators such as ';' or '=' are
// rejected.
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty string is not a token.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](unsigned char c) { return IsTokenChar(c); });
}

// Examples: "/a/./b/../c//" gives "/a/c", "../x" stays "../x", "/.." gives "/", and "a/.." gives
// ".". A trailing slash is dropped, and callers that need it must restore it, as Redirect does.
std::string CleanPath(std::string_view p) {
  if (p.empty()) {
    return "/";
  }
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // When j equals the size, i moves past the end and the loop stops after the last segment.
    i = j + 1;
    if (seg.empty() || seg == ".") {
      continue;
    }
    if (seg == "..") {
      // ".." removes the previous real segment. With nothing to remove, a rooted path drops the
      // ".." so it cannot climb above the root, while a relative path keeps it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path with no segments left reaches here.
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.RawPath = "*";
    t.Path = "*";
    return t;
  }
  std::string_view rest = target;
  if (rest.empty()) {
    return std::nullopt;
  }
  if (rest[0] != '/') {
    // Absolute form, as proxies send it.
    size_t colon = rest.find("://");
    // The scheme compares case-insensitively, and only http and https are accepted.
    if (colon == std::string_view::npos ||
        !(EqualFold(rest.substr(0, colon), "http") || EqualFold(rest.substr(0, colon), "https"))) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    t.Authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  t.RawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    t.RawQuery = rest.substr(q + 1);
  }
  if (t.RawPath.empty()) {
    t.RawPath = "/";
  }
  // '+' stays literal in a path. RawPath keeps the encoded form and Path holds the decoded one.
  auto path = unescape(t.RawPath, false);
  if (!path) {
    return std::nullopt;
  }
  t.Path = std::move(*path);
  return t;
}

// Headers

void Headers::Add(std::string name, std::string value) {
  // Appends, so duplicate names accumulate in arrival order.
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run before name is moved into Add. The new field goes to the end, not to the old
  // field's position.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// An absent field and a field with an empty value both return "".
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) {
      return v;
    }
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Request

std::string Request::PathValue(std::string_view name) const {
  // Names compare exactly, unlike header names.
  for (const auto& [k, v] : PathValues) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Searches every Cookie header line in arrival order, and the first matching pair wins.
  for (const auto& [k, line] : Header.All()) {
    if (!EqualFold(k, "Cookie")) {
      continue;
    }
    for (const auto& raw : Split(TrimSpace(line), ";")) {
      std::string_view part = TrimSpace(raw);
      if (part.empty()) {
        continue;
      }
      size_t eq = part.find('=');
      std::string_view n = TrimSpace(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Cookie names compare case-sensitively, and a pair whose name is not a token is skipped.
      if (!IsToken(n) || n != name) {
        continue;
      }
      // Surrounding quotes are stripped once, so "\"a b\"" gives a b. A lone '"' stays and then
      // fails the byte check.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      // A value with a disallowed byte skips only this pair; the search goes on with later pairs.
      if (!std::all_of(v.begin(), v.end(),
                       [](unsigned char c) { return validCookieValueByte(c) || c == ' ' || c == ','; })) {
        continue;
      }
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  parseQuery(RawQuery, out);
  return out;
}

std::string Request::QueryValue(std::string_view name) const {
  // The first pair with exactly that name wins, and an absent name gives "".
  for (auto& [k, v] : Query()) {
    if (k == name) {
      return std::move(v);
    }
  }
  return {};
}

std::string Request::FormValue(std::string_view name) const {
  // The body counts only for these methods, and only when the media type is form-urlencoded.
  // Parameters after ';' are stripped and the type compares case-insensitively.
  if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
    std::string ctype = Header.Get("Content-Type");
    std::string_view ct = TrimSpace(std::string_view(ctype).substr(0, ctype.find(';')));
    if (EqualFold(ct, "application/x-www-form-urlencoded")) {
      std::vector<std::pair<std::string, std::string>> form;
      parseQuery(Body, form);
      for (auto& [k, v] : form) {
        if (k == name) {
          return std::move(v);
        }
      }
    }
  }
  // Also reached when the body lacks the key, so a body value wins over a query value of the same
  // name.
  return QueryValue(name);
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string auth = Header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The "Basic " prefix compares case-insensitively.
  if (auth.size() < kPrefix.size() || !EqualFold(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = Base64Decode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) {
    return std::nullopt;
  }
  // Splits at the first colon, so the password may contain ':' but the user cannot: "u:p:q" gives
  // ("u","p:q").
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// SetCookie

std::string SetCookie::String() const {
  // An invalid name yields an empty string, not an error.
  if (!IsToken(Name)) {
    return {};
  }
  std::string value;
  // Disallowed bytes are silently dropped, so the written value may differ from Value.
  for (unsigned char c : Value) {
    if (validCookieValueByte(c)) {
      value.push_back(static_cast<char>(c));
    }
  }
  // A value containing a blank or comma is quoted: a b becomes "a b".
  if (value.find_first_of(" ,") != std::string::npos) {
    value = "\"" + value + "\"";
  }
  std::string out = Name + "=" + value;
  if (!Path.empty()) {
    out += "; Path=";
    for (unsigned char c : Path) {
      // Control bytes, non-ASCII bytes and ';' are dropped, so the path cannot end the attribute
      // early.
      if (c >= 0x20 && c < 0x7f && c != ';') {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  if (validCookieDomain(Domain)) {
    out += "; Domain=";
    // A leading dot is removed: ".example.org" is written as "example.org".
    out += Domain[0] == '.' ? Domain.substr(1) : Domain;
  }
  if (MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) {
    out += "; HttpOnly";
  }
  if (Secure) {
    out += "; Secure";
  }
  // The match is case-sensitive, so "lax" is dropped.
  if (SameSite == "Lax" || SameSite == "Strict" || SameSite == "None") {
    out += "; SameSite=" + SameSite;
  }
  return out;
}

// Response

Response Response::Text(int status, std::string body) {
  Response r;
  r.Status = status;
  r.Header.Add("Content-Type", "text/plain; charset=utf-8");
  r.Header.Add("X-Content-Type-Options", "nosniff");
  r.Body = std::move(body);
  return r;
}

Response Response::Redirect(const Request& req, std::string_view location, int status) {
  std::string url(location);
  // A relative location is resolved against the request's path and cleaned,
  // keeping a trailing slash and the query.
  bool hasScheme = false;
  size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && url.find('/') > colon) {
    hasScheme = true;
  }
  // A "//host/p" location is also left as given.
  if (!hasScheme && url.rfind("//", 0) != 0) {
    std::string oldPath = req.Path.empty() ? "/" : req.Path;
    if (url.empty() || url[0] != '/') {
      // A relative reference joins the directory of the request path: with Path "/a/c", "b?x=1"
      // becomes "/a/b?x=1".
      url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is split off first, so CleanPath never sees '?' or any dots inside the query.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // Example: "/a/b/../d/" cleans to "/a/d" and gets its slash back as "/a/d/".
    if (trailing && url.back() != '/') {
      url += '/';
    }
    url += query;
  }
  Response r;
  r.Status = status;
  // Only non-ASCII bytes are escaped for the header. The body reuses the unescaped url through
  // htmlEscape.
  r.Header.Set("Location", hexEscapeNonASCII(url));
  if (req.Method == "GET" || req.Method == "HEAD") {
    r.Header.Set("Content-Type", "text/html; charset=utf-8");
  }
  // HEAD gets the content type but no body.
  if (req.Method == "GET") {
    r.Body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return r;
}

// Escaping

std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string QueryEscape(std::string_view s) { return escape(s, "", true); }

std::string PathEscape(std::string_view s) { return escape(s, "$&+:=@", false); }

// Any non-token byte returns the name unchanged, before any case change.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) {
      return out;
    }
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // The byte just processed sets the flag, so "content-TYPE" becomes "Content-Type" and "x--y"
    // becomes "X--Y".
    upper = c == '-';
  }
  return out;
}

// A code that is not listed, such as 299, returns an empty view; Redirect then puts nothing
// between the link tags.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace tindrel::http
