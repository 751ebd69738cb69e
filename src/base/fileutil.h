#pragma once
// File helpers for state that must survive a crash: reading a whole file,
// creating a directory tree with a given mode, and replacing a file atomically
// and durably.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tindrel {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFD {
 public:
  explicit UniqueFD(int fd = -1) noexcept : fd_(fd) {}
  UniqueFD(UniqueFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFD() { Close(); }

  int Get() const { return fd_; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and returns close(2)'s result (0 when there was nothing to
  // close); a failed close can mean lost writes.
  int Close();

 private:
  int fd_;
};

// The whole contents of path. A missing file gives an error whose Code() is
// std::errc::no_such_file_or_directory; texts read "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Creates dir and any missing parents with mode (before the umask). Existing
// directories keep their mode. Texts read "mkdir <path>: <reason>".
Result<void> MakeDirAll(const std::string& dir, mode_t mode);

// Replaces path with data so that a crash or power loss at any moment leaves
// either the old or the new contents, never a mix: the data goes to a new
// temporary file beside path (created exclusively, given exactly `mode`),
// which is flushed to disk, renamed over path, and the directory entry flushed
// too. On failure the temporary file is removed and path is untouched.
// Concurrent writers to one path never corrupt it: the last rename wins.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tindrel
