#pragma once
// The host self-test: kernel settings that would distort measurements and the
// egress path MTU towards fixed anchors, plus the ports-free probe used by the
// reserved-address start-up check. Stateless: every call reads the host afresh,
// and the functions may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tindrel::selftest {

// "ok" or "warn".
using Severity = std::string;
inline constexpr std::string_view kSeverityOK = "ok";
inline constexpr std::string_view kSeverityWarn = "warn";

// One kernel setting.
struct Check {
  std::string Name;
  std::string Got;  // the value read, or "(unreadable)"
  std::string Want;
  selftest::Severity Severity;
  std::string Why;
};

// The egress path MTU towards one anchor.
struct MTUResult {
  std::string Target;     // the anchor as configured
  int DiscoveredMTU = 0;  // 0 when not measured
  bool FullMTU = false;
  std::string Err;
};

struct Report {
  std::vector<Check> Sysctls;
  std::vector<MTUResult> EgressMTU;
  bool SysctlOK = false;
  bool MTUOK = false;
};

// Empty lists are written as null (a report never holds a present but empty list).
Json ToJSON(const Check& c);
Json ToJSON(const MTUResult& r);
Json ToJSON(const Report& r);

// Where kernel settings are read from; tests pass a directory of their own.
inline constexpr std::string_view kSysctlRoot = "/proc/sys/";

// The fixed table of kernel settings, read in order.
std::vector<Check> Sysctls(std::string_view root = kSysctlRoot);

// The full self-test over the anchors (IP literals or host names), probed one
// after the other; takes at least 700 ms per anchor. MTUOK is false without anchors.
Report Run(const std::vector<std::string>& targets, std::string_view sysctlRoot = kSysctlRoot);

struct PortsFreeResult {
  // Listener addresses ("1.2.3.4:80", "[2001:db8::1]:443") that something else holds.
  std::vector<std::string> busy;
  // "addr (error)" for every address and port whose bind failed for another reason.
  std::vector<std::string> unverified;
};

// Tries a TCP bind on every address (IP literal) and port (decimal text), in
// that order, releasing each listener at once.
PortsFreeResult portsFree(const std::vector<std::string>& addresses,
                          const std::vector<std::string>& ports);

}  // namespace tindrel::selftest
