/*
 * Tests of the request and header helpers, with no server involved: cookies, query pairs, form
 * values, basic auth, percent escaping, header names, Set-Cookie text, redirects and status text.
 * Each test builds its own Request or helper value and compares the result with a literal, so the
 * tests share no state and need no call order.
 */
#include <gtest/gtest.h>

#include "http/http.h"

namespace tindrel::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Request, CookieFindsTheFirstValidCookieOfThatName) {
  Request req;
  // Two Cookie fields are added, so a lookup must scan both in arrival order. "bad name=x" has a
  // space in its name and is skipped without ending the parse.
  req.Header.Add("Cookie", "a=1; b=\"two\"; bad name=x");
  req.Header.Add("Cookie", "c=3; a=again");
  // "a" is set in both fields, and the earlier "1" wins over the later "a=again".
  EXPECT_EQ(req.Cookie("a"), "1");
  // A quoted value comes back without its quotes.
  EXPECT_EQ(req.Cookie("b"), "two");
  EXPECT_EQ(req.Cookie("c"), "3");
  EXPECT_EQ(req.Cookie("missing"), std::nullopt);
}

TEST(Request, QueryDecodesPairsInOrderAndSkipsBrokenOnes) {
  Request req;
  // Traced against the expectation below: "broken=%zz" has an invalid escape and is dropped whole,
  // "semi;colon=3" is dropped, the empty piece between "&&" yields nothing, and "flag" with no "="
  // becomes a pair with an empty value.
  req.RawQuery = "a=1&b=x+y%21&broken=%zz&a=2&semi;colon=3&&flag";
  EXPECT_EQ(req.Query(), (Pairs{{"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"flag", ""}}));
  // The first of the repeated "a" values is returned, and an absent key gives an empty string
  // rather than nullopt.
  EXPECT_EQ(req.QueryValue("a"), "1");
  EXPECT_EQ(req.QueryValue("none"), "");
}

TEST(Request, FormValuePrefersAURLEncodedBodyOverTheQuery) {
  Request post;
  post.Method = "POST";
  post.RawQuery = "name=query&only=q";
  // The content type carries a charset parameter, so only its media type decides whether the body
  // is a form.
  post.Header.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  post.Body = "name=body+value";
  // The body's "name" wins over the query's, with "+" decoded to a space. "only" exists just in
  // the query and is still found there.
  EXPECT_EQ(post.FormValue("name"), "body value");
  EXPECT_EQ(post.FormValue("only"), "q");

  // The copy keeps the body and content type and changes only the method, so "query" shows that
  // the body is ignored for GET.
  Request get = post;
  get.Method = "GET";
  EXPECT_EQ(get.FormValue("name"), "query");

  Request json = post;
  // Set replaces the form type, so the body stops counting even though the method is still POST.
  json.Header.Set("Content-Type", "application/json");
  EXPECT_EQ(json.FormValue("name"), "query");
}

TEST(Request, BasicAuthNeedsTheSchemeBase64AndAColon) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The scheme matches without regard to case, and the value splits at its first colon, so "pa:ss"
  // keeps its own colon. Invalid base64, another scheme or no header at all give nullopt.
  const Case cases[] = {
      {"Basic dXNlcjpwYTpzcw==", std::make_pair("user", "pa:ss")},
      {"basic dXNlcjpwYXNz", std::make_pair("user", "pass")},
      {"Basic dXNlcnBhc3M=", std::nullopt},  // no colon
      {"Basic !!!", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request req;
    // An empty string in the table means the header is not sent at all.
    if (!c.header.empty()) {
      req.Header.Add("Authorization", c.header);
    }
    EXPECT_EQ(req.BasicAuth(), c.want);
  }
}

TEST(Escaping, QueryUnescapeDecodesOrRefuses) {
  // A lone or cut-off "%" or non-hex digits fail the whole decode. "+" becomes a space, and empty
  // input decodes to an empty string, not a failure.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a%20b", "a b"}, {"a+b", "a b"},     {"%41%62", "Ab"}, {"100%", std::nullopt},
      {"%4", std::nullopt}, {"%zz", std::nullopt}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QueryUnescape(in), want);
  }
}

TEST(Escaping, QueryAndPathEscapeKeepWhatEachPartAllows) {
  // Space becomes "+", "&" and "/" are escaped, "~" is kept, and each UTF-8 byte of "é" is escaped
  // on its own as %C3%A9.
  EXPECT_EQ(QueryEscape("a b&c/d~é"), "a+b%26c%2Fd~%C3%A9");
  // Path escaping writes %20 for a space and escapes "/" and "?", but keeps "+" and ":".
  EXPECT_EQ(PathEscape("a b/c+d:e?"), "a%20b%2Fc+d:e%3F");
  // Unescaping what QueryEscape produced gives back the input, including "=", "&" and non-ASCII
  // text.
  EXPECT_EQ(QueryUnescape(QueryEscape("x=1&y=ü z")), "x=1&y=ü z");
}

TEST(Headers, NamesCompareWithoutCaseAndKeepArrivalOrder) {
  Headers h;
  h.Add("X-Thing", "1");
  h.Add("x-thing", "2");
  h.Add("Other", "3");
  EXPECT_EQ(h.Get("X-THING"), "1");
  EXPECT_EQ(h.Values("x-Thing"), (std::vector<std::string>{"1", "2"}));
  // Set drops both earlier values, whatever their case, and leaves one value.
  h.Set("X-Thing", "4");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"4"}));
  h.Del("other");
  EXPECT_FALSE(h.Has("Other"));
}

