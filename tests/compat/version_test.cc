/*
 * Tests how app versions are parsed, compared and checked for compatibility. Parse reads
 * major.minor.patch with an optional "v" prefix, pre-release and build metadata, and returns
 * nullopt for text it refuses. Versions are ordered by Compare and Less, and String and
 * NextBreaking derive new text and values from them. A Range sets a minimum and an optional
 * maximum. Check turns the raw version string an app reported into an Outcome and a message
 * against a Range. The ordering tests use mustParse, and the last test pins the constants shared
 * over the wire.
 */
#include "compat/version.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace tindrel::compat {
namespace {

// Records a non-fatal failure that names the text, then returns a default Version so the caller's
// remaining expectations still run.
Version mustParse(std::string_view text) {
  std::optional<Version> v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Version{});
}

TEST(Parse, AcceptsReleasesPrefixesPreReleasesAndBuildMetadata) {
  struct Case {
    std::string_view text;
    int64_t major, minor, patch;
    std::string_view pre;
  };
  // Surrounding whitespace is trimmed and leading zeros are read as numbers. Text before a "v" is
  // skipped, so "app v1.2.3" parses. Build metadata is dropped, and a bare trailing "-" leaves Pre
  // empty. A major of INT64_MAX is the largest accepted; its successor is among the refusals
  // below.
  const Case cases[] = {
      {"1.2.3", 1, 2, 3, ""},
      {"  v1.2.3\t", 1, 2, 3, ""},
      {"v1.2.3-rc.1+build.5", 1, 2, 3, "rc.1"},
      {"1.02.3", 1, 2, 3, ""},
      {"app v1.2.3", 1, 2, 3, ""},
      {"0.0.0", 0, 0, 0, ""},
      {"1.2.3+build-7", 1, 2, 3, ""},
      {"1.2.3-beta-2", 1, 2, 3, "beta-2"},
      {"1.2.3-", 1, 2, 3, ""},
      {"9223372036854775807.0.0", INT64_MAX, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Version> v = Parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Pre, c.pre);
  }
}

TEST(Parse, RefusesWhatIsNotAVersion) {
  const std::string_view cases[] = {
      "",
      "   ",
      "1.2",
      "1.2.3.4",
      "1.-2.3",
      "x1.2.3",   // no "v" before the digits
      "1v1.2.3",  // a digit before the "v"
      "v",
      "1..3",
      "1.2.",
      ".1.2",
      "1.2.3x",
      "1.2. 3",
      "1.2.+3",  // "+" starts build metadata
      "9223372036854775808.0.0",
      "garbage",
      "v1.2.3-dev",  // the last "v" is in the pre-release part
  };
  // Among these refusals, "9223372036854775808.0.0" is INT64_MAX plus one, so overflow is refused
  // rather than wrapped.
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text).has_value());
  }
}

TEST(Version, OrdersByNumbersThenReleaseAboveItsPreReleases) {
  // Each row is strictly below the next.
  const std::string_view ascending[] = {
      "0.9.9",      "1.0.0-alpha", "1.0.0-beta", "1.0.0-rc", "1.0.0-rc.1", "1.0.0-rc.10",
      "1.0.0-rc.9", "1.0.0",       "1.0.1",      "1.1.0",    "1.10.0",     "2.0.0",
  };
  // Checks all 66 ordered pairs of the 12 entries, not only neighbours, so the order must be
  // transitive. The test expects "rc.10" below "rc.9", which means pre-release text compares as
  // text and not by number.
  for (std::size_t i = 0; i + 1 < std::size(ascending); i++) {
    for (std::size_t j = i + 1; j < std::size(ascending); j++) {
      SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[j]));
      Version a = mustParse(ascending[i]);
      Version b = mustParse(ascending[j]);
      EXPECT_EQ(a.Compare(b), -1);
      EXPECT_EQ(b.Compare(a), 1);
      EXPECT_TRUE(a.Less(b));
      EXPECT_FALSE(b.Less(a));
    }
  }
}

TEST(Version, EqualWhenNumbersAndPreReleaseMatch) {
  // Equality ignores the "v" prefix and build metadata; only the numbers and the pre-release
  // count.
  EXPECT_EQ(mustParse("v1.2.3-rc.1+a").Compare(mustParse("1.2.3-rc.1+b")), 0);
  // Leading zeros make no difference, so neither version is below the other.
  EXPECT_FALSE(mustParse("1.2.3").Less(mustParse("01.2.3")));
}

TEST(Version, StringIsNumbersAndPreRelease) {
  // String prints canonical numbers: it drops the prefix, the leading zeros and the build
  // metadata, but keeps the pre-release.
  EXPECT_EQ(mustParse("v01.2.3+build").String(), "1.2.3");
  EXPECT_EQ(mustParse("1.2.3-rc.1").String(), "1.2.3-rc.1");
}

TEST(Version, NextBreakingIsNextMajorOrForZeroNextMinor) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"0.4.2-rc", "0.5.0"},
      {"2.3.4", "3.0.0"},
      {"1.0.0-beta", "2.0.0"},
      {"0.0.7", "0.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The pre-release is dropped and the lower fields reset. For major 0 the minor is bumped, so
    // 0.4.2-rc gives 0.5.0; otherwise the major is bumped, so 2.3.4 gives 3.0.0.
    EXPECT_EQ(mustParse(c.in).NextBreaking().String(), c.want);
  }
}

