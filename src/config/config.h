#pragma once
// The server's settings: command-line flags over TINDREL_* environment
// variables over built-in defaults, read once by Load into a Config that is
// read-only afterwards, plus the address lists and the serve-time policy
// checks (admin exposure, addresses reserved for measurement).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "config/flagset.h"

namespace tindrel::config {

// The version this build reports (--version, the start-up log line, the admin
// UI, self-update comparisons).
inline constexpr std::string_view kVersion = "v0.11.4";

// The name the flag set reports itself under.
inline constexpr std::string_view kProgram = "tindrel-server";

// The web ports no listener may take on a reserved address, compared as text.
inline constexpr std::array<std::string_view, 2> kWebPorts = {"80", "443"};

// What Load reads from the process besides the arguments. ProcessEnv() is the
// real process; tests build their own.
struct Env {
  // The variable's value, or nullopt when it is not set at all.
  std::function<std::optional<std::string>(const std::string& name)> Lookup;
  // The effective user id.
  uint32_t EUID = 0;
  // Prefix of the container-hint files ("/.dockerenv", "/run/.containerenv",
  // "/proc/1/cgroup"); empty for the real ones.
  std::string Root;
  // Where the flag parser writes its complaints and the flag list.
  std::function<void(std::string_view)> Stderr;
};

// The environment of this process, its effective user id, the real container
// hints and standard error.
Env ProcessEnv();

// One listener setting as the serve-time checks see it.
struct Listener {
  std::string Name;  // the flag name, e.g. "control-listen"
  std::string List;  // the raw comma-separated address list
  bool Measurement = false;
};

// The addresses published to the app as measurement addresses: host texts of
// udp-listen entries as written (brackets removed), or empty.
struct MeasurementIPs {
  std::string IP4;
  std::string IP6;
  std::string IP4Alt;
  std::string IP6Alt;
};

// Every setting. List settings (the *Listen fields, MTUProbeTargets,
// ReservedAddrs) hold the raw comma-separated text; split them with Addrs.
struct Config {
  std::string ControlListen;
  std::string TLSCert;
  std::string TLSKey;
  std::string UDPListen;
  std::string TCPListen;
  std::string StunListen;
  std::string DNSListen;
  std::string CanaryZone;
  std::string HTTPEchoListen;
  std::string MTUProbeTargets;
  std::string AdminListen;
  std::string ReservedAddrs;
  std::string ControlHostname;
  std::string StateDir;
  std::string Name;
  std::string SelfUpdateAPI;
  std::string SelfUpdatePubKey;
  std::string UploadsMode;
  int64_t UploadMaxBytes = 0;
  int64_t UploadRetentionDays = 0;
  int64_t UploadMaxRuns = 0;
  std::string UploadMinAnon;
  int64_t RateSessionsPerMin = 0;
  int64_t RateActionsPerMin = 0;
  int64_t RateUDPPps = 0;
  int64_t RateUDPKbps = 0;
  int64_t DNSLogRetentionH = 0;
  int64_t ADBEndpointRetentionH = 0;
  std::string MinAppVersion;
  std::string MaxAppVersion;
  std::string PublicControlURL;
  std::string OIDCIssuer;
  std::string OIDCClientID;
  std::string OIDCAppClientID;
  std::string OIDCAppIssuer;
  std::string OIDCAdminGroup;
  std::string AdminUser;
  std::string OIDCClientSecret;
  std::string AdminBaseURL;
  std::string AdminTLSCert;
  std::string AdminTLSKey;
  bool AdminInsecure = false;
  std::string ACMEHTTPListen;
  std::string ACMEWebroot;
  bool Docker = false;

  // The addresses of reserved-addrs that are IP literals (enclosing brackets
  // removed; other entries dropped), in the order written.
  std::vector<IPAddr> ReservedIPs() const;

  // The eight listener settings in the order the serve-time checks walk them;
  // the first five are measurement listeners.
  std::vector<Listener> Listeners() const;

  // Refuses a plaintext admin listener that is reachable off loopback, unless
  // an admin certificate is set or admin-insecure is on.
  Result<void> checkAdminExposure() const;

  // Refuses listeners that would occupy reserved addresses: wildcards (an
  // empty host or the unspecified address in any spelling), web
  // ports on a reserved address, non-measurement listeners on one. Collects
  // every problem before failing.
  Result<void> CheckReserved(std::span<const Listener> listeners) const;

  // checkAdminExposure, then CheckReserved over Listeners(): what must hold
  // before serving. The first failure is returned as it stands.
  Result<void> CheckServe() const;

  // The first non-reserved and first reserved IPv4 and IPv6 udp-listen hosts;
  // wildcard entries (":8442", "0.0.0.0:8442", "[::]:8442") fill none.
  MeasurementIPs MeasurementAddrs() const;
};

// The verbs requested on the command line.
struct Actions {
  bool Serve = false;
  bool Help = false;  // set by Load when no verb at all was given
  bool InstallSystemd = false;
  bool UninstallSystemd = false;
  bool SelfUpdate = false;
  bool SetAdminPassword = false;
  std::string MintEnrollToken;  // the note; empty means not requested
  bool Version = false;
};

struct LoadResult {
  Config config;
  Actions actions;
};

// Reads the environment, parses args (the arguments after the program name)
// over it and applies the container, verb and serve-time rules. On a parse
// error or -h the complaint and the flag list go to env.Stderr first; -h
// returns kHelpRequested (config/flagset.h).
Result<LoadResult> Load(std::span<const std::string> args, const Env& env);
Result<LoadResult> Load(std::span<const std::string> args);

// Splits a comma-separated list, trimming each piece and dropping empty ones;
// order and duplicates are kept.
std::vector<std::string> Addrs(std::string_view list);

// The text forms of ips (dotted IPv4, compressed IPv6) joined with ", ".
std::string joinIPs(std::span<const IPAddr> ips);

// The content of the file named by name+"_FILE" (trimmed), when that variable
// is set, non-empty and the file readable; else the variable name when set
// (even empty); else fallback.
std::string secretOr(const Env& env, const std::string& name, std::string_view fallback);

// The variable as a decimal integer when set, non-empty and well-formed; else fallback.
int64_t envInt(const Env& env, const std::string& name, int64_t fallback);

// "/var/lib/tindrel-server" for root; else $HOME/.local/share/tindrel-server;
// "./tindrel-state" when HOME is unset or empty.
std::string defaultStateDir(const Env& env);

// True when a container hint is present: /.dockerenv, /run/.containerenv,
// KUBERNETES_SERVICE_HOST, or a container runtime named in /proc/1/cgroup.
bool inContainer(const Env& env);

}  // namespace tindrel::config
