/*
 * Runs the host self-test by reading each kernel setting in a fixed table from files under a root
 * directory and grading it against its wanted text. It then measures the path MTU towards each
 * anchor: it sends full-size UDP probes with don't-fragment set and reads back the kernel's cached
 * path MTU. Run combines both into a Report whose two flags summarise them, and the ToJSON
 * overloads turn checks, MTU results and reports into JSON objects. Separately, portsFree
 * test-binds a TCP listener for each address and port pair and sorts the failures into busy and
 * unverified lists. Nothing is kept between calls.
 */
#include "selftest/selftest.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "base/fileutil.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace tindrel::selftest {
namespace {

// One row of the settings table: the dotted setting name, the exact text its file must hold, and
// the reason copied into the report.
struct SysctlRow {
  std::string_view name;
  std::string_view want;
  std::string_view why;
};

// Row order here is the order of the Check list that Sysctls returns, and each want is compared as
// text against the trimmed file content.
constexpr SysctlRow kSysctlTable[] = {
    {"net.ipv6.conf.all.accept_ra", "0",
     "static v6 host must not let RAs mutate routing (the very thing Tindrel detects)"},
    {"net.ipv4.conf.all.accept_redirects", "0",
     "ICMP redirects could alter routing mid-measurement"},
    {"net.ipv4.conf.all.send_redirects", "0", "an endpoint should not emit ICMP redirects"},
    {"net.ipv4.icmp_echo_ignore_all", "0",
     "server must answer ping so clients can measure to it"},
    {"net.ipv4.ip_no_pmtu_disc", "0", "server must honor path MTU on its own sends"},
    {"net.ipv4.tcp_sack", "1",
     "so a missing SACK in mss_observed is the path's fault, not the server's"},
    {"net.ipv4.tcp_timestamps", "1", "so TCP-timestamp absence reflects the path, not the server"},
    {"net.ipv4.tcp_window_scaling", "1", "so wscale absence reflects the path, not the server"},
    {"net.ipv4.icmp_ratelimit", "0",
     "nonzero throttles the server's ICMP errors \u2192 false loss/black-hole readings"},
};

// Stored as Got in place of an empty read, so a missing file and an empty one both show this and
// are graded warn.
constexpr std::string_view kUnreadable = "(unreadable)";

// The MTU probe: a 1500-byte IP packet to the traceroute port, sent twice with
// a pause so that ICMP "fragmentation needed" / "packet too big" replies can
// reach the kernel's path-MTU cache before it is read.
constexpr uint16_t kProbePort = 33434;
// The payload that makes a 1500-byte packet: 1500 minus a 20-byte IPv4 header and an 8-byte UDP
// header is 1472; with the 40-byte IPv6 header it is 1452.
constexpr size_t kPayload4 = 1472;
constexpr size_t kPayload6 = 1452;
constexpr auto kProbePause = std::chrono::milliseconds(700);
constexpr int kFullMTU = 1500;

std::string errnoText(int errnum) { return std::strerror(errnum); }

// The file under root for a dotted kernel setting name, as text with
// surrounding white space removed; empty when it cannot be read.
std::string readSysctl(std::string_view name, std::string_view root) {
  // Root is prepended as it stands, so it needs its trailing slash: root "/proc/sys/" and name
  // "net.ipv4.tcp_sack" give "/proc/sys/net/ipv4/tcp_sack".
  std::string path(root);
  for (char c : name) {
    path.push_back(c == '.' ? '/' : c);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Only a hard stream error counts as unreadable here; an empty file still yields an empty
  // string, which Sysctls treats the same way.
  if (in.bad()) {
    return {};
  }
  return std::string(TrimSpace(content.str()));
}

// A socket address for an IP and port; the zone of a link-local IPv6 address
// may be an interface name or index. nullopt when the zone names no interface.
std::optional<sockaddr_storage> sockaddr(const IPAddr& address, uint16_t port) {
  sockaddr_storage ss{};
  if (address.IsV4Family()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // Unmap turns an IPv4-mapped IPv6 address into its 4-byte form so it fits sockaddr_in.
    auto b = address.Unmap().As4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    return ss;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  auto b = address.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  if (!address.Zone().empty()) {
    // The name is tried first, and if_nametoindex gives 0 when no interface has it; only then is
    // the zone read as a number, so both "eth0" and "2" work.
    unsigned index = if_nametoindex(address.Zone().c_str());
    if (index == 0) {
      auto n = ParseInt(address.Zone());
      // Zero, negative, non-numeric and over-32-bit zones are rejected, since index 0 names no
      // interface and sin6_scope_id is 32 bits.
      if (!n || *n <= 0 || *n > UINT32_MAX) {
        return std::nullopt;
      }
      index = static_cast<unsigned>(*n);
    }
    sin6->sin6_scope_id = index;
  }
  return ss;
}

socklen_t sockaddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The anchor as an address: an IP literal as it stands, otherwise the first
// address the resolver returns.
Result<IPAddr> resolve(const std::string& target) {
  if (auto ip = IPAddr::Parse(target)) {
    return *ip;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // With no service and SOCK_DGRAM there is one entry per address; EAI_SYSTEM leaves the cause in
  // errno, so its text is taken from there.
  int rc = getaddrinfo(target.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Fail(rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(rc)));
  }
  std::optional<IPAddr> first;
  for (addrinfo* ai = res; ai != nullptr && !first; ai = ai->ai_next) {
    first = IPAddr::FromSockaddr(ai->ai_addr);
  }
  freeaddrinfo(res);
  if (!first) {
    return Fail("no addresses for " + target);
  }
  return *first;
}

// Failures are reported only through Err; on every error path DiscoveredMTU stays 0 and FullMTU
// stays false, which Run counts as not full.
MTUResult probeEgressMTU(const std::string& target) {
  MTUResult r;
  r.Target = target;
  auto ip = resolve(target);
  if (!ip) {
    r.Err = "resolve: " + ip.error().Text();
    return r;
  }
  const bool v4 = ip->IsV4Family();
  UniqueFD sock(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) {
    r.Err = "socket: " + errnoText(errno);
    return r;
  }
  // IP_PMTUDISC_DO sets don't-fragment, so the kernel refuses sends larger than the known path MTU
  // instead of fragmenting them; a failed setsockopt is ignored.
  const int pmtudiscDo = IP_PMTUDISC_DO;
  if (v4) {
    (void)::setsockopt(sock.Get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtudiscDo, sizeof pmtudiscDo);
  } else {
    (void)::setsockopt(sock.Get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtudiscDo,
                       sizeof pmtudiscDo);
  }
  // Connecting the UDP socket fixes the destination, so the kernel keeps a path MTU for it that
  // IP_MTU or IPV6_MTU reads back.
  auto dst = sockaddr(*ip, kProbePort);
  if (!dst) {
    r.Err = "connect: " + errnoText(EINVAL);
    return r;
  }
  if (::connect(sock.Get(), reinterpret_cast<const ::sockaddr*>(&*dst), sockaddrLen(*dst)) != 0) {
    r.Err = "connect: " + errnoText(errno);
    return r;
  }
  const std::string payload(v4 ? kPayload4 : kPayload6, '\0');
  // Send failures are expected (EMSGSIZE once the kernel knows a smaller path
  // MTU, ECONNREFUSED after a port-unreachable) and tell nothing the MTU read does not.
  (void)::send(sock.Get(), payload.data(), payload.size(), MSG_NOSIGNAL);
  // The first send can draw the ICMP reply; after the pause, the second send meets the updated
  // cache, and the MTU is read only after both.
  std::this_thread::sleep_for(kProbePause);
  (void)::send(sock.Get(), payload.data(), payload.size(), MSG_NOSIGNAL);

  int mtu = 0;
  socklen_t len = sizeof mtu;
  int rc = v4 ? ::getsockopt(sock.Get(), IPPROTO_IP, IP_MTU, &mtu, &len)
              : ::getsockopt(sock.Get(), IPPROTO_IPV6, IPV6_MTU, &mtu, &len);
  // A zero or negative MTU without an errno is reported with the text "nil".
  if (rc != 0 || mtu <= 0) {
    r.Err = std::string("getsockopt IP_MTU: ") + (rc != 0 ? errnoText(errno) : "nil");
    return r;
  }
  r.DiscoveredMTU = mtu;
  // Only 1500 or more passes: a reading of 1480 is kept as DiscoveredMTU with FullMTU false, which
  // clears Run's MTUOK.
  r.FullMTU = mtu >= kFullMTU;
  return r;
}

// Binds and releases one TCP listener; the errno of the failing step, 0 when free.
std::pair<std::string_view, int> tryListen(const IPAddr& ip, uint16_t port) {
  auto addr = sockaddr(ip, port);
  if (!addr) {
    return {"bind", EINVAL};
  }
  UniqueFD sock(::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) {
    return {"socket", errno};
  }
  // As every listener of this server does, so lingering TIME_WAIT connections
  // do not count as a taken port.
  const int one = 1;
  (void)::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock.Get(), reinterpret_cast<const ::sockaddr*>(&*addr), sockaddrLen(*addr)) != 0) {
    return {"bind", errno};
  }
  if (::listen(sock.Get(), 1) != 0) {
    return {"listen", errno};
  }
  return {"", 0};
}

// An empty vector becomes JSON null; otherwise each element is converted by each, in order.
template <class T, class F>
Json listJSON(const std::vector<T>& items, F&& each) {
  if (items.empty()) {
    return nullptr;
  }
  Json a = Json::array();
  for (const auto& item : items) {
    a.push_back(each(item));
  }
  return a;
}

}  // namespace

