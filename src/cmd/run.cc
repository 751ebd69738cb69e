/*
 * Parses the configuration once and runs the first action set, in a fixed order: help, version,
 * the systemd verbs, the admin password, enrollment, self-update, and otherwise serve. With Help
 * set and no INVOCATION_ID it prints usage and returns kNoVerb. Under systemd it tries to repair
 * the unit and serves instead.
 */
#include "cmd/run.h"

#include <cstdio>
#include <utility>

#include "base/log.h"
#include "cmd/serve.h"
#include "cmd/verbs.h"

namespace tindrel::cmd {
namespace {

// Descriptions start after this many characters of a USAGE line.
constexpr size_t kUsageColumn = 41;

// Counts characters, not bytes: "é" is C3 A9, where C3 counts and the continuation byte A9 (A9 &
// C0 == 80) does not, giving 1.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;  // UTF-8 continuation bytes do not start a character
  }
  return n;
}

std::string usageLine(std::string_view verb, std::string_view description) {
  std::string line = "  tindrel-server " + std::string(verb);
  size_t width = charCount(line);
  // "  tindrel-server --serve" is 24 characters, so 41 − 24 = 17 spaces follow; a line already at
  // the column still gets one space.
  line.append(width < kUsageColumn ? kUsageColumn - width : 1, ' ');
  return line + std::string(description) + "\n";
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The way into serve when systemd started an old unit that passes no verb.
Result<void> serveFromOldUnit(const config::Config& cfg) {
  log::Warn(
      "started by systemd with no verb — this unit predates --serve; repairing it and serving "
      "anyway");
  // A repair failure is only logged and serving goes on; a false result logs nothing.
  auto repaired = RepairExecStart();
  if (!repaired) {
    log::Error("could not repair the unit; fix ExecStart by hand", {{"err", repaired.error()}});
  } else if (*repaired) {
    log::Info("systemd unit updated to pass --serve");
  }
  // CheckServe must pass before serving, and its error is returned unchanged.
  if (auto ok = cfg.CheckServe(); !ok) {
    return ok;
  }
  return serve(cfg);
}

}  // namespace

std::string UsageText() {
  const std::pair<std::string_view, std::string_view> verbs[] = {
      {"--serve", "run the server"},
      {"--version", "print the version"},
      {"--install-systemd", "install and enable a systemd unit"},
      {"--uninstall-systemd", "remove it"},
      {"--self-update", "replace this binary with the latest release"},
      {"--set-admin-password", "set the break-glass admin password (stdin)"},
      {"--help", "full flag list"},
  };
  std::string text = "tindrel-server — the Tindrel probe server\n\nUSAGE\n";
  for (const auto& [verb, description] : verbs) {
    text += usageLine(verb, description);
  }
  text +=
      "\n"
      "Every flag can also be set as an environment variable: --control-listen becomes\n"
      "TINDREL_CONTROL_LISTEN. In a container, configuration comes from the environment.\n"
      "\n"
      "Running with no verb prints this and exits non-zero: starting to serve the internet\n"
      "should be something you asked for.\n";
  return text;
}

Result<void> run(std::span<const std::string> args, const config::Env& env) {
  auto loaded = config::Load(args, env);
  if (!loaded) {
    return Fail(loaded.error());
  }
  const config::Config& cfg = loaded->config;
  const config::Actions& act = loaded->actions;

  if (act.Help) {
    // A set, non-empty INVOCATION_ID is taken as a start by systemd; an env without Lookup counts
    // as not under systemd.
    auto invocation = env.Lookup ? env.Lookup("INVOCATION_ID") : std::nullopt;
    if (!invocation || invocation->empty()) {
      // Without a Stderr sink the usage is skipped, but kNoVerb is still returned.
      if (env.Stderr) {
        env.Stderr(UsageText());
      }
      return Fail(kNoVerb);
    }
    return serveFromOldUnit(cfg);
  }
  if (act.Version) {
    writeStdout(std::string(config::kVersion) + "\n");
    return {};
  }
  if (act.InstallSystemd) {
    return InstallSystemd(cfg.SelfUpdateAPI);
  }
  if (act.UninstallSystemd) {
    return UninstallSystemd();
  }
  if (act.SetAdminPassword) {
    return setAdminPassword(cfg);
  }
  // The MintEnrollToken value is passed on as the note for the new token.
  if (!act.MintEnrollToken.empty()) {
    return mintEnrollToken(cfg, act.MintEnrollToken);
  }
  if (act.SelfUpdate) {
    return selfUpdate(cfg.SelfUpdateAPI, cfg.SelfUpdatePubKey, config::kVersion);
  }
  // Reached when no other action is set, including an explicit --serve.
  return serve(cfg);
}

}  // namespace tindrel::cmd
