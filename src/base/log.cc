/*
 * Writes log lines in the form "date time LEVEL msg key=value …", where values are quoted only
 * when they need it. One mutex serialises every line and guards the test sink. When a sink is set
 * it receives each formatted line; otherwise the line goes straight to stderr.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace tindrel::log {
namespace {

std::mutex mu;
std::function<void(std::string_view)> sink;  // Guarded by mu.

// Empty values, spaces, "=", quotes and control characters would make a key=value pair ambiguous,
// so such values are quoted.
bool needsQuote(std::string_view v) {
  if (v.empty()) {
    return true;
  }
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

void emit(std::string_view level, std::string_view msg, Attrs attrs) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // Renders as "YYYY/MM/DD HH:MM:SS " in local time; the trailing space separates the stamp from
  // the level.
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + FormatLine(level, msg, attrs) + "\n";
  // Formatting happens before the lock is taken, so the lock covers only the output itself.
  std::lock_guard lock(mu);
  if (sink) {
    sink(line);
    return;
  }
  // One write per line so that concurrent processes sharing stderr do not interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // On a write error or a zero-length write, the rest of the line is dropped rather than
    // retried.
    if (n <= 0) {
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// A list value is turned into a single text by ListText and is then quoted like any other value.
Attr::Attr(std::string_view k, const std::vector<std::string>& v) : key(k), value(ListText(v)) {}

std::string FormatLine(std::string_view level, std::string_view msg, Attrs attrs) {
  std::string line;
  line.reserve(64);
  line.append(level).append(" ").append(msg);
  for (const Attr& a : attrs) {
    line.append(" ").append(a.key).append("=");
    line.append(needsQuote(a.value) ? Quote(a.value) : a.value);
  }
  return line;
}

void Info(std::string_view msg, Attrs attrs) { emit("INFO", msg, attrs); }
void Warn(std::string_view msg, Attrs attrs) { emit("WARN", msg, attrs); }
void Error(std::string_view msg, Attrs attrs) { emit("ERROR", msg, attrs); }

void SetOutputForTest(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  // The sink is replaced under the same mutex that emit holds, so a line is never sent to a sink
  // that is half-replaced.
  sink = std::move(s);
}

}  // namespace tindrel::log
