#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tindrel {
namespace {

const Error kNotValid = Error::Fixed("session is not valid");
const Error kOther = Error::Fixed("session is not valid");

TEST(Error, WrapKeepsIdentityCodeAndText) {
  Error cause = Error::FromErrno(EACCES);
  Error wrapped = Wrap("state store", Wrap("open devices.json", cause));
  EXPECT_EQ(wrapped.Text(), "state store: open devices.json: Permission denied");
  EXPECT_EQ(wrapped.Code(), std::errc::permission_denied);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "open devices.json: Permission denied");

  Error detailed = Wrap("admin", Detail(kNotValid, "expired"));
  EXPECT_EQ(detailed.Text(), "admin: session is not valid: expired");
  EXPECT_TRUE(detailed.Is(kNotValid));
  // Identity, not text: a fixed error with the same words is another error.
  EXPECT_FALSE(detailed.Is(kOther));
  EXPECT_FALSE(Error("session is not valid").Is(kNotValid));
  EXPECT_FALSE(kNotValid.Is(Error("session is not valid")));
}

TEST(Text, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\", R"("a \"b\" \\")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(ListText({}), "[]");
}

TEST(Text, ParseIntAcceptsOnlyWholeDecimals) {
  EXPECT_EQ(ParseInt("25000"), 25000);
  EXPECT_EQ(ParseInt("-7"), -7);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "abc", "1.5", " 1", "1 ", "9223372036854775808", "+", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInt(bad).has_value());
  }
}

TEST(Log, LineFormatQuotesOnlyWhenNeeded) {
  EXPECT_EQ(log::FormatLine("INFO", "listening",
                            {{"addr", ":8443"}, {"empty", ""}, {"n", 5}, {"ok", true}}),
            R"(INFO listening addr=:8443 empty="" n=5 ok=true)");
  EXPECT_EQ(log::FormatLine("WARN", "x", {{"why", "a b"}, {"eq", "k=v"}, {"q", "say \"hi\""}}),
            R"(WARN x why="a b" eq="k=v" q="say \"hi\"")");
  EXPECT_EQ(log::FormatLine("ERROR", "fatal", {{"err", Error("line\nbreak")}}),
            R"(ERROR fatal err="line\nbreak")");
  EXPECT_EQ(log::FormatLine("INFO", "listening", {{"udp", std::vector<std::string>{":8442", "[::1]:1"}}}),
            R"(INFO listening udp="[:8442 [::1]:1]")");
}

TEST(Log, EventsCarryDateTimeAndDebugIsSilent) {
  std::vector<std::string> lines;
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  log::Info("hello", {{"k", "v"}});
  log::Debug("never");
  log::SetOutputForTest({});
  ASSERT_EQ(lines.size(), 1u);
  // 2026/12/16 05:47:13 INFO hello k=v
  EXPECT_EQ(lines[0].size(), 20 + std::string("INFO hello k=v\n").size());
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_TRUE(lines[0].ends_with(" INFO hello k=v\n"));
}

TEST(JSON, ReplyAndStoredStyles) {
  Json rec;
  rec["b"] = "<a&b>";
  rec["a"] = nullptr;
  rec["list"] = Json::array();
  EXPECT_EQ(ReplyJSON(rec), "{\"b\":\"<a&b>\",\"a\":null,\"list\":[]}\n");
  EXPECT_EQ(StoredJSON(rec),
            "{\n  \"b\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": null,\n  \"list\": []\n}");
  // Map-built objects come out sorted.
  std::map<std::string, int> m{{"z", 1}, {"a", 2}};
  EXPECT_EQ(ReplyJSON(Json(m)), "{\"a\":2,\"z\":1}\n");
  // Invalid UTF-8 is replaced, not thrown about.
  EXPECT_EQ(ReplyJSON(Json("a\xff")), "\"a\xEF\xBF\xBD\"\n");
  EXPECT_FALSE(ParseJSON("{bad").has_value());
  EXPECT_TRUE(ParseJSON("{\"a\":1}").has_value());
}

TEST(JSON, ParseRefusesNestingBeyondTheLimitWithoutCrashing) {
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"b\":1}";
  };
  std::optional<Json> deepest = ParseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ((*deepest)["b"], 1);
  Json copy = *deepest;
  EXPECT_EQ(copy, *deepest);
  EXPECT_FALSE(ParseJSON(nested(kMaxJSONDepth + 1)).has_value());
  EXPECT_FALSE(ParseJSON(nested(200000)).has_value());
}