Json ToJSON(const Check& c) {
  Json j = Json::object();
  j["name"] = c.Name;
  j["got"] = c.Got;
  j["want"] = c.Want;
  j["severity"] = c.Severity;
  j["why"] = c.Why;
  return j;
}

Json ToJSON(const MTUResult& r) {
  Json j = Json::object();
  j["target"] = r.Target;
  j["discovered_mtu"] = r.DiscoveredMTU;
  j["full_mtu"] = r.FullMTU;
  if (!r.Err.empty()) {
    j["err"] = r.Err;
  }
  return j;
}

Json ToJSON(const Report& r) {
  Json j = Json::object();
  j["sysctls"] = listJSON(r.Sysctls, [](const Check& c) { return ToJSON(c); });
  j["egress_mtu"] = listJSON(r.EgressMTU, [](const MTUResult& m) { return ToJSON(m); });
  j["sysctl_ok"] = r.SysctlOK;
  j["mtu_ok"] = r.MTUOK;
  return j;
}

// Builds one Check per table row and never skips a row: an unreadable file still yields a warn
// Check.
std::vector<Check> Sysctls(std::string_view root) {
  std::vector<Check> checks;
  checks.reserve(std::size(kSysctlTable));
  for (const SysctlRow& row : kSysctlTable) {
    Check c;
    c.Name = row.name;
    c.Want = row.want;
    c.Why = row.why;
    c.Got = readSysctl(row.name, root);
    if (c.Got.empty()) {
      c.Got = kUnreadable;
      c.Severity = kSeverityWarn;
    } else {
      // Exact text match: "1" wanted and "1" read gives ok, while "2" or " 1x" gives warn.
      c.Severity = c.Got == row.want ? kSeverityOK : kSeverityWarn;
    }
    checks.push_back(std::move(c));
  }
  return checks;
}

