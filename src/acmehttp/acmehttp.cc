#include "acmehttp/acmehttp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fileutil.h"
#include "base/log.h"

namespace tindrel::acmehttp {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr std::string_view kChallengeDir = ".well-known/acme-challenge";
constexpr size_t kMaxToken = 128;
constexpr mode_t kWebrootMode = 0755;

// An ACME token names a file directly inside the challenge directory, so only
// the base64url alphabet and "." pass, and never "." or "..": no token can
// reach outside that directory.
bool validToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxToken || token == "." || token == "..") {
    return false;
  }
  for (unsigned char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The whole regular file at path. Symbolic links are not followed, so a link
// placed in the challenge directory cannot expose a file elsewhere; anything
// but a regular file (a FIFO would block the reader) counts as unreadable.
std::optional<std::string> readChallenge(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0) {
        out = std::move(data);
      }
      break;
    }
  }
  return out;
}

// The path and query as received. An absolute-form target
// ("http://host/p?q") contributes only its path and query.
std::string requestURI(const http::Request& req) {
  std::string_view t = req.Target;
  if (t.starts_with("/")) {
    return std::string(t);
  }
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find('/');
    size_t query = rest.find('?');
    if (slash != std::string_view::npos && (query == std::string_view::npos || slash < query)) {
      return std::string(rest.substr(slash));
    }
    if (query != std::string_view::npos) {
      return std::string(1, '/').append(rest.substr(query));
    }
  }
  return "/";
}

struct Responder {
  std::string webroot;
  std::string adminBaseURL;

  http::Response operator()(http::Request& req) const {
    if (req.Path.starts_with(kChallengePrefix)) {
      return challenge(req, std::string_view(req.Path).substr(kChallengePrefix.size()));
    }
    return redirect(req);
  }

  http::Response challenge(const http::Request& req, std::string_view token) const {
    if (!validToken(token)) {
      return http::Response::Text(404, "404 page not found\n");
    }
    std::filesystem::path file = std::filesystem::path(webroot) / kChallengeDir / token;
    auto body = readChallenge(file.lexically_normal().string());
    if (!body) {
      log::Info("acme challenge not found", {{"token", token}, {"webroot", webroot}});
      return http::Response::Text(404, "404 page not found\n");
    }
    log::Info("answered acme challenge", {{"token", token}, {"from", req.RemoteAddr}});
    http::Response resp;
    resp.Status = 200;
    resp.Header.Set("Content-Type", "text/plain");
    resp.Body = std::move(*body);
    return resp;
  }

  http::Response redirect(const http::Request& req) const {
    if (adminBaseURL.empty()) {
      return http::Response::Text(404, "this port serves ACME challenges only\n");
    }
    std::string_view base = adminBaseURL;
    if (base.ends_with("/")) {
      base.remove_suffix(1);
    }
    return http::Response::Redirect(req, std::string(base) + requestURI(req), 308);
  }
};

}  // namespace

Result<void> EnsureWebroot(const std::string& webroot) {
  return MakeDirAll((std::filesystem::path(webroot) / kChallengeDir).string(), kWebrootMode);
}

http::Handler Handler(std::string webroot, std::string adminBaseURL) {
  return Responder{std::move(webroot), std::move(adminBaseURL)};
}

}  // namespace tindrel::acmehttp
