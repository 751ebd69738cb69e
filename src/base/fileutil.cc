/*
 * Wraps POSIX file calls in Result-returning helpers whose error texts follow "<op> <path>:
 * <reason>". UniqueFD closes descriptors on every return path. WriteFileAtomic writes a temporary
 * file, syncs it, renames it over the target and then syncs the parent directory, so a crash
 * leaves either the old file or the new one.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tindrel {
namespace {

Error osError(std::string_view op, const std::string& path, int errnum) {
  return Wrap(std::string(op) + " " + path, Error::FromErrno(errnum));
}

// Examples: "a" gives ".", "/a" gives "/", and "x/y/z" gives "x/y".
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// Repeats write until every byte is out, because write may accept only part of the data. Returns 0
// or the failing errno.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<void> syncDir(const std::string& dir) {
  UniqueFD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) {
    return Fail(osError("open", dir, errno));
  }
  // Some file systems cannot sync a directory; the rename is then as durable as
  // they make it.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Fail(osError("sync", dir, errno));
  }
  return {};
}

}  // namespace

int UniqueFD::Close() {
  if (fd_ < 0) {
    return 0;
  }
  // The descriptor is set to -1 before close runs, so a later Close or the destructor does
  // nothing.
  return ::close(std::exchange(fd_, -1));
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    return Fail(osError("open", path, errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(osError("read", path, errno));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> MakeDirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    // An existing path that is not a directory is reported as ENOTDIR.
    return Fail(osError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDir(dir);
  // The recursion stops at "." or "/", which always exist.
  if (parent != dir && parent != "." && parent != "/") {
    auto made = MakeDirAll(parent, mode);
    if (!made) {
      return made;
    }
  }
  // EEXIST is accepted because the directory may have been created by someone else after the stat
  // check.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(osError("mkdir", dir, errno));
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // mkostemp swaps the six Xs in place, so it needs a writable buffer that ends in a NUL.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFD fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    return Fail(osError("create temporary file for", path, errno));
  }
  std::string tmp(name.data());
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return Fail(osError(op, tmp, errnum));
  };
  // Applies the exact mode; the umask does not affect fchmod.
  if (::fchmod(fd.Get(), mode) != 0) {
    return fail("chmod", errno);
  }
  if (int err = writeAll(fd.Get(), data); err != 0) {
    return fail("write", err);
  }
  if (::fsync(fd.Get()) != 0) {
    return fail("sync", errno);
  }
  // Close is checked on its own because a failed close can mean lost writes, and the rename must
  // not publish such a file.
  if (fd.Close() != 0) {
    return fail("close", errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("rename " + tmp + " " + path, Error::FromErrno(err)));
  }
  // Makes the rename itself durable by syncing the directory entry.
  return syncDir(parentDir(path));
}

}  // namespace tindrel
