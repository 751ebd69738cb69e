/*
 * Tests configuration loading and the checks a Config runs before serving. Load parses the
 * arguments against an Env, which supplies variable lookup, an effective user id, a root directory
 * for container-hint files and a sink for parser output. It returns the Config with the requested
 * actions, or an error. ConfigTest builds each Env from its own map, user id and temporary
 * directory, so every input is under test control and everything printed lands in out_.
 * Fixture-free tests call Config's helpers directly: address splitting, reserved-address parsing,
 * admin exposure, reserved-listener conflicts and the choice of measurement addresses.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tindrel::config {
namespace {

namespace fs = std::filesystem;

// A process environment of our own: variables, an effective user id, a root
// for the container-hint files (an empty temporary directory, so the real
// machine's hints never leak in) and captured parser output.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // An ASSERT in SetUp ends the test before its body runs, so later code can rely on root_
    // existing.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Empties the root of container-hint files.
  void resetRoot() {
    // Removes and recreates root_ so a hint file touched for one table case cannot leak into the
    // next case of the same test.
    fs::remove_all(root_);
    fs::create_directory(root_);
  }

  Env env() {
    Env e;
    // The lambdas capture this and read vars_ at call time, so an Env must not outlive its
    // fixture. Returning nullopt for an absent key is what separates unset from set-to-empty.
    e.Lookup = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    e.EUID = euid_;
    e.Root = root_.string();
    // Everything the parser prints is appended to out_; tests clear it before a load whose output
    // they inspect.
    e.Stderr = [this](std::string_view text) { out_ += text; };
    return e;
  }

  Result<LoadResult> load(std::vector<std::string> args) { return Load(args, env()); }

  // Loads args that must parse; --version keeps the verb rules quiet.
  Config loadConfig(std::vector<std::string> args) {
    args.push_back("--version");
    auto r = load(args);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // On a failed load this returns a default Config, so the caller's field checks fail along with
    // the recorded error.
    return r ? r->config : Config{};
  }

  // Creates any missing parent directories, then truncates and writes the content, so touching one
  // path again replaces it.
  void touch(const std::string& rel, const std::string& content = "") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  std::map<std::string, std::string> vars_;
  // Starts as a non-root id so the default state directory is derived from HOME.
  uint32_t euid_ = 1000;
  fs::path root_;
  std::string out_;
};

TEST_F(ConfigTest, BuiltInDefaults) {
  // HOME is set so the default StateDir can be checked as a path under it.
  vars_["HOME"] = "/home/op";
  Config c = loadConfig({});
  EXPECT_EQ(c.ControlListen, ":8443");
  EXPECT_EQ(c.UDPListen, ":8442");
  EXPECT_EQ(c.TCPListen, ":8441");
  EXPECT_EQ(c.StunListen, ":3478");
  EXPECT_EQ(c.DNSListen, "");
  EXPECT_EQ(c.MTUProbeTargets, "1.1.1.1,2606:4700:4700::1111");
  EXPECT_EQ(c.AdminListen, "127.0.0.1:8444");
  EXPECT_EQ(c.StateDir, "/home/op/.local/share/tindrel-server");
  EXPECT_EQ(c.Name, "tindrel");
  EXPECT_EQ(c.UploadsMode, "anonymous");
  EXPECT_EQ(c.UploadMaxBytes, 4194304);
  EXPECT_EQ(c.UploadRetentionDays, 90);
  EXPECT_EQ(c.UploadMaxRuns, 200);
  EXPECT_EQ(c.UploadMinAnon, "full");
  EXPECT_EQ(c.RateSessionsPerMin, 10);
  EXPECT_EQ(c.RateActionsPerMin, 60);
  EXPECT_EQ(c.RateUDPPps, 25000);
  EXPECT_EQ(c.RateUDPKbps, 250000);
  EXPECT_EQ(c.DNSLogRetentionH, 24);
  EXPECT_EQ(c.ADBEndpointRetentionH, 24);
  EXPECT_EQ(c.MinAppVersion, "0.2.0");
  EXPECT_EQ(c.MaxAppVersion, "1.0.0");
  EXPECT_EQ(c.AdminUser, "admin");
  EXPECT_EQ(c.OIDCClientSecret, "");
  EXPECT_FALSE(c.AdminInsecure);
  EXPECT_FALSE(c.Docker);
}

TEST_F(ConfigTest, FlagBeatsEnvironmentBeatsDefault) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    std::string want;  // Config::DNSListen
  } cases[] = {
      {"default", {}, {}, ""},
      {"environment", {{"TINDREL_DNS_LISTEN", ":53"}}, {}, ":53"},
      {"flag", {}, {"--dns-listen=:5353"}, ":5353"},
      {"empty flag over environment", {{"TINDREL_DNS_LISTEN", ":53"}}, {"--dns-listen="}, ""},
      {"flag as next argument",
       {{"TINDREL_DNS_LISTEN", ":53"}},
       {"-dns-listen", "[::1]:53"},
       "[::1]:53"},
  };
  // Each case replaces vars_ whole, so no variable from an earlier case stays set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = c.vars;
    EXPECT_EQ(loadConfig(c.args).DNSListen, c.want);
  }
}

TEST_F(ConfigTest, EmptyStringVariableIsUsedAsGiven) {
  // A variable that is set but empty overrides the default instead of counting as unset.
  vars_["TINDREL_STUN_LISTEN"] = "";
  vars_["TINDREL_NAME"] = "";
  Config c = loadConfig({});
  EXPECT_EQ(c.StunListen, "");
  EXPECT_EQ(c.Name, "");
}

TEST_F(ConfigTest, IntegerVariables) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 25000},
      {"abc", 25000},
      {"", 25000},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {" 5", 25000},
      {"99999999999999999999", 25000},
  };
  // An optional sign is accepted. A leading space, text that is not a number, an empty value and
  // overflow all fall back to the default: "99999999999999999999" exceeds int64 and yields 25000.
  // The helper and the loaded Config are both checked, so they have to agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    vars_.clear();
    if (c.value) {
      vars_["TINDREL_RATE_UDP_PPS"] = *c.value;
    }
    EXPECT_EQ(envInt(env(), "TINDREL_RATE_UDP_PPS", 25000), c.want);
    EXPECT_EQ(loadConfig({}).RateUDPPps, c.want);
  }
}

TEST_F(ConfigTest, BooleanVariableIsTrueOnlyForOne) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, false}, {"1", true}, {"true", false},
      {"0", false},          {"", false}, {"yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    vars_.clear();
    // Only the exact text "1" turns the setting on; "true" and "yes" do not.
    if (c.value) {
      vars_["TINDREL_ADMIN_INSECURE"] = *c.value;
    }
    EXPECT_EQ(loadConfig({}).AdminInsecure, c.want);
  }
}

TEST_F(ConfigTest, SecretComesFromFileTrimmedOrFallsBack) {
  touch("secret", "  s3cret-from-file\n");
  const std::string file = (root_ / "secret").string();
  const std::string missing = (root_ / "missing").string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"file wins over variable",
       {{"TINDREL_OIDC_CLIENT_SECRET_FILE", file}, {"TINDREL_OIDC_CLIENT_SECRET", "plain"}},
       "s3cret-from-file"},
      {"unreadable file falls back",
       {{"TINDREL_OIDC_CLIENT_SECRET_FILE", missing}, {"TINDREL_OIDC_CLIENT_SECRET", "plain"}},
       "plain"},
      {"empty file variable falls back",
       {{"TINDREL_OIDC_CLIENT_SECRET_FILE", ""}, {"TINDREL_OIDC_CLIENT_SECRET", "plain"}},
       "plain"},
      {"directory for a file falls back",
       {{"TINDREL_OIDC_CLIENT_SECRET_FILE", root_.string()},
        {"TINDREL_OIDC_CLIENT_SECRET", "plain"}},
       "plain"},
      {"unreadable file and no variable", {{"TINDREL_OIDC_CLIENT_SECRET_FILE", missing}}, ""},
      {"nothing", {}, ""},
  };
  // The _FILE variable wins when it names a readable regular file, whose content is trimmed of
  // surrounding whitespace. An empty, missing or directory path falls back to the plain variable,
  // and then to the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = c.vars;
    EXPECT_EQ(secretOr(env(), "TINDREL_OIDC_CLIENT_SECRET", ""), c.want);
    EXPECT_EQ(loadConfig({}).OIDCClientSecret, c.want);
  }
  vars_.clear();
  // With neither variable set, the caller's default comes back unchanged.
  EXPECT_EQ(secretOr(env(), "TINDREL_OIDC_CLIENT_SECRET", "fallback"), "fallback");
}

TEST_F(ConfigTest, DefaultStateDir) {
  struct Case {
    uint32_t euid;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {0, "/root", "/var/lib/tindrel-server"},
      {0, std::nullopt, "/var/lib/tindrel-server"},
      {1000, "/home/op", "/home/op/.local/share/tindrel-server"},
      {1000, std::nullopt, "./tindrel-state"},
      {1000, "", "./tindrel-state"},
  };
  // Root gets the system path whatever HOME is. A non-root user gets HOME/.local/share, or the
  // relative ./tindrel-state when HOME is unset or empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.euid);
    SCOPED_TRACE(c.home.value_or("<unset>"));
    vars_.clear();
    if (c.home) {
      vars_["HOME"] = *c.home;
    }
    euid_ = c.euid;
    EXPECT_EQ(defaultStateDir(env()), c.want);
    EXPECT_EQ(loadConfig({}).StateDir, c.want);
  }
  // An explicit TINDREL_STATE_DIR overrides every derived default.
  vars_["TINDREL_STATE_DIR"] = "/srv/tindrel";
  EXPECT_EQ(loadConfig({}).StateDir, "/srv/tindrel");
}

TEST_F(ConfigTest, ContainerHints) {
  EXPECT_FALSE(inContainer(env()));  // no hint, and no /proc/1/cgroup to read

  // A cgroup file without a container marker does not count as a hint.
  touch("proc/1/cgroup", "0::/init.scope\n");
  EXPECT_FALSE(inContainer(env()));

  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"dockerenv", ".dockerenv", "", {}},
      {"containerenv", "run/.containerenv", "", {}},
      {"kubernetes variable", "", "", {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}},
      {"docker cgroup", "proc/1/cgroup", "0::/system.slice/docker-abc.scope\n", {}},
      {"containerd cgroup", "proc/1/cgroup", "0::/containerd/x\n", {}},
      {"kubepods cgroup", "proc/1/cgroup", "0::/kubepods/besteffort/pod1\n", {}},
  };
  // Any one of these hints is enough on its own. All files are looked up under Env.Root, never
  // under the real root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRoot();
    vars_ = c.vars;
    if (!c.file.empty()) {
      touch(c.file, c.content);
    }
    EXPECT_TRUE(inContainer(env()));
  }
  // A Kubernetes variable that is set but empty does not count.
  vars_ = {{"KUBERNETES_SERVICE_HOST", ""}};
  resetRoot();
  EXPECT_FALSE(inContainer(env()));
}

TEST_F(ConfigTest, ContainerModeFromFlagVariableOrDetection) {
  struct Case {
    std::string name;
    bool hint;
    std::optional<std::string> docker;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {"no hint", false, std::nullopt, {}, false},
      {"detected", true, std::nullopt, {}, true},
      {"detection off", true, "0", {}, false},
      {"forced by variable", false, "1", {}, true},
      {"forced by flag", false, std::nullopt, {"--docker"}, true},
      {"flag over detection off", true, "0", {"-docker=true"}, true},
      {"other variable value still detects", true, "no", {}, true},
  };
  // TINDREL_DOCKER=0 turns detection off and "1" forces container mode. Any other value leaves
  // detection in charge, and the --docker flag wins even over "0".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRoot();
    vars_.clear();
    if (c.docker) {
      vars_["TINDREL_DOCKER"] = *c.docker;
    }
    if (c.hint) {
      touch(".dockerenv");
    }
    EXPECT_EQ(loadConfig(c.args).Docker, c.want);
  }
}

TEST_F(ConfigTest, HostVerbsAreRefusedInContainerMode) {
  touch(".dockerenv");
  const std::string refusal =
      "systemd/self-update actions are native-mode only (container detected; override with "
      "TINDREL_DOCKER=0 if this is wrong)";
  // Each host verb is refused while a hint is present, and allowed once TINDREL_DOCKER=0 turns
  // detection off.
  for (std::string verb : {"--install-systemd", "--uninstall-systemd", "--self-update"}) {
    SCOPED_TRACE(verb);
    vars_.clear();
    auto r = load({verb});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), refusal);

    vars_["TINDREL_DOCKER"] = "0";
    EXPECT_TRUE(load({verb}).has_value());
  }
  vars_.clear();
  // Verbs that do not touch the host still load with the container hint in place.
  EXPECT_TRUE(load({"--mint-enroll-token", "alice"}).has_value());
}

TEST_F(ConfigTest, VerbsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    bool help, serve;
    std::string note;
  } cases[] = {
      {{}, true, false, ""},
      {{"--mint-enroll-token="}, true, false, ""},
      {{"--mint-enroll-token", "alice's phone"}, false, false, "alice's phone"},
      {{"--serve"}, false, true, ""},
      {{"-daemon"}, false, true, ""},
      {{"--serve=false"}, true, false, ""},
      {{"serve", "--version"}, true, false, ""},  // parsing stops at "serve"
      {{"--", "--serve"}, true, false, ""},
  };
  // Help is set whenever no verb is requested. An empty enroll note counts as no verb, -daemon is
  // another spelling of serve, and --serve=false requests nothing. Parsing stops at the first bare
  // word and at "--", so anything after them is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = load(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->actions.Help, c.help);
    EXPECT_EQ(r->actions.Serve, c.serve);
    EXPECT_EQ(r->actions.MintEnrollToken, c.note);
  }
}

TEST_F(ConfigTest, ParseErrorsComplainAndListFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--rate-udp-pps=fast"}, "invalid value \"fast\" for flag -rate-udp-pps: parse error"},
      {{"--serve=maybe"}, "invalid boolean value \"maybe\" for -serve: parse error"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"---name=x"}, "bad flag syntax: ---name=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // The error text equals the first line printed, and the flag listing follows it. Three leading
  // dashes, or a flag with no name, is a syntax error rather than an unknown flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    out_.clear();
    auto r = load(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.complaint);
    EXPECT_EQ(out_.rfind(c.complaint + "\nUsage of tindrel-server:\n", 0), 0u) << out_;
  }
}

TEST_F(ConfigTest, HelpListsEveryFlagWithEnvironmentDefaultsButNoSecret) {
  vars_["TINDREL_OIDC_CLIENT_SECRET"] = "hunter2-very-secret";
  vars_["TINDREL_NAME"] = "lab";
  vars_["TINDREL_RATE_UDP_PPS"] = "77";
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    out_.clear();
    // Every spelling returns the kHelpRequested error. Defaults in the listing reflect environment
    // values, except that the secret's value is never shown.
    auto r = load({h});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kHelpRequested));
    EXPECT_EQ(out_.rfind("Usage of tindrel-server:\n  -acme-http-listen string\n", 0), 0u);
    EXPECT_EQ(out_.find("hunter2"), std::string::npos);
    EXPECT_NE(out_.find("  -oidc-client-secret string\n    \tsecret for the confidential admin "
                        "client; prefer TINDREL_OIDC_CLIENT_SECRET_FILE\n"),
              std::string::npos);
    EXPECT_NE(out_.find("  -name string\n    \tserver profile name (default \"lab\")\n"),
              std::string::npos);
    EXPECT_NE(out_.find("  -rate-udp-pps int\n    \tper-credential and per-IP data-plane packet "
                        "ceiling, packets/s, silent drop; 0 disables (default 77)\n"),
              std::string::npos);
    EXPECT_NE(out_.find("  -serve\n    \trun the server (bind listeners and answer requests)\n"),
              std::string::npos);
  }
  // A secret given on the command line is not echoed by a later complaint either.
  out_.clear();
  // A secret passed as a flag must not appear in the listing printed for a later parse error
  // either.
  EXPECT_FALSE(load({"--oidc-client-secret", "hunter3-flag", "--bogus"}).has_value());
  EXPECT_EQ(out_.find("hunter3"), std::string::npos);
}

TEST_F(ConfigTest, FlagListIsAlphabeticalAndComplete) {
  out_.clear();
  ASSERT_FALSE(load({"-h"}).has_value());
  std::vector<std::string> names;
  size_t pos = 0;
  // A flag's name line starts with two spaces and a dash, while its description lines start with
  // four spaces and a tab. Scanning for "\n  -" therefore collects exactly one name per flag, up
  // to the next space or newline.
  while ((pos = out_.find("\n  -", pos)) != std::string::npos) {
    pos += 4;
    names.push_back(out_.substr(pos, out_.find_first_of(" \n", pos) - pos));
  }
  EXPECT_EQ(names.size(), 53u);  // 45 settings and 8 verbs
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Addrs, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {" , ,", {}},
      {":8443", {":8443"}},
      {" 1.2.3.4:1 ,[::1]:2,,1.2.3.4:1 ", {"1.2.3.4:1", "[::1]:2", "1.2.3.4:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Addrs(c.in), c.want);
  }
}

TEST(ReservedIPs, AcceptsBracketsAndDropsNonLiterals) {
  Config c;
  c.ReservedAddrs = " 192.0.2.7, [2001:db8::7] ,probe.example.org,192.0.2.300,::ffff:192.0.2.9";
  std::vector<IPAddr> ips = c.ReservedIPs();
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(joinIPs(ips), "192.0.2.7, 2001:db8::7, 192.0.2.9");
  EXPECT_TRUE(ips[2].SameAddr(*IPAddr::Parse("192.0.2.9")));
}

TEST(CheckAdminExposure, RefusesPlaintextOffLoopback) {
  struct Case {
    std::string listen;
    std::string refusedAddr;  // empty: passes
  } cases[] = {
      {"127.0.0.1:8444", ""},
      {"127.0.0.2:8444", ""},
      {"[::1]:8444", ""},
      {"localhost:8444", ""},
      {"admin.example.org:8444", ""},
      {"no-port", ""},
      {"0.0.0.0:8444", "0.0.0.0:8444"},
      {":8444", ":8444"},
      {"[::]:8444", "[::]:8444"},
      {"192.0.2.1:8444", "192.0.2.1:8444"},
      {"127.0.0.1:8444, 10.1.2.3:9000, 0.0.0.0:1", "10.1.2.3:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    Config cfg;
    cfg.AdminListen = c.listen;
    auto r = cfg.checkAdminExposure();
    if (c.refusedAddr.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "refusing to serve the admin UI in plaintext on " + c.refusedAddr +
                  ": the session cookie and the OIDC authorization code would cross the network "
                  "in the clear.\n"
                  "  Fix it one of three ways:\n"
                  "    - bind to 127.0.0.1 and reach it over an SSH tunnel (no certificate "
                  "needed)\n"
                  "    - set TINDREL_ADMIN_TLS_CERT and TINDREL_ADMIN_TLS_KEY\n"
                  "    - set TINDREL_ADMIN_INSECURE=1 if you genuinely mean it");

    // Either setting AdminInsecure or giving a TLS certificate lifts the refusal for the same
    // address.
    cfg.AdminInsecure = true;
    EXPECT_TRUE(cfg.checkAdminExposure().has_value());
    cfg.AdminInsecure = false;
    cfg.AdminTLSCert = "/etc/admin.pem";
    EXPECT_TRUE(cfg.checkAdminExposure().has_value());
  }
}

// The refusal text around the sorted problem lines.
std::string reservedRefusal(const std::string& problems, const std::string& reserved) {
  // Problem lines arrive already sorted and each starts with two spaces. The reserved list is
  // joined with ", ".
  return "refusing to start: these listeners would occupy addresses reserved for measurement\n" +
         problems + "\n\nReserved: " + reserved +
         "\n"
         "Those addresses are the instrument. A test can only prove interception on a port that\n"
         "is known not to be listening, so anything bound there destroys the conclusion rather\n"
         "than merely sharing the address.\n"
         "  Fix it one of three ways:\n"
         "    - bind each listener to explicit service addresses instead of a wildcard\n"
         "    - remove the address from TINDREL_RESERVED_ADDRS if it is no longer reserved\n"
         "    - unset TINDREL_RESERVED_ADDRS if this host has no reserved addresses";
}

Config defaultListeners() {
  // Mirrors the built-in listener defaults, so only the fields a test changes differ from a plain
  // run.
  Config c;
  c.ControlListen = ":8443";
  c.UDPListen = ":8442";
  c.TCPListen = ":8441";
  c.StunListen = ":3478";
  c.AdminListen = "127.0.0.1:8444";
  return c;
}

TEST(CheckReserved, ListsEverySortedProblem) {
  Config c = defaultListeners();
  c.ReservedAddrs = "192.0.2.7,[2001:db8::7],bogus";
  c.TCPListen = "192.0.2.7:443";
  c.HTTPEchoListen = "[2001:db8::7]:8080";
  // All problems are listed, sorted by flag name, and the unparsable "bogus" reservation is
  // dropped. Wildcard listeners always collide with a reserved address. The loopback admin
  // listener is not mentioned, and a specific reserved address is refused on port 443 or for a
  // listener that does not belong there.
  auto r = c.CheckServe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            reservedRefusal(
                "  --control-listen=\":8443\" binds every address on this host, including the "
                "reserved ones\n"
                "  --http-echo-listen=\"[2001:db8::7]:8080\" binds reserved address 2001:db8::7; "
                "only measurement listeners belong there\n"
                "  --stun-listen=\":3478\" binds every address on this host, including the "
                "reserved ones\n"
                "  --tcp-listen=\"192.0.2.7:443\" puts port 443 on reserved address 192.0.2.7, "
                "which is the one thing that address exists to keep closed\n"
                "  --udp-listen=\":8442\" binds every address on this host, including the "
                "reserved ones",
                "192.0.2.7, 2001:db8::7"));
}

TEST(CheckReserved, AllowsMeasurementListenersOnOtherPorts) {
  struct Case {
    std::string name;
    std::string reserved;
    std::vector<Listener> listeners;
    std::string problem;  // empty: passes
  } cases[] = {
      {"no reserved addresses", "", {{"control-listen", ":8443", true}}, ""},
      {"measurement listener, other port",
       "192.0.2.7",
       {{"tcp-listen", "192.0.2.7:8441", true}, {"udp-listen", "[::ffff:192.0.2.7]:8442", true}},
       ""},
      {"host names are not checked", "192.0.2.7", {{"admin-listen", "localhost:80", false}}, ""},
      {"web port text compares as text", "192.0.2.7", {{"tcp-listen", "192.0.2.7:080", true}}, ""},
      {"mapped reserved address matches plain listener",
       "::ffff:192.0.2.9",
       {{"acme-http-listen", "192.0.2.9:80", false}},
       "  --acme-http-listen=\"192.0.2.9:80\" puts port 80 on reserved address 192.0.2.9, which "
       "is the one thing that address exists to keep closed"},
      {"wildcard IPv6",
       "2001:db8::7",
       {{"dns-listen", "[::]:53", true}},
       "  --dns-listen=\"[::]:53\" binds every address on this host, including the reserved "
       "ones"},
      {"wildcard in another spelling",
       "2001:db8::7",
       {{"udp-listen", "[0::0]:8442", true}},
       "  --udp-listen=\"[0::0]:8442\" binds every address on this host, including the reserved "
       "ones"},
  };
  // Each Listener gives a flag name, its listen text and a boolean. Ports are compared as text, so
  // "080" is not 80. Any spelling of the IPv6 wildcard counts as binding everything, and a mapped
  // reservation matches a plain IPv4 listener.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ReservedAddrs = c.reserved;
    auto r = cfg.CheckReserved(c.listeners);
    if (c.problem.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), reservedRefusal(c.problem, joinIPs(cfg.ReservedIPs())));
    }
  }
}

TEST_F(ConfigTest, ServeRunsAdminExposureBeforeReservedCheck) {
  vars_["TINDREL_RESERVED_ADDRS"] = "192.0.2.7";
  vars_["TINDREL_ADMIN_LISTEN"] = "0.0.0.0:8444";
  // With both problems present, the admin exposure refusal is the one reported.
  auto r = load({"--serve"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Text().rfind("refusing to serve the admin UI in plaintext on 0.0.0.0:8444", 0), 0u);

  vars_.erase("TINDREL_ADMIN_LISTEN");
  // --version does not skip the serve checks once --serve is given.
  r = load({"--serve", "--version"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("refusing to start: these listeners", 0), 0u);

  // Without --serve the checks do not run.
  EXPECT_TRUE(load({"--version"}).has_value());
  EXPECT_TRUE(load({}).has_value());
}

TEST(MeasurementAddrs, PicksFirstAddressPerFamilyAndReservation) {
  struct Case {
    std::string udp, reserved;
    MeasurementIPs want;
  } cases[] = {
      {":8442", "192.0.2.7", {}},
      {"0.0.0.0:8442,[::]:8442,[::ffff:0.0.0.0]:8442", "", {}},
      {"198.51.100.1:8442,192.0.2.7:8442,[2001:db8::1]:8442",
       "192.0.2.7",
       {"198.51.100.1", "2001:db8::1", "192.0.2.7", ""}},
      {"[2001:db8::7]:1,[2001:db8::1]:1,[2001:db8::2]:1,198.51.100.2:1,198.51.100.1:1",
       "[2001:db8::7]",
       {"198.51.100.2", "2001:db8::1", "", "2001:db8::7"}},
      {"[::ffff:192.0.2.7]:1,host.example.org:1,no-port",
       "192.0.2.7",
       {"", "", "::ffff:192.0.2.7", ""}},
      {"[2001:DB8::1]:1", "", {"", "2001:DB8::1", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udp);
    Config cfg;
    cfg.UDPListen = c.udp;
    cfg.ReservedAddrs = c.reserved;
    MeasurementIPs got = cfg.MeasurementAddrs();
    EXPECT_EQ(got.IP4, c.want.IP4);
    EXPECT_EQ(got.IP6, c.want.IP6);
    EXPECT_EQ(got.IP4Alt, c.want.IP4Alt);
    EXPECT_EQ(got.IP6Alt, c.want.IP6Alt);
  }
}

}  // namespace
}  // namespace tindrel::config
