/*
 * Test helpers for running other programs. Run executes a command to completion, feeding it input
 * and capturing stdout, stderr and exit status. Process keeps a long-running child with stdin and
 * stdout on /dev/null and stderr piped back, read on demand through pump. Both use spawn, which
 * forks, rewires descriptors 0 to 2 and execs, and decode, which turns a wait status into a
 * shell-style number. FreePort and TempDir give tests a loopback port number and a fresh
 * directory.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tindrel::testutil {
namespace {

using Clock = std::chrono::steady_clock;

// A negative descriptor leaves that stream inherited from the parent. Entries in env are set on
// top of the parent's environment.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int inFd, int outFd, int errFd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (inFd >= 0) dup2(inFd, 0);
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    // Closes every other descriptor below 1024 so the child holds no pipe ends. A child that kept
    // the write end of its own stdin pipe would never see end of input.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Exit code 127 signals that exec failed. _exit skips the parent's atexit handlers in the
    // forked copy.
    _exit(127);
  }
  return pid;
}

// Normal exit gives the exit code, and death by signal gives 128 plus the signal number, so
// SIGKILL (9) becomes 137. Any other status gives -1.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& input) {
  int in[2], out[2], err[2];
  // If any pipe cannot be created, the result is returned empty and nothing is spawned.
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  // The parent closes the child's ends so that reads see EOF once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    (void)!write(in[1], input.data(), input.size());
  }
  // Closing the write end gives the child end of input on stdin.
  close(in[1]);
  CommandResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // Polls both streams, each wait lasting up to 60 seconds. A timeout or error ends the loop
    // with what has been read so far.
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of zero or less means EOF or an error. That stream is closed and marked -1 so poll
      // ignores it.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaps the child, blocking until it exits even if the read loop stopped early.
  waitpid(pid, &status, 0);
  r.status = decode(status);
  return r;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
  int err[2];
  // O_CLOEXEC keeps the read end out of the exec'd program. dup2 onto stderr gives the child a
  // descriptor without that flag.
  if (pipe2(err, O_CLOEXEC) != 0) return;
  int devnull = open("/dev/null", O_RDWR);
  pid_ = spawn(argv, env, devnull, devnull, err[1]);
  close(devnull);
  close(err[1]);
  errFd_ = err[0];
}

// A child that has not been reaped is killed and waited for, so no zombie is left behind.
Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (errFd_ >= 0) close(errFd_);
}

// Makes at most one read of up to 4096 bytes per call. A timeout returns with nothing read. EOF or
// an error closes the descriptor, so later calls return at once.
void Process::pump(int timeoutMs) {
  if (errFd_ < 0) return;
  pollfd p{errFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n = read(errFd_, buf, sizeof buf);
  if (n > 0) {
    err_.append(buf, static_cast<size_t>(n));
  } else {
    close(errFd_);
    errFd_ = -1;
  }
}

// Pumps in 50 ms slices until the text appears, the deadline passes, or stderr closes. The final
// check covers text read by the last pump.
bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (Clock::now() >= end || errFd_ < 0) return err_.find(needle) != std::string::npos;
    pump(50);
  }
  return true;
}

// Does nothing once the child has been reaped, so a reused pid is never signalled.
void Process::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

// Checks the child with WNOHANG and drains stderr in 20 ms steps between checks, so a child
// blocked on a full pipe can still exit. Returns -1 at the deadline with the child left running.
// Once the status is known, it reads stderr to EOF, and later calls return the stored status.
int Process::Wait(std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (status_ < 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode(st);
      break;
    }
    if (Clock::now() >= end) return -1;
    pump(20);
  }
  while (errFd_ >= 0) pump(100);
  return status_;
}

// Makes one non-blocking read, then returns everything collected so far.
std::string Process::Stderr() {
  pump(0);
  return err_;
}

// Binding to port 0 on loopback lets the kernel choose the port, which getsockname reads back
// before the socket is closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// mkdtemp fills in the XXXXXX and creates the directory. An empty string means it failed.
std::string TempDir() {
  char tmpl[] = "/tmp/tindrel-test-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

}  // namespace tindrel::testutil