TEST(Headers, CanonicalKeyCapitalisesEachWord) {
  EXPECT_EQ(CanonicalHeaderKey("x-custom-thing"), "X-Custom-Thing");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  // A name containing a space comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(SetCookie, StringHasTheAttributesInTheUsualOrder) {
  SetCookie c{.Name = "tindrel_admin",
              .Value = "tok",
              .Path = "/",
              .MaxAge = 3600,
              .Secure = true,
              .HttpOnly = true,
              .SameSite = "Lax"};
  // The attributes come out in a fixed order: Path, Max-Age, HttpOnly, Secure, SameSite.
  EXPECT_EQ(c.String(), "tindrel_admin=tok; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  SetCookie gone{.Name = "x", .Value = "", .MaxAge = -1};
  // A negative MaxAge is written as Max-Age=0.
  EXPECT_EQ(gone.String(), "x=; Max-Age=0");
  SetCookie spaced{.Name = "x", .Value = "a b;c"};
  // A value containing a space is quoted, and its ";" is dropped.
  EXPECT_EQ(spaced.String(), "x=\"a bc\"");
  EXPECT_EQ(SetCookie{.Name = "bad name"}.String(), "");
}

TEST(Response, RedirectResolvesRelativeLocationsAndWritesALink) {
  Request req;
  req.Method = "GET";
  req.Path = "/admin/devices";
  // The relative "login?next=%2F" replaces the last segment of "/admin/devices", and its escape is
  // kept as it is.
  Response r = Response::Redirect(req, "login?next=%2F", 303);
  EXPECT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header.Get("Location"), "/admin/login?next=%2F");
  EXPECT_EQ(r.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Body, "<a href=\"/admin/login?next=%2F\">See Other</a>.\n\n");

  req.Method = "POST";
  Response abs = Response::Redirect(req, "https://example.test/x", 302);
  EXPECT_EQ(abs.Header.Get("Location"), "https://example.test/x");
  // For POST no link body is written, and an absolute URL is used as given.
  EXPECT_EQ(abs.Body, "");
}

TEST(StatusText, NamesKnownCodes) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(426), "Upgrade Required");
  // A code with no known name gives an empty string.
  EXPECT_EQ(StatusText(799), "");
}

}  // namespace
}  // namespace tindrel::http
