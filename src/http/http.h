#pragma once
// Protocol-neutral HTTP records and the router. HTTP/1.1 and HTTP/2 connections
// both build one Request per exchange and call one Handler, so routes never know
// the protocol. No Asio or nghttp2 here; the server lives in server.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tindrel::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What a TLS connection negotiated.
struct TLSState {
  uint16_t Version = 0;     // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  std::string CipherSuite;  // standard (IANA) name, "TLS_AES_128_GCM_SHA256"
  std::string ServerName;   // SNI, empty when the client sent none
  std::string ALPN;         // negotiated protocol, empty when none
  bool Resumed = false;
};

struct Request {
  std::string Method;
  std::string Target;    // the request target as received, "/v1/echo?x=1"
  std::string Path;      // the target's path, percent-decoded
  std::string RawQuery;  // after "?", as received
  std::string Proto;     // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string Host;      // Host header, or :authority over HTTP/2
  Headers Header;        // without HTTP/2 pseudo-headers and without Host
  int64_t ContentLength = -1;  // -1 when unknown
  std::string Body;            // at most the endpoint's body limit
  bool BodyTruncated = false;  // the body was longer; the rest was discarded
  std::string RemoteAddr;      // "ip:port", IPv6 in brackets
  std::string LocalAddr;
  std::optional<TLSState> TLS;  // present over TLS
  std::vector<std::pair<std::string, std::string>> PathValues;  // filled by the router

  // The value of the "{name}" wildcard of the matched pattern, or empty.
  std::string PathValue(std::string_view name) const;
  // The first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Decoded query parameters, in order.
  std::vector<std::pair<std::string, std::string>> Query() const;
  std::string QueryValue(std::string_view name) const;
  // A form value: an application/x-www-form-urlencoded body first, then the query.
  std::string FormValue(std::string_view name) const;
  // User and password of "Authorization: Basic ...", when present and well-formed.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

struct SetCookie {
  std::string Name{};
  std::string Value{};
  std::string Path{};
  std::string Domain{};
  int MaxAge = 0;  // > 0: Max-Age=n; < 0: Max-Age=0 (delete); 0: omitted
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite{};  // "Lax", "Strict", "None" or empty
  std::string String() const;
};

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;

  // text/plain; charset=utf-8, with X-Content-Type-Options: nosniff; the body
  // as given ("404 page not found\n").
  static Response Text(int status, std::string body);
  // A redirect with Location and a short HTML body for GET and HEAD.
  static Response Redirect(const Request& req, std::string_view location, int status);
  void AddCookie(const SetCookie& c) { Header.Add("Set-Cookie", c.String()); }
};

using Handler = std::function<Response(Request&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

// How the server treats one request: which handler answers it, how much of the
// body is read before the handler runs, and whether the handler may block (it
// then runs on the blocking pool, not on an I/O thread).
struct Endpoint {
  Handler Handle{};
  size_t BodyLimit = kDefaultBodyLimit;
  bool Blocking = false;
};

// Chooses the endpoint for a request whose head has arrived (Body still empty).
// Runs on an I/O thread: it must not block.
using Dispatcher = std::function<Endpoint(Request& head)>;

struct RouteOptions {
  size_t BodyLimit = kDefaultBodyLimit;
  bool Blocking = false;
};

// Method-and-path routes: "GET /v1/profile", "DELETE /v1/sessions/{id}"; a
// pattern ending in "/" ("/", "GET /static/") covers its subtree. The most
// specific pattern wins: literal segments over wildcards, exact paths over
// subtrees, a method over none. GET routes answer HEAD too; a path known only
// under other methods gets 405 with "Allow"; anything else the plain-text 404.
// Unclean paths ("//", ".", "..") and "/dir" where only "/dir/" exists get a
// 301 to the clean form. Not safe to modify while serving.
class Router {
 public:
  void Handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  Endpoint Resolve(Request& head) const;
  Dispatcher AsDispatcher() const;  // keeps a reference to this router

 private:
  struct Route {
    std::string method;                 // empty: any method
    std::vector<std::string> segments;  // "{name}" for a wildcard
    bool subtree = false;               // pattern ended in "/"
    Endpoint endpoint;
  };
  std::vector<Route> routes_;
};

// Percent-decoding of a query component ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-encoding for a query component (blank as "+").
std::string QueryEscape(std::string_view s);
// Percent-encoding for a path segment.
std::string PathEscape(std::string_view s);

// Standard reason phrase, "Not Found"; empty for an unknown code.
std::string_view StatusText(int status);

// The canonical form of a header name: the first letter and every letter after
// a "-" upper case, the rest lower case ("x-custom-thing" -> "X-Custom-Thing").
// A name with a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tindrel::http
