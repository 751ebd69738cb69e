/*
 * Parses version text into Version records, orders them, and checks a peer's reported version
 * against a Range window. Parse trims spaces, drops an introducing "v", cuts build metadata at the
 * first "+" and a pre-release at the first "-", and then needs exactly three dot-separated
 * numbers. ParseRange builds a window from two setting texts through Parse. Check runs Parse on
 * the peer's text and compares it through Less to produce a Verdict with a message for the user.
 */
#include "compat/version.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "base/log.h"
#include "base/text.h"

namespace tindrel::compat {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A version number: a decimal integer that is not negative. A leading "+"
// and leading zeros are accepted.
std::optional<int64_t> parseNumber(std::string_view s) {
  std::optional<int64_t> n = ParseInt(s);
  if (!n || *n < 0) {
    return std::nullopt;
  }
  return n;
}

// Drops a "v" that introduces the version ("v1.2.3", "app v1.2.3"): the last
// "v", when a digit follows it and none comes before it.
std::string_view dropVersionPrefix(std::string_view s) {
  std::size_t v = s.rfind('v');
  // Example: in "app v1.2.3" the last 'v' is at index 4 and a '1' follows it, so the loop below
  // scans "app " for digits. "1.2.3" has no 'v' and is returned unchanged.
  if (v == std::string_view::npos || v + 1 >= s.size() || !isDigit(s[v + 1])) {
    return s;
  }
  // A digit before the 'v' means it sits after the version: "1.2.3-v2" is returned whole, so "v2"
  // stays in the pre-release.
  for (std::size_t i = 0; i < v; i++) {
    if (isDigit(s[i])) {
      return s;
    }
  }
  return s.substr(v + 1);
}

}  // namespace

std::optional<Version> Parse(std::string_view text) {
  std::string_view s = dropVersionPrefix(TrimSpace(text));
  // The "+" cut comes before the "-" split, so "1.2.3+build-7" gets no pre-release from the hyphen
  // inside its metadata.
  if (std::size_t plus = s.find('+'); plus != std::string_view::npos) {
    s = s.substr(0, plus);
  }
  Version v;
  // Only the first '-' splits, so "1.2.3-rc-1" gets Pre "rc-1".
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.Pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  std::size_t dot1 = s.find('.');
  if (dot1 == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t dot2 = s.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || s.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto major = parseNumber(s.substr(0, dot1));
  auto minor = parseNumber(s.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = parseNumber(s.substr(dot2 + 1));
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  return v;
}

int Version::Compare(const Version& other) const {
  const int64_t mine[] = {Major, Minor, Patch};
  const int64_t theirs[] = {other.Major, other.Minor, other.Patch};
  for (int i = 0; i < 3; i++) {
    if (mine[i] != theirs[i]) {
      return mine[i] < theirs[i] ? -1 : 1;
    }
  }
  // The numbers are equal here. Example: 1.0.0 against 1.0.0-rc.1 returns 1 below, because this
  // side has no pre-release.
  if (Pre == other.Pre) {
    return 0;
  }
  if (Pre.empty()) {
    return 1;
  }
  if (other.Pre.empty()) {
    return -1;
  }
  // std::string compares as unsigned bytes.
  return Pre < other.Pre ? -1 : 1;
}

bool Version::Less(const Version& other) const { return Compare(other) < 0; }

Version Version::NextBreaking() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // At the very top there is no next version; it stays put rather than wrap.
  if (Major > 0) {
    // Examples: 2.5.1 gives 3.0.0, and 0.4.7 reaches the return below and gives 0.5.0.
    return Version{Major < kMax ? Major + 1 : Major, 0, 0, ""};
  }
  return Version{0, Minor < kMax ? Minor + 1 : Minor, 0, ""};
}

std::string Version::String() const {
  std::string out =
      std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!Pre.empty()) {
    out += "-" + Pre;
  }
  return out;
}

// Half-open window: with >= 0.2.0, < 1.0.0, the version 1.0.0-rc.1 is Less than 1.0.0 and so is
// contained, while 0.2.0-rc.1 is below Min and is not.
bool Range::Contains(const Version& v) const { return !v.Less(Min) && (!HasMax || v.Less(Max)); }

std::string Range::String() const {
  std::string out = ">= " + Min.String();
  if (HasMax) {
    out += ", < " + Max.String();
  }
  return out;
}

Result<Range> ParseRange(std::string_view minText, std::string_view maxText) {
  std::optional<Version> min = Parse(minText);
  if (!min) {
    return Fail("bad minimum version " + Quote(minText));
  }
  // Max stays the zero version while HasMax is false, and Contains and String never read it then.
  Range r{*min, Version{}, false};
  if (TrimSpace(maxText).empty()) {
    return r;
  }
  std::optional<Version> max = Parse(maxText);
  if (!max) {
    return Fail("bad maximum version " + Quote(maxText));
  }
  // An equal minimum and maximum is refused as well, since that window would contain nothing.
  if (!min->Less(*max)) {
    return Fail("maximum " + std::string(maxText) + " is not above minimum " +
                std::string(minText));
  }
  r.Max = *max;
  r.HasMax = true;
  return r;
}

Range DefaultAppRange() {
  // A failure here can only come from the constants in version.h, so it logs and aborts instead of
  // returning an error.
  Result<Range> r = ParseRange(kDefaultMinAppVersion, kDefaultMaxAppVersion);
  if (!r) {
    log::Error("built-in app range is malformed: " + r.error().Text());
    std::abort();
  }
  return *r;
}

// Cases are tried in order: unparsable text gives NoVersion, below Min gives TooOld, at or above
// Max gives TooNew, and otherwise a default Verdict (Compatible, empty message) is returned.
// Example: "0.1.9" against >= 0.2.0 is TooOld.
Verdict Check(std::string_view reported, std::string_view label, const Range& range) {
  std::optional<Version> v = Parse(reported);
  const std::string who(label);
  if (!v) {
    return {Outcome::NoVersion, who + " did not report a usable version (" + Quote(reported) +
                                    "); proceeding without a compatibility check"};
  }
  if (v->Less(range.Min)) {
    return {Outcome::TooOld, who + " " + v->String() +
                                 " is older than this build supports (needs " + range.String() +
                                 "). Update the " + who + "."};
  }
  if (range.HasMax && !v->Less(range.Max)) {
    return {Outcome::TooNew, who + " " + v->String() +
                                 " is newer than this build supports (accepts " + range.String() +
                                 "). Update this side, or use a version of the " + who +
                                 " within that range."};
  }
  return {};
}

}  // namespace tindrel::compat
