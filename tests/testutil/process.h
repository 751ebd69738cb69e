#pragma once
// Helpers for end-to-end tests: run the built binary or a real client, watch
// its standard error, pick free loopback ports.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tindrel::testutil {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv to completion with the extra environment, feeding `input` to stdin.
CommandResult Run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// A child process whose standard error is collected in the background.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();  // kills and reaps the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error holds `needle` (true) or the timeout passes or the
  // child exits (false).
  bool WaitForStderr(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for the exit status (128 + signal when killed); -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stderr();
  pid_t Pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int errFd_ = -1;
  int status_ = -1;
  std::string err_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh temporary directory (removed by the caller if wanted).
std::string TempDir();

}  // namespace tindrel::testutil
