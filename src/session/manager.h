#pragma once
// Manager: the in-memory table of measurement sessions, keyed by the 8-byte
// wire prefix that every data-plane packet carries (the first 16 characters of
// the session ID). Its lock (mu_) guards the table only and is held for one
// table operation, never together with a session's lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "session/clock.h"
#include "session/session.h"

namespace tindrel::session {

// The fixed label that names the session-key derivation and its version; the
// app derives its key with the same 11 bytes.
inline constexpr std::string_view kKeyLabel = "TDR1-HKDF-1";
static_assert(kKeyLabel.size() == 11);

// The session key: HKDF-SHA256 with the credential's text bytes as input, the
// salt, and kKeyLabel followed by the session ID as info; 32 bytes.
Result<std::string> DeriveKey(std::string_view credential, std::string_view salt,
                              std::string_view id);

// What Manager::New returns besides an error.
struct NewSession {
  std::shared_ptr<session::Session> Session;
  std::string Salt;  // 16 bytes, for the app to derive the same key
};

class Manager {
 public:
  // ttl: the lifetime of every session, fixed at creation.
  explicit Manager(std::chrono::nanoseconds ttl, Clock clock = {});

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates a session for the device with a fresh random ID, salt and derived
  // key, and enters it in the table (replacing any entry under the same
  // prefix). Fails only when the random source or the key derivation fails,
  // and then stores nothing. Safe from any thread.
  Result<NewSession> New(std::string_view device, std::string_view credential,
                         const IPAddr& controlSource);

  // A session is live until its lifetime has passed on the monotonic clock, so
  // a step of the wall clock neither stretches nor cuts it (Expires is its
  // wall-clock reading at creation).

  // The live session whose ID starts with these 8 bytes in hex, or nullptr.
  // Constant work, no allocation. Safe from any thread.
  std::shared_ptr<Session> ByWirePrefix(std::span<const uint8_t, 8> prefix) const;

  // The live session with exactly this ID, or nullptr. Safe from any thread.
  std::shared_ptr<Session> ByID(std::string_view id) const;

  // Removes the session with exactly this ID when it belongs to device, live
  // or expired; otherwise does nothing. Safe from any thread.
  void Delete(std::string_view id, std::string_view device);

  // Entries in the table, expired ones not yet purged included.
  size_t TableSize() const;

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    MonoTime deadline;  // after this the session is expired
  };
  struct Expiry {
    MonoTime deadline;
    uint64_t prefix;
  };

  // The session stored under key when it is live at now, else nullptr.
  std::shared_ptr<Session> liveAt(uint64_t key, MonoTime now) const;
  // Moves expired entries out of the table into dropped (freed after the lock
  // is released). Amortised constant: each session is examined once.
  void purgeLocked(MonoTime now, std::vector<std::shared_ptr<Session>>& dropped);

  const std::chrono::nanoseconds ttl_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> byPrefix_;  // Guarded by mu_.
  std::deque<Expiry> expiries_;  // creation order, so deadline order. Guarded by mu_.
};

}  // namespace tindrel::session
