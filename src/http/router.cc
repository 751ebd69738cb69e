/*
 * Maps each request to an Endpoint. Handle turns a pattern such as "GET /users/{id}" into an
 * optional method, literal or wildcard segments and a subtree flag for a trailing slash, and
 * appends it to routes_. Resolve first answers an unclean decoded path with a 301 to its cleaned
 * form. It then splits the raw path, keeps the most specific route whose path and method fit, and
 * stores wildcard values in the request. Failing that it answers 405 with an Allow list, a 301 to
 * the slash form of a subtree, or 404.
 */
#include <algorithm>
#include <cassert>

#include "base/text.h"
#include "http/http.h"
#include "http/internal.h"

namespace tindrel::http {

namespace {

// One segment of the request path: as received and, when it holds escapes, decoded.
struct Segment {
  std::string_view raw;
  // Set only when raw holds a '%'; a bad escape leaves it empty, so text() falls back to the raw
  // text.
  std::optional<std::string> decoded;
  std::string_view text() const { return decoded ? std::string_view(*decoded) : raw; }
};

// Splits after the leading slash: "/a/b/" gives "a", "b", "", and "/" gives one empty segment; a
// path not starting with '/', such as "*", gives none.
std::vector<Segment> splitPath(std::string_view rawPath) {
  std::vector<Segment> segs;
  if (rawPath.empty() || rawPath[0] != '/') {
    return segs;
  }
  rawPath.remove_prefix(1);
  segs.reserve(8);
  for (;;) {
    size_t slash = rawPath.find('/');
    Segment s{rawPath.substr(0, slash), std::nullopt};
    if (s.raw.find('%') != std::string_view::npos) {
      s.decoded = PathUnescape(s.raw);
    }
    segs.push_back(std::move(s));
    if (slash == std::string_view::npos) {
      break;
    }
    rawPath.remove_prefix(slash + 1);
  }
  return segs;
}

bool isWildcard(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Whether CleanPath would leave the path as it is (ignoring a trailing slash).
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') {
    return false;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') {
      continue;
    }
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with("/") || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

Response notFound(Request&) { return Response::Text(404, "404 page not found\n"); }

}  // namespace

void Router::Handle(std::string_view pattern, Handler h, RouteOptions opts) {
  Route r;
  size_t blank = pattern.find(' ');
  std::string_view path = pattern;
  if (blank != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, blank));
    path = TrimSpace(pattern.substr(blank + 1));
  }
  assert(!path.empty() && path[0] == '/' && "route pattern must start with /");
  path.remove_prefix(1);
  // A trailing slash marks a subtree: "/static/" keeps segment "static" and matches deeper paths;
  // "/" becomes a subtree with no segments, which matches every path.
  if (path.empty() || path.back() == '/') {
    r.subtree = true;
    if (!path.empty()) {
      path.remove_suffix(1);
    }
  }
  if (!path.empty()) {
    for (auto& seg : Split(path, "/")) {
      r.segments.push_back(std::move(seg));
    }
  }
  r.endpoint = Endpoint{std::move(h), opts.BodyLimit, opts.Blocking};
  routes_.push_back(std::move(r));
}

namespace {

template <class Route>
bool pathMatches(const Route& r, const std::vector<Segment>& segs) {
  // A subtree needs strictly more request segments than it has: "/static/" splits into "static",
  // "" and matches, while "/static" has one segment and is left to the slash redirect in Resolve.
  if (r.subtree ? segs.size() <= r.segments.size() : segs.size() != r.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& p = r.segments[i];
    if (isWildcard(p)) {
      // A wildcard never captures an empty segment, so "/users/" does not match "/users/{id}".
      if (segs[i].raw.empty()) {
        return false;
      }
    } else if (segs[i].text() != p) {
      return false;
    }
  }
  return true;
}

// Positive when a is more specific than b: literal segments beat wildcards,
// an exact path beats a subtree, a longer subtree beats a shorter one.
template <class Route>
int comparePaths(const Route& a, const Route& b) {
  // The first shared position where one route has a literal and the other a wildcard decides:
  // "/a/{x}" beats "/{y}/b" at position 0.
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    bool wa = isWildcard(a.segments[i]);
    bool wb = isWildcard(b.segments[i]);
    if (wa != wb) {
      return wa ? -1 : 1;
    }
  }
  if (a.subtree != b.subtree) {
    return a.subtree ? -1 : 1;
  }
  if (a.segments.size() != b.segments.size()) {
    return a.segments.size() > b.segments.size() ? 1 : -1;
  }
  return 0;
}

