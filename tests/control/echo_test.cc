// The HTTP echo on the control API and on the clear-text listeners.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "fixture.h"

namespace tindrel::control {
namespace {

// Drives the echo endpoint through the fixture's control handler and through the separate
// clear-text EchoHandler, and checks the JSON reply: the rebuilt request head, the captured body,
// the observed source, the scheme and the TLS summary. echoCall builds the shared POST request
// that each test then edits. decodedHead unpacks request_head_b64 and gives "?" when the value is
// not valid base64, so a bad value fails the comparison.
Call echoCall(std::string body = "abc") {
  return Call{.method = "POST",
              .target = "/v1/echo?probe=1&x=%2F",
              .headers = {{"x-custom-thing", "1"},
                          {"Accept", "*/*"},
                          {"x-multi", "first"},
                          {"X-MULTI", "second"},
                          {"Content-Length", "3"}},
              .body = std::move(body),
              .remote = "[2001:db8::7]:40000"};
}

std::string decodedHead(const Json& reply) {
  return Base64Decode(reply["request_head_b64"].get<std::string>()).value_or("?");
}

TEST_F(ControlTest, EchoShowsTheRequestAsReceived) {
  http::Response w = call(echoCall());
  ASSERT_EQ(w.Status, 200);
  Json reply = bodyJSON(w);
  EXPECT_EQ(keysOf(reply), (std::vector<std::string>{"body_b64", "body_len", "observed_src",
                                                     "request_head_b64", "scheme", "tls"}));
  EXPECT_EQ(reply["observed_src"], "[2001:db8::7]:40000");
  EXPECT_EQ(reply["body_len"], 3);
  EXPECT_EQ(Base64Decode(reply["body_b64"].get<std::string>()), "abc");
  // The head is rebuilt rather than copied: a Host line follows the request line, names of any
  // case come out capitalised, and the two x-multi values stay in arrival order.
  EXPECT_EQ(decodedHead(reply),
            "POST /v1/echo?probe=1&x=%2F HTTP/1.1\r\n"
            "Host: probe.example:8443\r\n"
            "X-Custom-Thing: 1\r\n"
            "Accept: */*\r\n"
            "X-Multi: first\r\n"
            "X-Multi: second\r\n"
            "Content-Length: 3\r\n"
            "\r\n");
  EXPECT_EQ(reply["scheme"], "https");
  EXPECT_EQ(CompactJSON(reply["tls"]),
            "{\"alpn\":\"h2\",\"cipher\":\"TLS_AES_128_GCM_SHA256\",\"resumed\":false,"
            "\"sni\":\"probe.example\",\"version\":\"TLS1.3\"}");
}

TEST_F(ControlTest, EchoOverHTTP2NamesItsProtocol) {
  Call c = echoCall("");
  c.proto = "HTTP/2.0";
  c.headers = {{"user-agent", "app"}};
  // 0x0303 must be reported as TLS1.2. The head keeps the HTTP/2.0 token and has no Content-Length
  // line, because the headers were replaced.
  c.tls->Version = 0x0303;
  c.tls->Resumed = true;
  Json reply = bodyJSON(call(c));
  EXPECT_EQ(decodedHead(reply),
            "POST /v1/echo?probe=1&x=%2F HTTP/2.0\r\nHost: probe.example:8443\r\n"
            "User-Agent: app\r\n\r\n");
  EXPECT_EQ(reply["tls"]["version"], "TLS1.2");
  EXPECT_EQ(reply["tls"]["resumed"], true);
  EXPECT_EQ(reply["body_len"], 0);
}

TEST_F(ControlTest, EchoGroupsTheValuesOfAHeadWithManyFields) {
  // A head of about a mebibyte: tens of thousands of distinct names, one of
  // them repeated at both ends.
  Call c = echoCall("");
  c.headers = {{"x-twice", "first"}};
  constexpr int kFields = 100000;
  for (int i = 0; i < kFields; ++i) {
    c.headers.emplace_back("f" + std::to_string(i), "v");
  }
  c.headers.emplace_back("X-TWICE", "second");
  std::string head = decodedHead(bodyJSON(call(c)));
  // Both X-Twice lines come out together before F0, even though the second one arrived after
  // F99999, so values are grouped at the first position of their name.
  EXPECT_TRUE(head.starts_with("POST /v1/echo?probe=1&x=%2F HTTP/1.1\r\nHost: probe.example:8443\r\n"
                               "X-Twice: first\r\nX-Twice: second\r\nF0: v\r\nF1: v\r\n"))
      << head.substr(0, 200);
  EXPECT_TRUE(head.ends_with("F99999: v\r\n\r\n"));
  // The request line, Host, the two X-Twice lines, the 100000 F lines and the blank terminator
  // give 100000 + 5 newlines.
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), kFields + 5);
}

TEST_F(ControlTest, EchoNamesUnknownTLSVersions) {
  Call c = echoCall();
  c.tls->Version = 0x0300;
  EXPECT_EQ(bodyJSON(call(c))["tls"]["version"], "unknown");
}

TEST_F(ControlTest, EchoKeepsTheFirstMebibyteOfTheBody) {
  // 2 << 20 is 2 MiB. 'A' sits at index 1048575, the last byte kept, and 'B' at 1048576, the first
  // byte cut, so kept.back() shows where the cut fell.
  std::string body(2 << 20, 'z');
  body[(1 << 20) - 1] = 'A';
  body[1 << 20] = 'B';
  for (const http::Dispatcher& d : {srv.Handler(), srv.EchoHandler()}) {
    Json reply = bodyJSON(serve(d, echoCall(body)));
    // On both handlers, body_len reports the kept length rather than the 2097152 bytes sent.
    EXPECT_EQ(reply["body_len"], 1048576);
    std::string kept = Base64Decode(reply["body_b64"].get<std::string>()).value_or("");
    ASSERT_EQ(kept.size(), 1048576u);
    EXPECT_EQ(kept.back(), 'A');
  }
}

TEST_F(ControlTest, ClearTextEchoHasNoGateAndNoTLS) {
  http::Dispatcher plain = srv.EchoHandler();
  Call c = echoCall();
  c.tls.reset();
  // The control API rejects this app version, so this header shows that the clear-text echo skips
  // that check.
  c.headers.emplace_back("X-Tindrel-App-Version", "0.0.1");
  http::Response w = serve(plain, c);
  ASSERT_EQ(w.Status, 200);
  Json reply = bodyJSON(w);
  EXPECT_EQ(reply["scheme"], "http");
  EXPECT_FALSE(reply.contains("tls"));

  EXPECT_EQ(call(c).Status, 426) << "the control API gates the same request";

  // The plain handler serves only /v1/echo: another path gives 404, and a request built with
  // nothing but the echo target gets 405.
  EXPECT_EQ(serve(plain, {.target = "/v1/profile"}).Status, 404);
  EXPECT_EQ(serve(plain, {.target = "/v1/echo"}).Status, 405);
}

}  // namespace
}  // namespace tindrel::control
