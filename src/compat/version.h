#pragma once
// App versions and the window of app versions this server serves: parsing,
// ordering, the window's text form and the check that tells the user which
// side to update. Pure functions and plain records; no state, no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tindrel::compat {

// The versions of this server's own wire contract.
inline constexpr std::string_view kProtocolVersion = "1.0.1";
inline constexpr std::string_view kSchemaVersion = "1.0.0";

// The request header that carries the app's version, and the name the
// compatibility messages give the app.
inline constexpr std::string_view kAppVersionHeader = "X-Tindrel-App-Version";
inline constexpr std::string_view kAppLabel = "app";

// The built-in window: >= 0.2.0, < 1.0.0.
inline constexpr std::string_view kDefaultMinAppVersion = "0.2.0";
inline constexpr std::string_view kDefaultMaxAppVersion = "1.0.0";

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Pre;  // the pre-release part; empty for a release

  // Numbers first; then a release sorts above its pre-releases, and two
  // pre-releases compare as byte strings (rc.10 before rc.9). -1, 0 or 1.
  int Compare(const Version& other) const;
  bool Less(const Version& other) const;
  // The first version that may break compatibility: the next major version,
  // or for 0.x the next minor version. The pre-release part is dropped.
  Version NextBreaking() const;
  // "1.2.3", or "1.2.3-rc.1" with a pre-release part.
  std::string String() const;
};

// Reads "1.2.3", "v1.2.3", "app v1.2.3-rc.1+build.5" (build metadata is
// dropped). nullopt when the text is not such a version.
std::optional<Version> Parse(std::string_view text);

struct Range {
  Version Min;          // inclusive
  Version Max;          // exclusive, when HasMax
  bool HasMax = false;  // without it there is no upper bound

  bool Contains(const Version& v) const;
  // ">= 0.2.0, < 1.0.0", or ">= 0.2.0" without an upper bound.
  std::string String() const;
};

// A window from its two setting texts; an empty (or blank) maximum means no
// upper bound. Errors: "bad minimum version %q", "bad maximum version %q",
// "maximum %s is not above minimum %s".
Result<Range> ParseRange(std::string_view minText, std::string_view maxText);

// The built-in window, >= 0.2.0, < 1.0.0.
Range DefaultAppRange();

enum class Outcome {
  Compatible = 0,
  TooOld = 1,
  TooNew = 2,
  NoVersion = 3,  // nothing usable was reported; the caller proceeds unchecked
};

struct Verdict {
  Outcome Code = Outcome::Compatible;
  std::string Message;  // empty when compatible; otherwise for the user
};

// Checks the version text that the peer reported (label names the peer in
// the message, e.g. "app") against the window.
Verdict Check(std::string_view reported, std::string_view label, const Range& range);

}  // namespace tindrel::compat
