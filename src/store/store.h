#pragma once
// The device and state store: the server's small durable database, one JSON
// file "devices.json" in the state directory holding enrollment tokens,
// enrolled devices, the local admin credential, the admin cookie secret and the
// relayed adb endpoints. Everything lives in memory behind mu_; every change
// rewrites the whole file while mu_ is held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tindrel::store {

inline const Error kUnknownToken = Error::Fixed("unknown token");
inline const Error kTokenUsedOrExpired = Error::Fixed("token used or expired");
inline const Error kNoSuchDevice = Error::Fixed("no such device");

// The zero time ("never"), written as 0001-01-01T00:00:00Z. It is earlier than
// every real instant.
inline constexpr SysTime kZeroTime = SysTime::min();

// At most this many adb endpoints are kept; the newest win.
inline constexpr size_t kMaxADBEndpoints = 16;

// A single-use enrollment token. Only the token's SHA-256 is kept.
struct EnrollToken {
  std::string Hash;  // SHA-256 of the token text, lowercase hex
  SysTime Expires = kZeroTime;  // refused after this instant; written in the local zone
  bool Used = false;
  std::string Note;  // where the token came from
};

// An enrolled device. Times are UTC.
struct Device {
  std::string ID;  // 16 lowercase hex characters
  std::string CredentialHash;  // SHA-256 of the bearer credential, lowercase hex
  SysTime Enrolled = kZeroTime;
  std::string Name;
  std::string AccountID;  // issuer "#" subject, empty when not linked
  std::string AccountName;
  SysTime LinkedAt = kZeroTime;  // kZeroTime when not linked
  // The bearer credential in clear: set only in the record Redeem returns,
  // never stored.
  std::string Credential;

  bool LinkedToAccount() const { return !AccountID.empty(); }
};

// The break-glass local admin credential as the state file holds it; the
// admin-auth component gives the fields their meaning.
struct LocalAdminCredential {
  std::string Username;
  std::string Salt;  // lowercase hex
  std::string Hash;  // lowercase hex
  int64_t Iterations = 0;
  std::string Updated;  // RFC 3339 to the second, UTC; may be empty
};

// A device's adb service as the device reported it.
struct ADBEndpoint {
  std::string Device;  // the reporting device's ID
  std::string Host;
  int64_t Port = 0;
  std::string DeviceName;
  std::string Note;
  SysTime ReportedAt = kZeroTime;  // UTC
  std::string SourceIP;
};

// One store per process and state directory. Every operation takes mu_ for its
// whole run, including the file write, so all are safe from any thread.
// Records returned are copies. A failed save returns the system error; the
// in-memory change stays and the file keeps its previous contents. The file is
// read only by Open: another process's later save is not seen, and whichever
// process saves last replaces the whole file.
class Store {
 public:
  using Clock = std::function<SysTime()>;

  // Creates dir (mode 0700, with parents) and loads dir/devices.json; a missing
  // file gives an empty store and nothing is written until the first change.
  // A file that cannot be read or decoded is an error: it is never repaired or
  // overwritten here. clock defaults to the system clock.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, Clock clock = {});

 private:
  struct State {
    std::vector<EnrollToken> tokens;
    std::vector<Device> devices;
    // A list that has never held an entry is written as null, otherwise as [].
    bool tokensEverSet = false;
    bool devicesEverSet = false;
    std::optional<LocalAdminCredential> localAdmin;
    std::string sessionSecret;  // hex
    std::vector<ADBEndpoint> adbEndpoints;
  };

  // Only Open can make one of these, hence only Open can construct a Store.
  class Key {
    friend class Store;
    Key() = default;
  };

 public:
  Store(Key, std::string path, Clock clock, State state);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Mints a token valid for lifetime and returns its text (48 hex characters).
  // On a save error the token still exists in memory.
  Result<std::string> NewEnrollToken(std::chrono::nanoseconds lifetime, std::string_view note);

  // Spends a token and enrolls a device named name. Returns the device with its
  // clear credential, or kUnknownToken, kTokenUsedOrExpired or a save error
  // (after which the token is spent and the device enrolled in memory).
  Result<Device> Redeem(std::string_view token, std::string_view name);

  // The device whose credential hash matches; nothing for an empty credential.
  std::optional<Device> DeviceByCredential(std::string_view credential) const;

  // Links the device to an account, or unlinks it when account is empty.
  // kNoSuchDevice for an unknown id.
  Result<void> LinkAccount(std::string_view id, std::string_view account, std::string_view name);

  // The ids of the devices linked to account, in enrollment order; none for an
  // empty account.
  std::vector<std::string> DeviceIDsForAccount(std::string_view account) const;

  // All devices in enrollment order.
  std::vector<Device> Devices() const;

  // Removes a device, keeping the order of the rest. kNoSuchDevice for an
  // unknown id. Its tokens, adb endpoint and runs are left alone.
  Result<void> DeleteDevice(std::string_view id);

  // Replaces the local admin credential.
  Result<void> SetLocalAdmin(const LocalAdminCredential& credential);
  std::optional<LocalAdminCredential> LocalAdmin() const;

  // The admin cookie signing key: the stored one when it is hex of at least 32
  // bytes, otherwise 32 fresh random bytes, stored. Fails only when the random
  // source or the save fails.
  Result<std::string> SessionSecret();

  // Endpoints reported longer than d ago are dropped; zero or less keeps them
  // forever.
  void SetADBEndpointRetention(std::chrono::nanoseconds d);

  // Records a device's adb endpoint, replacing that device's earlier one in
  // place. kZeroTime as reportedAt means now. Keeps the newest
  // kMaxADBEndpoints. Does not validate its arguments.
  Result<void> PutADBEndpoint(std::string_view device, std::string_view host, int64_t port,
                              std::string_view deviceName, std::string_view note,
                              SysTime reportedAt, std::string_view source);

  // The live endpoints, newest first. Drops expired ones (and saves, ignoring a
  // save error), hence not const.
  std::vector<ADBEndpoint> ADBEndpoints();

 private:
  SysTime now() const;
  Result<void> save();
  // Drops endpoints reported at or before reference minus the retention; true
  // when any were dropped.
  bool dropExpiredADBLocked(SysTime reference);

  const std::string path_;
  const Clock clock_;
  mutable std::mutex mu_;
  State state_;  // Guarded by mu_.
  std::chrono::nanoseconds adbRetention_{0};  // Guarded by mu_.
};

}  // namespace tindrel::store