// The window includes its minimum and excludes its maximum. 0.2.0-rc.1 falls outside because a
// pre-release sorts below its release, and 1.0.0-rc.1 falls inside for the same reason.
TEST(Range, DefaultWindowReadsAndContains) {
  Range r = DefaultAppRange();
  EXPECT_EQ(r.String(), ">= 0.2.0, < 1.0.0");
  struct Case {
    std::string_view v;
    bool in;
  };
  const Case cases[] = {
      {"0.1.9", false},     {"0.2.0-rc.1", false}, {"0.2.0", true},  {"0.9.99", true},
      {"1.0.0-rc.1", true}, {"1.0.0", false},      {"1.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(r.Contains(mustParse(c.v)), c.in);
  }
}

// A maximum that is empty or only whitespace leaves HasMax false, drops the upper bound from
// String, and lets any version above the minimum through.
TEST(ParseRange, BlankMaximumMeansNoUpperBound) {
  for (std::string_view max : {"", "  \t"}) {
    SCOPED_TRACE(testing::Message() << "max " << Quote(max));
    Result<Range> r = ParseRange("0.2.0", max);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(r->HasMax);
    EXPECT_EQ(r->String(), ">= 0.2.0");
    EXPECT_TRUE(r->Contains(mustParse("999.0.0")));
  }
}

// Messages repeat the inputs untrimmed. Bad versions are quoted with escapes, and the minimum is
// checked first, so two empty inputs blame the minimum. The maximum must be strictly above the
// minimum, and a pre-release of the minimum is below it.
TEST(ParseRange, ErrorsNameTheTextsAsGiven) {
  struct Case {
    std::string_view min, max, want;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", "maximum 1.0.0 is not above minimum 1.0.0"},
      {"v2.0.0", " 1.9.9 ", "maximum  1.9.9  is not above minimum v2.0.0"},
      {"1.0.0", "1.0.0-rc.1", "maximum 1.0.0-rc.1 is not above minimum 1.0.0"},
      {"latest", "1.0.0", "bad minimum version \"latest\""},
      {"", "", "bad minimum version \"\""},
      {"0.2.0", "1.0", "bad maximum version \"1.0\""},
      {"0.2.0", "a\"b\n", "bad maximum version \"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Quote(c.min) << ", " << Quote(c.max));
    Result<Range> r = ParseRange(c.min, c.max);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Check, OutcomesAndMessagesAgainstTheDefaultWindow) {
  struct Case {
    std::string_view reported;
    Outcome code;
    std::string_view message;
  };
  const Case cases[] = {
      {"0.1.9", Outcome::TooOld,
       "app 0.1.9 is older than this build supports (needs >= 0.2.0, < 1.0.0). Update the app."},
      {"v0.1.0-beta+7", Outcome::TooOld,
       "app 0.1.0-beta is older than this build supports (needs >= 0.2.0, < 1.0.0). Update the "
       "app."},
      {"1.0.0", Outcome::TooNew,
       "app 1.0.0 is newer than this build supports (accepts >= 0.2.0, < 1.0.0). Update this "
       "side, or use a version of the app within that range."},
      {"0.2.0", Outcome::Compatible, ""},
      {"0.9.99", Outcome::Compatible, ""},
      {"1.0.0-rc.1", Outcome::Compatible, ""},
      {"", Outcome::NoVersion,
       "app did not report a usable version (\"\"); proceeding without a compatibility check"},
      {"banana", Outcome::NoVersion,
       "app did not report a usable version (\"banana\"); proceeding without a compatibility "
       "check"},
      {" 1.2\t", Outcome::NoVersion,
       "app did not report a usable version (\" 1.2\\t\"); proceeding without a compatibility "
       "check"},
  };
  Range r = DefaultAppRange();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // The label passed in begins every message. Versions are shown in their String form, so
    // "v0.1.0-beta+7" reads as 0.1.0-beta. Unparsable text is quoted raw with escapes, and
    // Compatible comes with an empty message.
    Verdict v = Check(c.reported, kAppLabel, r);
    EXPECT_EQ(v.Code, c.code);
    EXPECT_EQ(v.Message, c.message);
  }
}

TEST(Check, WindowWithoutMaximumNeverFindsTooNew) {
  Result<Range> r = ParseRange("0.2.0", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Check("99.0.0", "app", *r).Code, Outcome::Compatible);
  // With no maximum, the TooOld message lists only the lower bound.
  Verdict old = Check("0.1.0", "app", *r);
  EXPECT_EQ(old.Code, Outcome::TooOld);
  EXPECT_EQ(old.Message,
            "app 0.1.0 is older than this build supports (needs >= 0.2.0). Update the app.");
}

TEST(Constants, WireContractVersionsAndHeader) {
  // These values are pinned here, so changing one fails this test.
  EXPECT_EQ(kProtocolVersion, "1.0.1");
  EXPECT_EQ(kSchemaVersion, "1.0.0");
  EXPECT_EQ(kAppVersionHeader, "X-Tindrel-App-Version");
}

}  // namespace
}  // namespace tindrel::compat
