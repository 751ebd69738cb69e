/*
 * Checks the host self-test against scripted kernel settings, real routes and real sockets.
 * SysctlRoot builds a throwaway directory laid out like the sysctl tree, and selftest::Run reads
 * it as its root. The tests then compare each reported Check's name, got and want values, severity
 * and the overall SysctlOK flag. Other tests cover the JSON form of a Report and the per-anchor
 * egress MTU results, using loopback, an unresolvable name and a private network namespace with a
 * veth pair. A loopback Listener drives portsFree through its busy and unverified outcomes.
 */
#include "selftest/selftest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tindrel::selftest {
namespace {

namespace fs = std::filesystem;

// kNames and kClean are parallel tables: kClean[i] is the passing value for kNames[i]. kNames is
// listed in the order Run reports its checks, which the first test relies on.
const std::vector<std::string> kNames = {
    "net.ipv6.conf.all.accept_ra",   "net.ipv4.conf.all.accept_redirects",
    "net.ipv4.conf.all.send_redirects", "net.ipv4.icmp_echo_ignore_all",
    "net.ipv4.ip_no_pmtu_disc",      "net.ipv4.tcp_sack",
    "net.ipv4.tcp_timestamps",       "net.ipv4.tcp_window_scaling",
    "net.ipv4.icmp_ratelimit",
};
const std::vector<std::string> kClean = {"0", "0", "0", "0", "0", "1", "1", "1", "0"};

// A stand-in for /proc/sys/ holding the given kernel settings.
class SysctlRoot {
 public:
  // mkdtemp replaces the XXXXXX with a unique suffix, creates the directory and rewrites the
  // buffer in place, which is why it gets tmpl.data() of a non-const string.
  SysctlRoot() {
    std::string tmpl = (fs::temp_directory_path() / "selftest-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~SysctlRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Dots in the setting name become path separators, so "net.ipv4.tcp_sack" is written to
  // net/ipv4/tcp_sack under the root. Missing directories are created first. The content is
  // written byte for byte, so tests control any surrounding whitespace exactly.
  void Write(const std::string& name, const std::string& content) {
    std::string rel = name;
    for (char& c : rel) {
      if (c == '.') {
        c = '/';
      }
    }
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Each value gets a trailing newline, so even a clean run passes through the trimming of the
  // read value.
  void WriteClean() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      Write(kNames[i], kClean[i] + "\n");
    }
  }
  // The trailing slash lets callers append relative paths such as "net/ipv4/icmp_ratelimit"
  // directly, and Run receives the root as a prefix.
  std::string Root() const { return dir_ + "/"; }

 private:
  std::string dir_;
};

// With no anchors, only the sysctl part is under test here. Got and Want should both equal the
// clean value for every row, in table order.
TEST(Sysctls, CleanHostPassesEveryCheckInTableOrder) {
  SysctlRoot root;
  root.WriteClean();
  Report rep = selftest::Run({}, root.Root());
  ASSERT_EQ(rep.Sysctls.size(), kNames.size());
  for (size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(rep.Sysctls[i].Name, kNames[i]);
    EXPECT_EQ(rep.Sysctls[i].Got, kClean[i]);
    EXPECT_EQ(rep.Sysctls[i].Want, kClean[i]);
    EXPECT_EQ(rep.Sysctls[i].Severity, "ok");
  }
  EXPECT_TRUE(rep.SysctlOK);
  // The last row is icmp_ratelimit, and its Why text is compared exactly, including the non-ASCII
  // arrow.
  EXPECT_EQ(rep.Sysctls.back().Why,
            "nonzero throttles the server's ICMP errors \u2192 false loss/black-hole readings");
}

TEST(Sysctls, ValuesAreComparedAfterTrimming) {
  struct Case {
    const char* name;
    bool write;
    std::string content;
    std::string got;
    std::string severity;
  };
  // A missing file, an empty file and a whitespace-only file all read as "(unreadable)" and warn.
  // Whitespace around the value is trimmed, so "\t0 \n" passes as "0". Whitespace inside the value
  // is kept, so "0 0" does not match and warns.
  const Case cases[] = {
      {"missing file", false, "", "(unreadable)", "warn"},
      {"empty file", true, "", "(unreadable)", "warn"},
      {"blank file", true, " \n", "(unreadable)", "warn"},
      {"trailing newline", true, "0\n", "0", "ok"},
      {"surrounding blanks", true, "\t0 \n", "0", "ok"},
      {"wrong value", true, "1000\n", "1000", "warn"},
      {"value with inner text", true, "0 0\n", "0 0", "warn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysctlRoot root;
    root.WriteClean();
    // The clean file is deleted first so that the "missing file" case really lacks it; every other
    // case writes it back.
    fs::remove(root.Root() + "net/ipv4/icmp_ratelimit");
    if (c.write) {
      root.Write("net.ipv4.icmp_ratelimit", c.content);
    }
    Report rep = selftest::Run({}, root.Root());
    const Check& check = rep.Sysctls.back();
    EXPECT_EQ(check.Name, "net.ipv4.icmp_ratelimit");
    EXPECT_EQ(check.Got, c.got);
    EXPECT_EQ(check.Want, "0");
    EXPECT_EQ(check.Severity, c.severity);
    // All other settings stay clean, so SysctlOK depends on this one row alone.
    EXPECT_EQ(rep.SysctlOK, c.severity == "ok");
  }
}

TEST(Sysctls, HostWithoutIPv6SettingsWarns) {
  SysctlRoot root;
  root.WriteClean();
  // Removing the whole net/ipv6 subtree leaves the first row, accept_ra, unreadable. Sysctls is
  // called directly, without going through Run.
  fs::remove_all(root.Root() + "net/ipv6");
  std::vector<Check> checks = Sysctls(root.Root());
  EXPECT_EQ(checks.front().Got, "(unreadable)");
  EXPECT_EQ(checks.front().Severity, "warn");
  EXPECT_EQ(checks.front().Why,
            "static v6 host must not let RAs mutate routing (the very thing Tindrel detects)");
}

TEST(Report, JSONHasNullForAbsentListsAndOmitsEmptyErr) {
  Report rep;
  // A default Report serializes its empty lists as null rather than [] and both flags as false.
  EXPECT_EQ(CompactJSON(ToJSON(rep)),
            R"({"sysctls":null,"egress_mtu":null,"sysctl_ok":false,"mtu_ok":false})");

  rep.Sysctls = {{"net.ipv4.tcp_sack", "1", "1", "ok", "why"}};
  rep.EgressMTU = {{"1.1.1.1", 1500, true, ""}, {"x.invalid", 0, false, "resolve: nope"}};
  rep.SysctlOK = true;
  // The "err" key is left out of the first MTU entry, whose Err is empty, and appears in the
  // second. mtu_ok stays false because it was never set.
  EXPECT_EQ(CompactJSON(ToJSON(rep)),
            R"({"sysctls":[{"name":"net.ipv4.tcp_sack","got":"1","want":"1","severity":"ok",)"
            R"("why":"why"}],"egress_mtu":[{"target":"1.1.1.1","discovered_mtu":1500,)"
            R"("full_mtu":true},{"target":"x.invalid","discovered_mtu":0,"full_mtu":false,)"
            R"("err":"resolve: nope"}],"sysctl_ok":true,"mtu_ok":false})");
}

// No anchors means nothing about the MTU was proven, so MTUOK is false while the sysctls still
// pass.
TEST(Run, NoAnchorsMeansMTUNotProven) {
  SysctlRoot root;
  root.WriteClean();
  Report rep = selftest::Run({}, root.Root());
  EXPECT_TRUE(rep.EgressMTU.empty());
  EXPECT_FALSE(rep.MTUOK);
  EXPECT_TRUE(rep.SysctlOK);
}

TEST(Run, UnresolvableAnchorReportsResolveError) {
  // This call reads the host's real sysctl root, so only the MTU fields are checked. Err must
  // start with "resolve: " and carry some text after it.
  Report rep = selftest::Run({"no-such-anchor.invalid"});
  ASSERT_EQ(rep.EgressMTU.size(), 1u);
  const MTUResult& r = rep.EgressMTU[0];
  EXPECT_EQ(r.Target, "no-such-anchor.invalid");
  EXPECT_EQ(r.Err.rfind("resolve: ", 0), 0u) << r.Err;
  EXPECT_GT(r.Err.size(), std::string("resolve: ").size());
  EXPECT_EQ(r.DiscoveredMTU, 0);
  EXPECT_FALSE(r.FullMTU);
  EXPECT_FALSE(rep.MTUOK);
}

TEST(Run, LoopbackAnchorsHaveFullMTU) {
  // The mapped form counts as IPv4 and keeps its text as the target.
  Report rep = selftest::Run({"127.0.0.1", "::ffff:127.0.0.1"});
  // The second entry keeps the text it was given rather than a converted IPv4 form.
  ASSERT_EQ(rep.EgressMTU.size(), 2u);
  EXPECT_EQ(rep.EgressMTU[1].Target, "::ffff:127.0.0.1");
  for (const MTUResult& r : rep.EgressMTU) {
    SCOPED_TRACE(r.Target);
    EXPECT_EQ(r.Err, "");
    // The loopback device has MTU 65536; the kernel reports the route's at most 65535.
    EXPECT_GE(r.DiscoveredMTU, 65535);
    EXPECT_TRUE(r.FullMTU);
  }
  EXPECT_TRUE(rep.MTUOK);
}

TEST(Run, RouteWithSmallMTUIsReduced) {
  // A private network namespace for this thread only: a veth pair whose near
  // end has MTU 1400, and the anchor on its subnet.
  Report rep;
  // ready and rep are written by the thread and read only after join, which orders those writes
  // before the reads.
  bool ready = false;
  std::thread t([&] {
    // unshare(CLONE_NEWNET) moves only the calling thread into a new network namespace, so the
    // test's main thread keeps the host's. If unshare or any ip command fails, ready stays false
    // and the test is skipped.
    if (unshare(CLONE_NEWNET) != 0) {
      return;
    }
    ready = std::system("ip link add tdr0 mtu 1400 type veth peer name tdr1 && "
                        "ip addr add 10.99.0.1/24 dev tdr0 && "
                        "ip link set tdr0 up && ip link set tdr1 up") == 0;
    if (ready) {
      rep = selftest::Run({"10.99.0.2", "10.98.0.1"});
    }
  });
  t.join();
  if (!ready) {
    GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
  }
  ASSERT_EQ(rep.EgressMTU.size(), 2u);
  EXPECT_EQ(rep.EgressMTU[0].DiscoveredMTU, 1400);
  EXPECT_FALSE(rep.EgressMTU[0].FullMTU);
  EXPECT_EQ(rep.EgressMTU[0].Err, "");
  // No route at all: the connect fails.
  EXPECT_EQ(rep.EgressMTU[1].Err, "connect: Network is unreachable");
  EXPECT_EQ(rep.EgressMTU[1].DiscoveredMTU, 0);
  EXPECT_FALSE(rep.MTUOK);
}

// A TCP listener on a loopback port chosen by the kernel.
struct Listener {
  int fd = -1;
  std::string port;
  Listener() {
    // Binding to port 0 lets the kernel choose the port, and getsockname reads the chosen one
    // back. port stays empty if any step fails, which the test checks before using it.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), len) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
      port = std::to_string(ntohs(sin.sin_port));
    }
  }
  // Setting fd to -1 makes Close idempotent, so the destructor does not close a descriptor that
  // was already closed explicitly.
  void Close() {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Listener() { Close(); }
};

TEST(PortsFree, ListeningPortIsBusyAndReleasedPortIsFree) {
  Listener l;
  ASSERT_FALSE(l.port.empty());
  // While the listener holds the port, the pair is reported busy as "address:port" and nothing is
  // left unverified.
  auto [busy, unverified] = portsFree({"127.0.0.1"}, {l.port});
  EXPECT_EQ(busy, std::vector<std::string>{"127.0.0.1:" + l.port});
  EXPECT_TRUE(unverified.empty());

  l.Close();
  // Once the listener is closed, the same pair appears in neither list.
  auto after = portsFree({"127.0.0.1"}, {l.port});
  EXPECT_TRUE(after.busy.empty());
  EXPECT_TRUE(after.unverified.empty());
}

TEST(PortsFree, AddressNotOnHostIsUnverifiedNotBusy) {
  // A failed bind on an address the host lacks makes each pair unverified rather than busy. There
  // is one entry per address and port, address-major, with IPv6 addresses in brackets. The IPv6
  // error text is matched only up to the opening parenthesis.
  auto [busy, unverified] = portsFree({"192.0.2.1", "2001:db8::1"}, {"80", "443"});
  EXPECT_TRUE(busy.empty());
  ASSERT_EQ(unverified.size(), 4u);
  EXPECT_EQ(unverified[0], "192.0.2.1:80 (bind: Cannot assign requested address)");
  EXPECT_EQ(unverified[1], "192.0.2.1:443 (bind: Cannot assign requested address)");
  EXPECT_EQ(unverified[2].rfind("[2001:db8::1]:80 (", 0), 0u) << unverified[2];
  EXPECT_EQ(unverified[3].rfind("[2001:db8::1]:443 (", 0), 0u) << unverified[3];
}

TEST(PortsFree, MalformedEntriesAreUnverified) {
  // Both the bad address and the named port make each pair unverified. Only the first message,
  // which quotes the combined text, is checked in full.
  auto [busy, unverified] = portsFree({"not-an-ip", "127.0.0.1"}, {"http"});
  EXPECT_TRUE(busy.empty());
  ASSERT_EQ(unverified.size(), 2u);
  EXPECT_EQ(unverified[0], R"(not-an-ip:http ("not-an-ip:http" is not an IP address and port))");
}

}  // namespace
}  // namespace tindrel::selftest
