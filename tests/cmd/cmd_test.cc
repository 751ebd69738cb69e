// The built tindrel-server as an operator meets it: arguments and environment
// in, standard output, standard error and exit status out. No case here
// reaches the serve action.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// status stays -1 when runServer returns before waitpid, that is, when pipe creation or spawning
// fails.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with exactly the given environment (plus the sanitizer
// settings of this test run) and standard input from /dev/null; standard
// output goes to stdoutPath instead when one is given.
Outcome runServer(const std::vector<std::string>& args, std::vector<std::string> env,
                  const char* stdoutPath = nullptr) {
  // Only the sanitizer settings and PATH are copied from the test's own environment. Everything
  // else the child sees comes from env, so TINDREL_ variables set on the host cannot change the
  // outcome.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* v = std::getenv(keep)) {
      env.push_back(std::string(keep) + "=" + v);
    }
  }
  // TINDREL_BINARY is both the program posix_spawn runs and the child's argv[0].
  std::vector<std::string> argvText = {TINDREL_BINARY};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // argv and envp point into the strings of argvText and env, so neither vector may change size
  // until posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  // posix_spawn expects both arrays to end with a null pointer.
  argv.push_back(nullptr);
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  Outcome o;
  // O_CLOEXEC stops the raw pipe ends from reaching the child. The copies that adddup2 puts on
  // descriptors 1 and 2 lose that flag, so they are the only ones the child keeps.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads end of file at once, so a verb that reads it, such as
  // --set-admin-password, fails on empty input instead of blocking.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutPath != nullptr) {
    // The file is opened without O_CREAT, so it must already exist. Since no copy of outPipe's
    // write end reaches the child, the read end sees end of file as soon as the parent closes its
    // own copy.
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's own write ends must close here; otherwise read would never return 0 and the loop
  // below would only end at the timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn reports failure through its return value, an error number, rather than through
  // errno.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
    close(outPipe[0]);
    close(errPipe[0]);
    return o;
  }

  // Both pipes are drained in one loop. Reading one to its end first could deadlock if the child
  // filled the other pipe and blocked writing to it.
  std::array<pollfd, 2> fds = {pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    // A return of 0 means 30000 ms passed with nothing readable on either pipe. The child is then
    // killed and any output read so far is kept. A poll error takes the same path.
    if (poll(fds.data(), fds.size(), 30000) <= 0) {
      ADD_FAILURE() << "no output for 30 s";
      kill(pid, SIGKILL);
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Descriptors already closed are set to -1, which poll ignores and this loop skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Hang-up also sets revents, so read returns 0 once the child exits. Zero or an error closes
      // that pipe and lowers the open count.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes only the descriptors left open when the loop ends on the timeout.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // 137.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return o;
}

bool contains(const std::string& text, const std::string& part) {
  // An empty part always matches, because find returns 0 for it.
  return text.find(part) != std::string::npos;
}

// A fresh state directory, removed at the end of the test.
class StateDir {
 public:
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cmd_test.XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
    // directory. On failure the test is marked failed, but the object is still constructed.
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
    }
    path_ = tmpl;
  }
  ~StateDir() { std::filesystem::remove_all(path_); }
  // Points the server at this directory through a single environment entry.
  std::string Env() const { return "TINDREL_STATE_DIR=" + path_; }
  // The device store's file, or nullopt when there is none.
  std::optional<std::string> Devices() const {
    // nullopt tells a file that was never written apart from an empty one. Binary mode lets two
    // snapshots be compared byte for byte.
    std::ifstream in(path_ + "/devices.json", std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
  }

 private:
  std::string path_;
};

// The usage text must match standard error exactly, byte for byte.
const std::string kUsage =
    "tindrel-server — the Tindrel probe server\n"
    "\n"
    "USAGE\n"
    "  tindrel-server --serve                 run the server\n"
    "  tindrel-server --version               print the version\n"
    "  tindrel-server --install-systemd       install and enable a systemd unit\n"
    "  tindrel-server --uninstall-systemd     remove it\n"
    "  tindrel-server --self-update           replace this binary with the latest release\n"
    "  tindrel-server --set-admin-password    set the break-glass admin password (stdin)\n"
    "  tindrel-server --help                  full flag list\n"
    "\n"
    "Every flag can also be set as an environment variable: --control-listen becomes\n"
    "TINDREL_CONTROL_LISTEN. In a container, configuration comes from the environment.\n"
    "\n"
    "Running with no verb prints this and exits non-zero: starting to serve the internet\n"
    "should be something you asked for.\n";

