/*
 * Builds the server's Config and requested Actions from TINDREL_* variables and command-line
 * flags, and holds the checks that must pass before serving. Three constexpr tables pair each flag
 * with a Config member pointer, a default and help text. Load walks the tables, seeds each member
 * from its variable or default, and registers that same member with the FlagSet, so parsing
 * overwrites it in place. After parsing, Load settles container mode, sets Help when no verb was
 * given, runs CheckServe only for serve, and refuses the systemd and self-update verbs in
 * container mode. Env carries variable lookup, the effective uid, a file root and stderr, so tests
 * can drive the same path.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/fileutil.h"
#include "base/text.h"

namespace tindrel::config {
namespace {

// The member pointer lets one loop in Load write any string member of Config; def is used only
// when the variable is not set at all.
struct StringSetting {
  std::string_view flag;
  std::string Config::*field;
  std::string_view def;
  std::string_view help;
};

struct IntSetting {
  std::string_view flag;
  int64_t Config::*field;
  int64_t def;
  std::string_view help;
};

// Bool rows carry no default: a setting is on only when its variable is exactly "1" (see envBool),
// or when its flag is given.
struct BoolSetting {
  std::string_view flag;
  bool Config::*field;
  std::string_view help;
};

// state-dir and oidc-client-secret take their values in their own ways and
// are defined beside these tables.
constexpr StringSetting kStringSettings[] = {
    {"control-listen", &Config::ControlListen, ":8443",
     "control-plane HTTPS listen address(es), comma-separated"},
    {"tls-cert", &Config::TLSCert, "", "TLS cert path (empty: self-signed in state dir)"},
    {"tls-key", &Config::TLSKey, "", "TLS key path (empty: self-signed in state dir)"},
    {"udp-listen", &Config::UDPListen, ":8442",
     "UDP data-plane listen address(es), comma-separated"},
    {"tcp-listen", &Config::TCPListen, ":8441", "TCP echo listen address(es), comma-separated"},
    {"stun-listen", &Config::StunListen, ":3478",
     "STUN listen address(es), comma-separated; empty disables (spec §4)"},
    {"dns-listen", &Config::DNSListen, "",
     "canary-DNS listen address(es) udp+tcp/53, comma-separated; empty disables (spec §6.1)"},
    {"canary-zone", &Config::CanaryZone, "", "authoritative canary zone, e.g. canary.example.org"},
    {"http-echo-listen", &Config::HTTPEchoListen, "",
     "optional CLEARTEXT http-echo listen address(es); empty disables (spec §4)"},
    {"mtu-probe-targets", &Config::MTUProbeTargets, "1.1.1.1,2606:4700:4700::1111",
     "egress-MTU self-proof anchors, comma-separated"},
    {"admin-listen", &Config::AdminListen, "127.0.0.1:8444",
     "admin/health listen address (keep localhost)"},
    {"control-hostname", &Config::ControlHostname, "",
     "hostname that selects the pinned control-plane certificate when sharing the admin UI's "
     "port"},
    {"reserved-addrs", &Config::ReservedAddrs, "",
     "comma-separated IPs reserved for measurement; no listener but the STUN alternate may bind "
     "them"},
    {"name", &Config::Name, "tindrel", "server profile name"},
    {"self-update-api", &Config::SelfUpdateAPI, "",
     "Gitea repo API base for self-update; empty disables"},
    {"self-update-pubkey", &Config::SelfUpdatePubKey, "",
     "release-signing public key (base64 ed25519) self-update verifies against; empty uses the "
     "built-in project key"},
    {"uploads", &Config::UploadsMode, "anonymous",
     "who may upload measurement runs: off|anonymous|account"},
    {"upload-min-anonymization", &Config::UploadMinAnon, "full",
     "least anonymization accepted: full|balanced|strict"},
    {"oidc-issuer", &Config::OIDCIssuer, "", "OpenID Connect issuer URL; empty disables sign-in"},
    {"oidc-client-id", &Config::OIDCClientID, "", "confidential OIDC client id for the admin UI"},
    {"oidc-app-client-id", &Config::OIDCAppClientID, "",
     "public OIDC client id used by the Android app (PKCE)"},
    {"oidc-app-issuer", &Config::OIDCAppIssuer, "",
     "issuer for the app client when the IdP uses per-application issuers; empty = same as "
     "--oidc-issuer"},
    {"oidc-admin-group", &Config::OIDCAdminGroup, "",
     "group claim required for admin access; empty means nobody is an admin via OIDC"},
    {"admin-base-url", &Config::AdminBaseURL, "",
     "public URL of the admin UI, for the OIDC redirect (https://admin.example.org)"},
    {"admin-tls-cert", &Config::AdminTLSCert, "", "TLS certificate for the admin listener"},
    {"admin-tls-key", &Config::AdminTLSKey, "", "TLS key for the admin listener"},
    {"acme-http-listen", &Config::ACMEHTTPListen, "",
     "port-80 listener for ACME HTTP-01 challenges and http->https redirects"},
    {"acme-webroot", &Config::ACMEWebroot, "",
     "directory an ACME client writes challenges into (default <state-dir>/acme)"},
    {"public-url", &Config::PublicControlURL, "",
     "public control-plane URL for enrollment links, e.g. https://probe.example.org:8443"},
    {"min-app-version", &Config::MinAppVersion, "0.2.0",
     "oldest app version this server will serve (SemVer, inclusive)"},
    {"max-app-version", &Config::MaxAppVersion, "1.0.0",
     "first app version this server will refuse (SemVer, exclusive); empty = unbounded"},
    {"admin-user", &Config::AdminUser, "admin", "username for the break-glass admin"},
};

constexpr IntSetting kIntSettings[] = {
    {"upload-max-bytes", &Config::UploadMaxBytes, 4194304, "largest accepted uploaded run, bytes"},
    {"upload-retention-days", &Config::UploadRetentionDays, 90,
     "delete uploaded runs older than this; 0 disables"},
    {"upload-max-runs", &Config::UploadMaxRuns, 200,
     "keep at most this many runs per device; 0 disables"},
    {"rate-sessions-per-min", &Config::RateSessionsPerMin, 10,
     "per-credential and per-IP ceiling on session creation (spec §2.5); 0 disables"},
    {"rate-actions-per-min", &Config::RateActionsPerMin, 60,
     "per-credential and per-IP ceiling on §5 actions; 0 disables"},
    {"rate-udp-pps", &Config::RateUDPPps, 25000,
     "per-credential and per-IP data-plane packet ceiling, packets/s, silent drop; 0 disables"},
    {"rate-udp-kbps", &Config::RateUDPKbps, 250000,
     "per-credential and per-IP data-plane byte ceiling, kbit/s, silent drop; 0 disables"},
    {"dns-log-retention-h", &Config::DNSLogRetentionH, 24,
     "hours canary DNS query logs are kept (spec §6 privacy default 24); 0 keeps until the ring "
     "overwrites"},
    {"adb-endpoint-retention-h", &Config::ADBEndpointRetentionH, 24,
     "hours a relayed adb endpoint is kept (dev tooling; see server/README.md); 0 keeps it until "
     "the device replaces it"},
};

constexpr BoolSetting kBoolSettings[] = {
    {"admin-insecure", &Config::AdminInsecure,
     "allow the admin UI in plaintext off loopback (you are on your own)"},
    {"docker", &Config::Docker, "force container mode (config from env, no systemd/self-update)"},
};

constexpr std::string_view kStateDirHelp = "state directory (device store, generated TLS)";
constexpr std::string_view kClientSecretHelp =
    "secret for the confidential admin client; prefer TINDREL_OIDC_CLIENT_SECRET_FILE";

// TINDREL_ plus the flag name in upper case with "-" turned into "_".
std::string envName(std::string_view flag) {
  // Example: "upload-max-bytes" becomes TINDREL_UPLOAD_MAX_BYTES. The cast to unsigned char keeps
  // toupper defined for bytes above 127.
  std::string name = "TINDREL_";
  for (char c : flag) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

std::optional<std::string> lookup(const Env& env, const std::string& name) {
  // An Env without Lookup behaves as if no variable were set, so every setting takes its default.
  return env.Lookup ? env.Lookup(name) : std::nullopt;
}

// A string setting: the variable when present, even when empty.
std::string envString(const Env& env, const std::string& name, std::string_view fallback) {
  if (auto v = lookup(env, name)) {
    return *v;
  }
  return std::string(fallback);
}

// Comparing the optional with "1" makes an unset variable false, and so are "true" or "yes".
bool envBool(const Env& env, const std::string& name) { return lookup(env, name) == "1"; }

bool exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent instead of throwing.
  return std::filesystem::exists(path, ec);
}

std::string_view stripBrackets(std::string_view host) {
  // Only a matched pair is stripped: "[::1]" gives "::1", while "[::1" is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Empty, or the unspecified address in any spelling ("0.0.0.0", "::", "::0"):
// a listener there binds every address of its family.
bool isWildcardHost(std::string_view host) {
  if (host.empty()) {
    return true;
  }
  auto ip = IPAddr::Parse(host);
  return ip && ip->IsUnspecified();
}

bool isWebPort(std::string_view port) {
  // The comparison is by text, so "080" does not count as a web port.
  return std::find(kWebPorts.begin(), kWebPorts.end(), port) != kWebPorts.end();
}

std::string problem(std::string_view flag, std::string_view addr, std::string_view what) {
  // The two leading spaces indent each problem under the heading line of CheckReserved's failure
  // text.
  return "  --" + std::string(flag) + "=" + Quote(addr) + " " + std::string(what);
}

}  // namespace

Env ProcessEnv() {
  Env env;
  // getenv runs on each lookup, not when ProcessEnv is called.
  env.Lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
      return std::nullopt;
    }
    return std::string(v);
  };
  env.EUID = static_cast<uint32_t>(::geteuid());
  env.Stderr = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return env;
}

std::vector<std::string> Addrs(std::string_view list) {
  std::vector<std::string> out;
  // Example: " a, ,b ," gives {"a", "b"}.
  for (const std::string& piece : Split(list, ",")) {
    std::string_view addr = TrimSpace(piece);
    if (!addr.empty()) {
      out.emplace_back(addr);
    }
  }
  return out;
}

std::string joinIPs(std::span<const IPAddr> ips) {
  std::vector<std::string> texts;
  for (const IPAddr& ip : ips) {
    texts.push_back(ip.Unmap().String());
  }
  return Join(texts, ", ");
}

std::string secretOr(const Env& env, const std::string& name, std::string_view fallback) {
  // If the _FILE path is set but cannot be read, it falls through to the plain variable and then
  // to fallback without reporting anything.
  if (auto path = lookup(env, name + "_FILE"); path && !path->empty()) {
    if (auto data = ReadFile(*path)) {
      return std::string(TrimSpace(*data));
    }
  }
  return envString(env, name, fallback);
}

int64_t envInt(const Env& env, const std::string& name, int64_t fallback) {
  auto v = lookup(env, name);
  // A set but empty variable counts as unset here, unlike envString. A value that ParseInt rejects
  // also falls back instead of failing Load.
  if (!v || v->empty()) {
    return fallback;
  }
  return ParseInt(*v).value_or(fallback);
}

std::string defaultStateDir(const Env& env) {
  // The choice rests on Env.EUID, so a test picks the branch by setting that field.
  if (env.EUID == 0) {
    return "/var/lib/tindrel-server";
  }
  auto home = lookup(env, "HOME");
  if (!home || home->empty()) {
    return "./tindrel-state";
  }
  return *home + "/.local/share/tindrel-server";
}

bool inContainer(const Env& env) {
  // The cgroup file is read only when neither marker file nor the Kubernetes variable has already
  // decided.
  if (exists(env.Root + "/.dockerenv") || exists(env.Root + "/run/.containerenv")) {
    return true;
  }
  if (auto k8s = lookup(env, "KUBERNETES_SERVICE_HOST"); k8s && !k8s->empty()) {
    return true;
  }
  auto cgroup = ReadFile(env.Root + "/proc/1/cgroup");
  if (!cgroup) {
    return false;
  }
  // Any occurrence of a hint anywhere in the file counts, not only a whole path component.
  for (std::string_view hint : {"docker", "containerd", "kubepods"}) {
    if (cgroup->find(hint) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<IPAddr> Config::ReservedIPs() const {
  std::vector<IPAddr> ips;
  for (const std::string& entry : Addrs(ReservedAddrs)) {
    // Entries that are not IP literals, such as host names, are dropped here, so they never cause
    // a listener to be refused.
    if (auto ip = IPAddr::Parse(stripBrackets(entry))) {
      ips.push_back(*ip);
    }
  }
  return ips;
}

std::vector<Listener> Config::Listeners() const {
  // The Measurement flag is true for the first five. For http-echo, admin and acme-http, a
  // reserved address is refused on any port.
  return {
      {"control-listen", ControlListen, true}, {"udp-listen", UDPListen, true},
      {"tcp-listen", TCPListen, true},         {"dns-listen", DNSListen, true},
      {"stun-listen", StunListen, true},       {"http-echo-listen", HTTPEchoListen, false},
      {"admin-listen", AdminListen, false},    {"acme-http-listen", ACMEHTTPListen, false},
  };
}

Result<void> Config::checkAdminExposure() const {
  // Either a certificate or the explicit opt-in skips the whole walk. AdminTLSKey is not consulted
  // here.
  if (!AdminTLSCert.empty() || AdminInsecure) {
    return {};
  }
  for (const std::string& addr : Addrs(AdminListen)) {
    auto hp = SplitHostPort(addr);
    // Entries that SplitHostPort cannot parse are skipped here rather than refused.
    if (!hp) {
      continue;
    }
    std::string_view host = stripBrackets(hp->host);
    bool offLoopback = isWildcardHost(host);
    if (!offLoopback) {
      auto ip = IPAddr::Parse(host);
      offLoopback = ip && !ip->Unmap().IsLoopback();
    }
    if (offLoopback) {
      // Returns on the first exposed address; later entries are not examined.
      return Fail(
          "refusing to serve the admin UI in plaintext on " + addr +
          ": the session cookie and the OIDC authorization code would cross the network "
          "in the clear.\n"
          "  Fix it one of three ways:\n"
          "    - bind to 127.0.0.1 and reach it over an SSH tunnel (no certificate needed)\n"
          "    - set TINDREL_ADMIN_TLS_CERT and TINDREL_ADMIN_TLS_KEY\n"
          "    - set TINDREL_ADMIN_INSECURE=1 if you genuinely mean it");
    }
  }
  return {};
}

Result<void> Config::CheckReserved(std::span<const Listener> listeners) const {
  std::vector<IPAddr> reserved = ReservedIPs();
  // With nothing reserved there is nothing to protect, so wildcard listeners are allowed.
  if (reserved.empty()) {
    return {};
  }
  std::vector<std::string> problems;
  for (const Listener& l : listeners) {
    for (const std::string& addr : Addrs(l.List)) {
      auto hp = SplitHostPort(addr);
      if (!hp) {
        continue;
      }
      std::string_view host = stripBrackets(hp->host);
      // A wildcard is reported whatever its port or listener kind, so even udp-listen ":8442"
      // fails once any address is reserved.
      if (isWildcardHost(host)) {
        problems.push_back(
            problem(l.Name, addr, "binds every address on this host, including the reserved ones"));
        continue;
      }
      auto ip = IPAddr::Parse(host);
      if (!ip) {
        continue;  // host names are not checked
      }
      // Each matching reserved entry adds a problem, so an address listed twice in reserved-addrs
      // yields two identical lines.
      for (const IPAddr& r : reserved) {
        if (!ip->SameAddr(r)) {
          continue;
        }
        std::string rText = r.Unmap().String();
        if (isWebPort(hp->port)) {
          problems.push_back(problem(l.Name, addr,
                                     "puts port " + hp->port + " on reserved address " + rText +
                                         ", which is the one thing that address exists to keep "
                                         "closed"));
        } else if (!l.Measurement) {
          problems.push_back(problem(
              l.Name, addr,
              "binds reserved address " + rText + "; only measurement listeners belong there"));
        }
      }
    }
  }
  if (problems.empty()) {
    return {};
  }
  // Sorting makes the message independent of the order of the listeners and of the reserved list.
  std::sort(problems.begin(), problems.end());
  return Fail(
      "refusing to start: these listeners would occupy addresses reserved for measurement\n" +
      Join(problems, "\n") + "\n\nReserved: " + joinIPs(reserved) +
      "\n"
      "Those addresses are the instrument. A test can only prove interception on a port that\n"
      "is known not to be listening, so anything bound there destroys the conclusion rather\n"
      "than merely sharing the address.\n"
      "  Fix it one of three ways:\n"
      "    - bind each listener to explicit service addresses instead of a wildcard\n"
      "    - remove the address from TINDREL_RESERVED_ADDRS if it is no longer reserved\n"
      "    - unset TINDREL_RESERVED_ADDRS if this host has no reserved addresses");
}

Result<void> Config::CheckServe() const {
  // Admin exposure is checked first; when it fails, no reserved-address problems are reported at
  // all.
  if (auto r = checkAdminExposure(); !r) {
    return r;
  }
  std::vector<Listener> listeners = Listeners();
  return CheckReserved(listeners);
}

MeasurementIPs Config::MeasurementAddrs() const {
  // The set holds the text of each unmapped address, so a listener host is compared with it in the
  // same form below.
  std::set<std::string> reserved;
  for (const IPAddr& ip : ReservedIPs()) {
    reserved.insert(ip.Unmap().String());
  }
  MeasurementIPs out;
  for (const std::string& addr : Addrs(UDPListen)) {
    auto hp = SplitHostPort(addr);
    if (!hp) {
      continue;
    }
    std::string host(stripBrackets(hp->host));
    auto ip = IPAddr::Parse(host);
    // A wildcard is no address the app could send to.
    if (!ip || ip->Unmap().IsUnspecified()) {
      continue;
    }
    bool isReserved = reserved.contains(ip->Unmap().String());
    std::string& slot = ip->IsV4Family() ? (isReserved ? out.IP4Alt : out.IP4)
                                         : (isReserved ? out.IP6Alt : out.IP6);
    // The first entry for each slot wins; later entries of the same family and kind are ignored.
    if (slot.empty()) {
      slot = host;
    }
  }
  return out;
}

Result<LoadResult> Load(std::span<const std::string> args, const Env& env) {
  Config cfg;
  Actions act;
  FlagSet flags(std::string(kProgram), env.Stderr);

  // The environment's values become the flags' defaults, so the command line
  // wins and the flag list shows what is in force.
  for (const StringSetting& s : kStringSettings) {
    cfg.*s.field = envString(env, envName(s.flag), s.def);
    flags.String(std::string(s.flag), &(cfg.*s.field), std::string(s.help));
  }
  // The state-dir fallback depends on EUID and HOME, so it cannot sit in the constexpr table.
  cfg.StateDir = envString(env, envName("state-dir"), defaultStateDir(env));
  flags.String("state-dir", &cfg.StateDir, std::string(kStateDirHelp));
  // secretOr reads the file named by TINDREL_OIDC_CLIENT_SECRET_FILE before the plain variable,
  // and a command-line value still overrides both.
  cfg.OIDCClientSecret = secretOr(env, envName("oidc-client-secret"), "");
  flags.String("oidc-client-secret", &cfg.OIDCClientSecret, std::string(kClientSecretHelp),
               /*secret=*/true);
  for (const IntSetting& s : kIntSettings) {
    cfg.*s.field = envInt(env, envName(s.flag), s.def);
    flags.Int(std::string(s.flag), &(cfg.*s.field), std::string(s.help));
  }
  for (const BoolSetting& s : kBoolSettings) {
    cfg.*s.field = envBool(env, envName(s.flag));
    flags.Bool(std::string(s.flag), &(cfg.*s.field), std::string(s.help));
  }

  // daemon is a local flag that is folded into act.Serve after parsing.
  bool daemon = false;
  flags.Bool("serve", &act.Serve, "run the server (bind listeners and answer requests)");
  flags.Bool("daemon", &daemon, "alias for --serve");
  flags.Bool("version", &act.Version, "print version and exit");
  flags.Bool("install-systemd", &act.InstallSystemd,
             "install a systemd unit for this binary and exit");
  flags.Bool("uninstall-systemd", &act.UninstallSystemd, "remove the systemd unit and exit");
  flags.Bool("self-update", &act.SelfUpdate,
             "check for a newer release, replace this binary, and exit");
  flags.Bool("set-admin-password", &act.SetAdminPassword,
             "set the break-glass admin password (username as --admin-user, password read from "
             "stdin) and exit");
  flags.String("mint-enroll-token", &act.MintEnrollToken,
               "mint a single-use enrollment link (argument is a note for the audit log) and exit");

  // A parse failure, including -h, returns before container detection and every check below.
  if (auto parsed = flags.Parse(args); !parsed) {
    return Fail(parsed.error());
  }

  // Detection is skipped when docker is already on (TINDREL_DOCKER=1 or --docker), and also when
  // TINDREL_DOCKER is exactly "0"; an unset variable allows it.
  if (!cfg.Docker && lookup(env, "TINDREL_DOCKER") != "0") {
    cfg.Docker = inContainer(env);
  }
  act.Serve = act.Serve || daemon;
  // Any verb, --version included, suppresses Help.
  if (!act.Serve && !act.InstallSystemd && !act.UninstallSystemd && !act.SelfUpdate &&
      !act.SetAdminPassword && !act.Version && act.MintEnrollToken.empty()) {
    act.Help = true;
  }
  // Only serve runs CheckServe, so the other verbs still work with a config that serving would
  // refuse.
  if (act.Serve) {
    if (auto r = cfg.CheckServe(); !r) {
      return Fail(r.error());
    }
  }
  // This comes after CheckServe, so serve combined with self-update in a container reports any
  // serve problem first.
  if (cfg.Docker && (act.InstallSystemd || act.UninstallSystemd || act.SelfUpdate)) {
    return Fail(
        "systemd/self-update actions are native-mode only (container detected; override with "
        "TINDREL_DOCKER=0 if this is wrong)");
  }
  return LoadResult{std::move(cfg), std::move(act)};
}

Result<LoadResult> Load(std::span<const std::string> args) { return Load(args, ProcessEnv()); }

}  // namespace tindrel::config
