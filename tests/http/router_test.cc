/*
 * Tests of Router route choice: patterns with or without a method, {name} wildcards and subtrees
 * that end in "/". Requests are built the way the server parses a request line. Every handler
 * answers with its route name and path values, so each case shows which route won. The fallbacks
 * are 405 with an Allow header, 404, and 301 to a cleaned path, and each comes from the handler of
 * the Endpoint that Resolve returns.
 */
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/internal.h"

namespace tindrel::http {
namespace {

// A request as the server builds it from a request line.
Request makeRequest(std::string method, std::string target) {
  Request req;
  req.Method = std::move(method);
  req.Target = std::move(target);
  // If ParseTarget fails, the test is marked failed and the request keeps an empty Path and
  // RawQuery.
  auto t = ParseTarget(req.Target);
  EXPECT_TRUE(t.has_value()) << req.Target;
  if (t) {
    req.Path = t->Path;
    req.RawQuery = std::string(t->RawQuery);
  }
  return req;
}

// Each route answers with its own name, so a test sees which one was chosen.
Handler named(std::string name) {
  return [name](Request& r) {
    std::string body = name;
    // Each path value is appended as " key=value", for example "deleteSession id=abc".
    for (const auto& [k, v] : r.PathValues) {
      body += " " + k + "=" + v;
    }
    return Response::Text(200, body);
  };
}

Router apiRouter() {
  Router r;
  r.Handle("GET /v1/profile", named("profile"));
  r.Handle("POST /v1/sessions", named("newSession"));
  r.Handle("DELETE /v1/sessions/{id}", named("deleteSession"));
  r.Handle("GET /v1/sessions/{id}/observations", named("observations"));
  // This literal route overlaps the {id} route above, and the cases expect the literal one to win
  // for "special".
  r.Handle("GET /v1/sessions/special/observations", named("special"));
  r.Handle("POST /v1/echo", named("echoPost"));
  r.Handle("PUT /v1/echo", named("echoPut"));
  // A pattern with no method that ends in "/" claims its whole subtree for every method. The case
  // table still expects "GET /static/app.js" to win over it for GET.
  r.Handle("/static/", named("static"));
  r.Handle("GET /static/app.js", named("appjs"));
  return r;
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;      // exact, or empty to skip
  std::string allow;     // the Allow header expected on 405
  std::string location;  // the Location header expected on a redirect
};

TEST(Router, ChoosesRoutesAndAnswersTheRestLikeAStandardMux) {
  // HEAD is served by GET routes and listed in Allow next to GET. A 405 lists the methods
  // registered for the path, "/v1/sessions/" with an empty wildcard is 404, "/static" redirects to
  // "/static/" keeping its query, and "//" or ".." paths are cleaned with a 301.
  const Case cases[] = {
      {"GET", "/v1/profile", 200, "profile", "", ""},
      {"HEAD", "/v1/profile", 200, "profile", "", ""},
      {"POST", "/v1/profile", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"GET", "/v1/sessions", 405, "Method Not Allowed\n", "POST", ""},
      {"DELETE", "/v1/sessions/abc", 200, "deleteSession id=abc", "", ""},
      {"DELETE", "/v1/sessions/a%2Fb", 200, "deleteSession id=a/b", "", ""},
      {"GET", "/v1/sessions/abc", 405, "Method Not Allowed\n", "DELETE", ""},
      {"GET", "/v1/sessions/abc/observations", 200, "observations id=abc", "", ""},
      {"GET", "/v1/sessions/special/observations", 200, "special", "", ""},
      {"DELETE", "/v1/sessions/special/observations", 405, "", "GET, HEAD", ""},
      {"GET", "/v1/echo?x=1", 405, "", "POST, PUT", ""},
      {"PUT", "/v1/echo", 200, "echoPut", "", ""},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/v1/sessions/", 404, "404 page not found\n", "", ""},
      {"GET", "/static/x/y", 200, "static", "", ""},
      {"POST", "/static/app.js", 200, "static", "", ""},
      {"GET", "/static/app.js", 200, "appjs", "", ""},
      {"GET", "/static", 301, "", "", "/static/"},
      {"GET", "/static?v=2", 301, "", "", "/static/?v=2"},
      {"GET", "/v1//profile", 301, "", "", "/v1/profile"},
      {"GET", "/v1/x/../profile?a=b", 301, "", "", "/v1/profile?a=b"},
  };
  Router router = apiRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeRequest(c.method, c.target);
    Endpoint ep = router.Resolve(req);
    // Resolve yields a handler for every case, errors and redirects included, so all responses
    // come from calling it.
    ASSERT_TRUE(ep.Handle);
    Response resp = ep.Handle(req);
    EXPECT_EQ(resp.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(resp.Body, c.body);
    }
    // An empty expected Allow or Location means the header must be empty or absent.
    EXPECT_EQ(resp.Header.Get("Allow"), c.allow);
    EXPECT_EQ(resp.Header.Get("Location"), c.location);
  }
}

TEST(Router, NotFoundIsPlainText) {
  Router router = apiRouter();
  Request req = makeRequest("GET", "/missing");
  Response resp = router.Resolve(req).Handle(req);
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, CatchAllTakesEveryPathNoOtherRouteClaims) {
  Router r;
  // A bare "/" catches every path and method no other route claims. That includes POST to the
  // GET-only profile route, which gets "root" rather than 405.
  r.Handle("/", named("root"));
  r.Handle("GET /v1/profile", named("profile"));
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string,
                                                                   std::string>>{
           {"GET", "/", "root"},
           {"GET", "/anything/below", "root"},
           {"GET", "/v1/profile", "profile"},
           {"POST", "/v1/profile", "root"},
       }) {
    SCOPED_TRACE(method + " " + target);
    Request req = makeRequest(method, target);
    EXPECT_EQ(r.Resolve(req).Handle(req).Body, body);
  }
}

TEST(Router, KeepsEachRoutesOptions) {
  Router r;
  r.Handle("POST /upload", named("upload"), {.BodyLimit = 42, .Blocking = true});
  r.Handle("GET /plain", named("plain"));
  Request up = makeRequest("POST", "/upload");
  // The dispatcher returns the same Endpoint as Resolve, carrying the route's BodyLimit and
  // Blocking flag.
  Endpoint ep = r.AsDispatcher()(up);
  EXPECT_EQ(ep.BodyLimit, 42u);
  EXPECT_TRUE(ep.Blocking);
  Request plain = makeRequest("GET", "/plain");
  ep = r.Resolve(plain);
  // A route registered without options gets kDefaultBodyLimit and is not Blocking.
  EXPECT_EQ(ep.BodyLimit, kDefaultBodyLimit);
  EXPECT_FALSE(ep.Blocking);
}

}  // namespace
}  // namespace tindrel::http