// Both this file and config_test check this text.
const std::string kNativeOnly =
    "systemd/self-update actions are native-mode only (container detected; override with "
    "TINDREL_DOCKER=0 if this is wrong)";

// Reserved addresses with every listener at its wildcard default: serving is refused.
const std::string kReserved = "TINDREL_RESERVED_ADDRS=192.0.2.7";

TEST(Binary, NoVerbPrintsUsageAndExitsTwo) {
  // None of these argument lists names a verb: an empty enroll note counts as no verb, and --name
  // only sets a value.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--mint-enroll-token="}, {"--name", "lab"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = runServer(args, {});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kUsage);
  }
  // Every description starts after the 41st character, counted in characters.
  size_t start = kUsage.find("USAGE\n") + 6;
  // The slice runs from just past "USAGE\n" to the next newline, so it holds only the first verb
  // line. Two spaces, "tindrel-server --serve" (22 characters) and 17 spaces of padding put the
  // description at offset 41.
  std::string firstVerb = kUsage.substr(start, kUsage.find('\n', start) - start);
  EXPECT_EQ(firstVerb.find("run the server"), 41u);
}

TEST(Binary, VersionPrintsOnStdout) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"--version"}, {}},
      {{"-version"}, {}},
      {{"--version", "--serve"}, {}},
      {{"--version", "--self-update"}, {"TINDREL_DOCKER=0"}},
  };
  // -version with one dash works like --version. When --version is combined with a verb, the
  // version is still printed and the run exits 0. TINDREL_DOCKER=0 keeps container detection from
  // refusing --self-update before the version is printed.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = runServer(c.args, c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "v0.11.4\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Binary, ServeChecksRunBeforeVersion) {
  // With --serve, the serve checks run during configuration, so they fail with status 1 before any
  // version is printed. The expected log text escapes quotes and newlines, because the err= value
  // is written quoted.
  Outcome o = runServer({"--version", "--serve"}, {kReserved});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(contains(o.err,
                       " ERROR fatal err=\"refusing to start: these listeners would occupy "
                       "addresses reserved for measurement\\n  --control-listen=\\\":8443\\\" "
                       "binds every address on this host"))
      << o.err;

  o = runServer({"--version", "--serve"}, {"TINDREL_ADMIN_LISTEN=0.0.0.0:8444"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.err,
                       " ERROR fatal err=\"refusing to serve the admin UI in plaintext on "
                       "0.0.0.0:8444:"))
      << o.err;
}

TEST(Binary, HelpListsFlagsWithoutTheSecretAndExitsOne) {
  for (std::string h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    // The secret appears only in the environment, and the listing must not show it, while
    // TINDREL_NAME does show up as a default.
    Outcome o =
        runServer({h}, {"TINDREL_OIDC_CLIENT_SECRET=hunter2-do-not-show", "TINDREL_NAME=lab-west"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Usage of tindrel-server:\n", 0), 0u);
    EXPECT_TRUE(contains(o.err, "  -oidc-client-secret string\n"));
    EXPECT_TRUE(contains(o.err, "server profile name (default \"lab-west\")\n"));
    EXPECT_FALSE(contains(o.err, "hunter2"));
    EXPECT_TRUE(contains(o.err, " ERROR fatal err=\"flag: help requested\"\n"));
  }
}

TEST(Binary, ParseErrorsAreFatal) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--upload-max-bytes=lots"},
       "invalid value \"lots\" for flag -upload-max-bytes: parse error"},
      {{"--public-url"}, "flag needs an argument: -public-url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    // A parse error exits 1. Standard error starts with the complaint, then the flag listing, and
    // ends with a fatal log line.
    Outcome o = runServer(c.args, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.complaint + "\nUsage of tindrel-server:\n", 0), 0u) << o.err;
    EXPECT_TRUE(contains(o.err, " ERROR fatal err="));
  }
}