// How well a route's method fits the request's: 3 exact, 2 GET for HEAD, 1 any
// method, 0 not at all.
int methodFit(const std::string& routeMethod, const std::string& method) {
  if (routeMethod.empty()) return 1;
  if (routeMethod == method) return 3;
  if (method == "HEAD" && routeMethod == "GET") return 2;
  return 0;
}

}  // namespace

Endpoint Router::Resolve(Request& req) const {
  std::string_view rawPath = req.Target;
  if (!rawPath.empty() && rawPath[0] == '/') {
    rawPath = rawPath.substr(0, rawPath.find('?'));
  } else if (auto t = ParseTarget(req.Target)) {
    rawPath = t->RawPath;
  }
  // The check uses the decoded path; "*" targets and CONNECT are never redirected.
  if (rawPath != "*" && req.Method != "CONNECT" && !isClean(req.Path)) {
    std::string clean = CleanPath(req.Path);
    // A trailing slash survives cleaning: "/a/../b/" becomes "/b/".
    if (!req.Path.empty() && req.Path.back() == '/' && clean != "/") {
      clean += '/';
    }
    if (clean != req.Path) {
      std::string location;
      for (const auto& seg : Split(clean, "/")) {
        // The leading empty element adds nothing, so the Location starts with exactly one slash;
        // each segment is escaped again.
        location += location.empty() && seg.empty() ? "" : "/";
        location += PathEscape(seg);
      }
      if (!req.RawQuery.empty()) {
        location += "?" + req.RawQuery;
      }
      return Endpoint{[location](Request& r) { return Response::Redirect(r, location, 301); }};
    }
  }
  std::vector<Segment> segs = splitPath(rawPath);

  const Route* best = nullptr;
  int bestFit = 0;
  bool pathKnown = false;
  for (const auto& r : routes_) {
    if (!pathMatches(r, segs)) {
      continue;
    }
    // Set before the method check, so a path known only under other methods gets 405 instead of
    // 404.
    pathKnown = true;
    int fit = methodFit(r.method, req.Method);
    if (fit == 0) {
      continue;
    }
    if (best == nullptr) {
      best = &r;
      bestFit = fit;
      continue;
    }
    int cmp = comparePaths(r, *best);
    // Equal specificity falls to the method fit; a full tie keeps the earlier registered route.
    if (cmp > 0 || (cmp == 0 && fit > bestFit)) {
      best = &r;
      bestFit = fit;
    }
  }
  if (best != nullptr) {
    req.PathValues.clear();
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const std::string& p = best->segments[i];
      if (isWildcard(p)) {
        // The name drops the braces, "{id}" giving "id", and the value is the decoded segment.
        req.PathValues.emplace_back(p.substr(1, p.size() - 2), std::string(segs[i].text()));
      }
    }
    return best->endpoint;
  }

  // A route with no method fits every method, so every path match reaching this point names one.
  if (pathKnown) {
    std::vector<std::string> allow;
    for (const auto& r : routes_) {
      if (!r.method.empty() && pathMatches(r, segs)) {
        allow.push_back(r.method);
        if (r.method == "GET") {
          allow.emplace_back("HEAD");
        }
      }
    }
    std::sort(allow.begin(), allow.end());
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    std::string allowText = Join(allow, ", ");
    return Endpoint{[allowText](Request&) {
      Response resp = Response::Text(405, "Method Not Allowed\n");
      resp.Header.Set("Allow", allowText);
      return resp;
    }};
  }

  // "/dir" when only the subtree "/dir/" exists: send the client there.
  if (!segs.empty() && !segs.back().raw.empty()) {
    // Tries the request as if it ended in a slash; the size check limits this to a subtree exactly
    // one level up, as "/dir/" for "/dir".
    std::vector<Segment> withSlash = segs;
    withSlash.push_back(Segment{std::string_view(), std::nullopt});
    for (const auto& r : routes_) {
      if (r.subtree && r.segments.size() == segs.size() && methodFit(r.method, req.Method) > 0 &&
          pathMatches(r, withSlash)) {
        std::string location = std::string(rawPath) + "/";
        if (!req.RawQuery.empty()) {
          location += "?" + req.RawQuery;
        }
        return Endpoint{[location](Request& r2) { return Response::Redirect(r2, location, 301); }};
      }
    }
  }
  return Endpoint{&notFound};
}

Dispatcher Router::AsDispatcher() const {
  // Captures this, so the router must outlive the dispatcher.
  return [this](Request& head) { return Resolve(head); };
}

}  // namespace tindrel::http