TEST(Time, RFC3339FormatsAndParses) {
  using namespace std::chrono;
  SysTime t = SysTime(seconds(1700000000)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339(SysTime(seconds(1700000000))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(SysTime(seconds(1700000000)) + nanoseconds(1)),
            "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(FormatRFC3339Seconds(t), "2023-11-14T22:13:20Z");

  auto p = ParseRFC3339("2023-11-14T23:13:20.12+01:00");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, t);
  auto z = ParseRFC3339("1970-01-01T00:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->time_since_epoch().count(), 0);
  // Outside the nanosecond clock's range: an error, not an overflow.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").has_value());
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

TEST(Encoding, RoundTripsAndRejects) {
  std::string bytes("\x00\xff\x10 ab?", 7);
  EXPECT_EQ(HexEncode(bytes), "00ff102061623f");
  EXPECT_EQ(HexDecode("00FF102061623f"), bytes);
  EXPECT_FALSE(HexDecode("0g").has_value());
  EXPECT_FALSE(HexDecode("abc").has_value());

  EXPECT_EQ(Base64Encode("ab?>"), "YWI/Pg==");
  EXPECT_EQ(Base64Decode("YWI/Pg=="), "ab?>");
  EXPECT_EQ(Base64URLEncode("ab?>"), "YWI_Pg");
  EXPECT_EQ(Base64URLDecode("YWI_Pg"), "ab?>");
  EXPECT_EQ(Base64Decode(""), "");
  for (const char* bad : {"YWI", "YW I=", "Y!!!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
  EXPECT_FALSE(Base64URLDecode("YWI/Pg").has_value());
  EXPECT_FALSE(Base64URLDecode("YWI_Pg==").has_value());
}

TEST(NetAddr, SplitHostPortTable) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {":8443", "", "8443", ""},
      {"127.0.0.1:8444", "127.0.0.1", "8444", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {"[::]:", "::", "", ""},
      {"host.example:x", "host.example", "x", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error().Text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(NetAddr, ParseIPForms) {
  struct Case {
    std::string in;
    bool ok, is4, mapped, loopback, unspecified;
    std::string text;
  } cases[] = {
      {"192.0.2.1", true, true, false, false, false, "192.0.2.1"},
      {"127.0.0.2", true, true, false, true, false, "127.0.0.2"},
      {"0.0.0.0", true, true, false, false, true, "0.0.0.0"},
      {"::", true, false, false, false, true, "::"},
      {"::1", true, false, false, true, false, "::1"},
      {"2001:DB8::1", true, false, false, false, false, "2001:db8::1"},
      {"::ffff:192.0.2.1", true, false, true, false, false, "::ffff:192.0.2.1"},
      {"fe80::1%eth0", true, false, false, false, false, "fe80::1%eth0"},
      {"01.2.3.4", false, false, false, false, false, ""},
      {"[::1]", false, false, false, false, false, ""},
      {"example.org", false, false, false, false, false, ""},
      {"fe80::1%", false, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(ip->Is4(), c.is4);
    EXPECT_EQ(ip->Is4In6(), c.mapped);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified);
    EXPECT_EQ(ip->String(), c.text);
  }
  auto mapped = IPAddr::Parse("::ffff:192.0.2.1");
  auto plain = IPAddr::Parse("192.0.2.1");
  EXPECT_FALSE(*mapped == *plain);
  EXPECT_TRUE(mapped->SameAddr(*plain));
  EXPECT_EQ(mapped->Unmap().String(), "192.0.2.1");
  EXPECT_TRUE(mapped->IsV4Family());
}

TEST(NetAddr, ParseAddrPortNeedsLiteralAndPort) {
  EXPECT_TRUE(ParseAddrPort("192.0.2.1:53").has_value());
  EXPECT_TRUE(ParseAddrPort("[2001:db8::1]:53").has_value());
  for (const char* bad : {":53", "host:53", "192.0.2.1", "192.0.2.1:x", "192.0.2.1:70000",
                          "[192.0.2.1]:53", "2001:db8::1:53"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAddrPort(bad).has_value());
  }
  EXPECT_EQ(AddrPortString(*IPAddr::Parse("::ffff:10.0.0.1"), 80), "10.0.0.1:80");
  EXPECT_EQ(AddrPortString(*IPAddr::Parse("::1"), 80), "[::1]:80");
}

}  // namespace
}  // namespace tindrel