TEST(Binary, HostVerbsAreRefusedInContainers) {
  // TINDREL_DOCKER=1 forces container mode on any host, so this first check runs everywhere.
  Outcome o = runServer({"--self-update"}, {"TINDREL_DOCKER=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.err, " ERROR fatal err=\"" + kNativeOnly + "\"\n")) << o.err;

  // Without the hint file the verbs are not refused, so the rest of the test only means something
  // inside such a container. The skip comes after the first check, which has already run.
  if (!std::filesystem::exists("/.dockerenv")) {
    GTEST_SKIP() << "not in a container with /.dockerenv";
  }
  for (std::string verb : {"--self-update", "--install-systemd", "--uninstall-systemd"}) {
    SCOPED_TRACE(verb);
    o = runServer({verb}, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(contains(o.err, " ERROR fatal err=\"" + kNativeOnly + "\"\n")) << o.err;
  }

  // Detection off: self-update proceeds, and with no release API configured it
  // cannot succeed. (The systemd verbs are not run for real here: they would
  // change this host.)
  o = runServer({"--self-update"}, {"TINDREL_DOCKER=0"});
  // The run fails for a reason other than the container refusal.
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(contains(o.err, kNativeOnly)) << o.err;
  EXPECT_TRUE(contains(o.err, " ERROR fatal err=")) << o.err;
}

TEST(Binary, SystemdWithoutVerbRepairsThenServes) {
  // The reserved-address refusal stops it right before serving.
  Outcome o = runServer({}, {"INVOCATION_ID=0123456789abcdef", kReserved});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(contains(o.err, "USAGE"));
  EXPECT_TRUE(contains(o.err,
                       " WARN started by systemd with no verb — this unit predates --serve; "
                       "repairing it and serving anyway\n"))
      << o.err;
  EXPECT_TRUE(contains(o.err, " ERROR fatal err=\"refusing to start: these listeners")) << o.err;
  // The warning must be logged before the refusal.
  EXPECT_LT(o.err.find(" WARN started by systemd"), o.err.find(" ERROR fatal"));
}

const std::string kNoPublicURL = "set TINDREL_PUBLIC_URL so the link can say where to connect";

TEST(Binary, MintWritesOnlyTheLinkToStdout) {
  StateDir dir;
  const std::string url = "TINDREL_PUBLIC_URL=https://probe.example.org:8443";

  // Without a public URL, minting is refused before the device store file is created.
  Outcome o = runServer({"--mint-enroll-token", "alice's phone"}, {dir.Env()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(contains(o.err, " ERROR fatal err=\"" + kNoPublicURL + "\"\n")) << o.err;
  EXPECT_EQ(dir.Devices(), std::nullopt);

  // The first successful mint creates the state, and this one runs with the URL set.
  o = runServer({"--mint-enroll-token", "alice's phone"}, {dir.Env(), url});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("tindrel://enroll?")) << o.out;
  // The only newline is the last byte, so standard output holds exactly one line, the link.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
  // The first run made the certificate, so the advice is all there is.
  EXPECT_EQ(o.err, "\nSingle use, valid 24 hours. Treat it like a password until spent.\n");

  // Refused again: the store file is left exactly as it was.
  std::optional<std::string> before = dir.Devices();
  ASSERT_TRUE(before.has_value());
  o = runServer({"--mint-enroll-token", "bob's phone"}, {dir.Env()});
  EXPECT_EQ(o.status, 1);
  // A refused mint leaves the store's bytes unchanged.
  EXPECT_EQ(dir.Devices(), before);

  // A link nobody received is a failure, not a success.
  o = runServer({"--mint-enroll-token", "carol's phone"}, {dir.Env(), url}, "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.err, " ERROR fatal err=\"write link: ")) << o.err;
}

TEST(Binary, FirstRequestedVerbRuns) {
  StateDir dir;
  // mint-enroll-token comes before self-update: its refusal is what ends the run.
  Outcome o =
      runServer({"--self-update", "--mint-enroll-token", "x"}, {dir.Env(), "TINDREL_DOCKER=0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.err, kNoPublicURL)) << o.err;

  // set-admin-password comes before mint-enroll-token (and fails on empty input).
  o = runServer({"--mint-enroll-token", "x", "--set-admin-password"}, {dir.Env()});
  // The enrollment complaint is absent, which shows --set-admin-password ran first and failed on
  // its empty standard input.
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(contains(o.err, kNoPublicURL)) << o.err;
  EXPECT_TRUE(contains(o.err, " ERROR fatal err=")) << o.err;
}

}  // namespace
