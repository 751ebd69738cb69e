#pragma once
// The ACME HTTP-01 responder: serves the challenge files an outside ACME client
// writes into a webroot, and redirects every other plain-HTTP request to the
// admin UI. Stateless; the webroot is read afresh on every request.

#include <string>

#include "base/error.h"
#include "http/http.h"

namespace tindrel::acmehttp {

// Creates <webroot>/.well-known/acme-challenge with any missing parents, mode 0755.
Result<void> EnsureWebroot(const std::string& webroot);

// The handler for any method: "/.well-known/acme-challenge/<token>" answers with
// that challenge file (only regular files inside the challenge directory, never
// through a symbolic link), every other path is a 308 redirect to adminBaseURL
// (or a 404 when it is empty). Reads a small file per request, so it may block
// briefly. Safe from any thread; keeps copies of its arguments.
http::Handler Handler(std::string webroot, std::string adminBaseURL);

}  // namespace tindrel::acmehttp