Report Run(const std::vector<std::string>& targets, std::string_view sysctlRoot) {
  Report rep;
  rep.Sysctls = Sysctls(sysctlRoot);
  // Starts true, and any warn clears it, so a single unreadable setting fails the whole sysctl
  // verdict.
  rep.SysctlOK = true;
  for (const Check& c : rep.Sysctls) {
    if (c.Severity == kSeverityWarn) {
      rep.SysctlOK = false;
    }
  }
  // With no anchors MTUOK is false; otherwise every anchor is probed in turn, and one that is not
  // full, including one that failed, clears it.
  rep.MTUOK = !targets.empty();
  for (const std::string& target : targets) {
    rep.EgressMTU.push_back(probeEgressMTU(target));
    if (!rep.EgressMTU.back().FullMTU) {
      rep.MTUOK = false;
    }
  }
  return rep;
}

// Tries every address with every port, so two addresses and three ports make six attempts; a pair
// that binds and listens appears in neither list.
PortsFreeResult portsFree(const std::vector<std::string>& addresses,
                          const std::vector<std::string>& ports) {
  PortsFreeResult out;
  for (const std::string& address : addresses) {
    for (const std::string& port : ports) {
      std::string listenAddr = JoinHostPort(address, port);
      auto ip = IPAddr::Parse(address);
      auto n = ParseInt(port);
      // A host name, or a port outside 0 to 65535, cannot be tried and goes to unverified with its
      // quoted text; port "0" passes this check.
      if (!ip || !n || *n < 0 || *n > 65535) {
        out.unverified.push_back(listenAddr + " (" + Quote(listenAddr) +
                                 " is not an IP address and port)");
        continue;
      }
      auto [step, err] = tryListen(*ip, static_cast<uint16_t>(*n));
      if (err == EADDRINUSE) {
        out.busy.push_back(std::move(listenAddr));
      } else if (err != 0) {
        out.unverified.push_back(listenAddr + " (" + std::string(step) + ": " + errnoText(err) +
                                 ")");
      }
    }
  }
  return out;
}

}  // namespace tindrel::selftest
