#pragma once
// What every control-API handler shares: reading the bearer credential and the
// client address, JSON replies, action IDs. Internal to the control component.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/http.h"
#include "store/store.h"

namespace tindrel::control {

// The credential of "Authorization: Bearer <credential>" with surrounding white
// space removed; empty for any other scheme (compared case-sensitively).
std::string bearer(const http::Request& r);

// The client's IP address text: the host of the remote address without
// brackets, or the remote address unchanged when it has no port.
std::string remoteIP(const http::Request& r);

// The enrolled device whose credential the request presents, if any.
std::optional<store::Device> authDevice(const store::Store* st, const http::Request& r);

// Sets "Content-Type: application/json", the status, and the value as one
// compact JSON text ("<", ">" and "&" unescaped) and a newline.
void writeJSON(http::Response& w, int status, const Json& v);
http::Response jsonReply(int status, const Json& v);
// {"error": text}.
http::Response errorReply(int status, std::string_view text);

// An object whose members come out sorted by key, as a text-keyed map gives them.
using JSONMap = std::map<std::string, Json, std::less<>>;
Json mapJSON(JSONMap members);

// A new action ID: 8 random bytes as 16 lowercase hex characters (all zeros
// should the random source fail).
std::string randomID();

// True when err, or an error it wraps, is a network timeout.
bool isTimeout(const Error& err);

}  // namespace tindrel::control
