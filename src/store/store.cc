/*
 * Persists the store's state as one JSON document and implements Store's operations on it. The
 * encoders turn each record type into a JSON object, writing empty strings as absent and the zero
 * time as fixed text. The decoders read fields leniently, leaving the defaults where a member is
 * absent or null, and stop at the first member of the wrong type with an error naming its path.
 * Open decodes the file once into a State. Every later operation takes mu_, changes state_ in
 * memory, and then save serialises the whole state and rewrites the file.
 */
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace tindrel::store {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kFileName = "devices.json";
// timeJSON and readTime both special-case this text, so kZeroTime survives a write and read
// exactly.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// Owner-only permissions for the state directory and the file, which holds credential hashes and
// the cookie secret.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// 24 random bytes become 48 hex characters of token text.
constexpr size_t kTokenBytes = 24;
// 8 bytes give the 16-character hex device ID.
constexpr size_t kDeviceIDBytes = 8;
constexpr size_t kCredentialBytes = 32;
constexpr size_t kSessionSecretBytes = 32;

// t + d, held at the ends of the clock's range instead of overflowing.
SysTime addSaturating(SysTime t, nanoseconds d) {
  int64_t out;
  auto ticks = std::chrono::duration_cast<SysTime::duration>(d).count();
  // The addition is checked on the clock's tick count; on overflow, the sign of the ticks tells
  // which end was crossed, so a huge lifetime yields SysTime::max and a huge negative offset
  // yields SysTime::min.
  if (__builtin_add_overflow(t.time_since_epoch().count(), ticks, &out)) {
    return ticks > 0 ? SysTime::max() : SysTime::min();
  }
  return SysTime(SysTime::duration(out));
}

// --- Encoding -------------------------------------------------------------

Json timeJSON(SysTime t, Zone zone = Zone::UTC) {
  // The zero time is written as the same fixed text whatever zone is asked for.
  if (t == kZeroTime) {
    return std::string(kZeroTimeText);
  }
  return FormatRFC3339(t, zone);
}

void setUnlessEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) {
    j[key] = value;
  }
}

Json tokenJSON(const EnrollToken& t) {
  Json j = Json::object();
  j["hash"] = t.Hash;
  // Only token expiry is written in the local zone; the other times use the UTC default.
  j["expires"] = timeJSON(t.Expires, Zone::Local);
  j["used"] = t.Used;
  setUnlessEmpty(j, "note", t.Note);
  return j;
}

Json deviceJSON(const Device& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["credential_hash"] = d.CredentialHash;
  j["enrolled"] = timeJSON(d.Enrolled);
  setUnlessEmpty(j, "name", d.Name);
  setUnlessEmpty(j, "account_id", d.AccountID);
  setUnlessEmpty(j, "account_name", d.AccountName);
  // linked_at is always present, as the zero text when the device is unlinked.
  j["linked_at"] = timeJSON(d.LinkedAt);
  return j;
}

Json adminJSON(const LocalAdminCredential& c) {
  Json j = Json::object();
  j["username"] = c.Username;
  j["salt"] = c.Salt;
  j["hash"] = c.Hash;
  j["iterations"] = c.Iterations;
  setUnlessEmpty(j, "updated", c.Updated);
  return j;
}

Json endpointJSON(const ADBEndpoint& e) {
  Json j = Json::object();
  j["device"] = e.Device;
  j["host"] = e.Host;
  j["port"] = e.Port;
  setUnlessEmpty(j, "device_name", e.DeviceName);
  setUnlessEmpty(j, "note", e.Note);
  j["reported_at"] = timeJSON(e.ReportedAt);
  setUnlessEmpty(j, "source_ip", e.SourceIP);
  return j;
}

template <class T, class F>
Json listJSON(const std::vector<T>& items, bool everSet, F encode) {
  // A list that never held entries is written as null, while one emptied after holding entries is
  // written as [], keeping the file's form across a load and save.
  if (items.empty() && !everSet) {
    return nullptr;
  }
  Json list = Json::array();
  for (const T& item : items) {
    list.push_back(encode(item));
  }
  return list;
}

// --- Decoding -------------------------------------------------------------
// A member that is absent or null leaves the field as it is; one of the wrong
// type is an error naming where it sits ("devices[2].enrolled: ...").

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  // A null member is treated exactly like an absent one, so the field keeps its current value.
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

Error badMember(const std::string& where, std::string_view key, std::string_view what) {
  // where is empty or ends in ".", so the message reads, for example, "devices[2].enrolled: not a
  // string".
  return Error(where + std::string(key) + ": " + std::string(what));
}

Result<void> readString(const Json& obj, const std::string& where, std::string_view key,
                        std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_string()) {
    return Fail(badMember(where, key, "not a string"));
  }
  out = v->get<std::string>();
  return {};
}

Result<void> readBool(const Json& obj, const std::string& where, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_boolean()) {
    return Fail(badMember(where, key, "not a boolean"));
  }
  out = v->get<bool>();
  return {};
}

Result<void> readInt(const Json& obj, const std::string& where, std::string_view key,
                     int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    return {};
  }
  // Signed integers are taken as they are; unsigned ones only up to INT64_MAX, so
  // 9223372036854775808 fails, as does any floating-point value.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return Fail(badMember(where, key, "not a 64-bit integer"));
}

Result<void> readTime(const Json& obj, const std::string& where, std::string_view key,
                      SysTime& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_string()) {
    return Fail(badMember(where, key, "not a string"));
  }
  const auto& text = v->get_ref<const std::string&>();
  // The fixed zero text is matched before parsing, so it never reaches ParseRFC3339.
  if (text == kZeroTimeText) {
    out = kZeroTime;
    return {};
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    return Fail(badMember(where, key, t.error().Text()));
  }
  out = *t;
  return {};
}

// Checks the results of a sequence of reads, returning the first failure.
Result<void> firstError(std::initializer_list<Result<void>> results) {
  // Every read in the braced list has already run before this loop, left to right, so fields after
  // a failing one may still have been filled; only the first failure in list order is returned.
  for (const auto& r : results) {
    if (!r) {
      return r;
    }
  }
  return {};
}

Result<void> decodeToken(const Json& j, const std::string& w, EnrollToken& t) {
  // Fields whose members are absent keep the defaults the caller's record started with.
  return firstError({readString(j, w, "hash", t.Hash), readTime(j, w, "expires", t.Expires),
                     readBool(j, w, "used", t.Used), readString(j, w, "note", t.Note)});
}

Result<void> decodeDevice(const Json& j, const std::string& w, Device& d) {
  return firstError({readString(j, w, "id", d.ID),
                     readString(j, w, "credential_hash", d.CredentialHash),
                     readTime(j, w, "enrolled", d.Enrolled), readString(j, w, "name", d.Name),
                     readString(j, w, "account_id", d.AccountID),
                     readString(j, w, "account_name", d.AccountName),
                     readTime(j, w, "linked_at", d.LinkedAt)});
}

Result<void> decodeAdmin(const Json& j, const std::string& w, LocalAdminCredential& c) {
  return firstError({readString(j, w, "username", c.Username), readString(j, w, "salt", c.Salt),
                     readString(j, w, "hash", c.Hash),
                     readInt(j, w, "iterations", c.Iterations),
                     readString(j, w, "updated", c.Updated)});
}

Result<void> decodeEndpoint(const Json& j, const std::string& w, ADBEndpoint& e) {
  return firstError({readString(j, w, "device", e.Device), readString(j, w, "host", e.Host),
                     readInt(j, w, "port", e.Port), readString(j, w, "device_name", e.DeviceName),
                     readString(j, w, "note", e.Note),
                     readTime(j, w, "reported_at", e.ReportedAt),
                     readString(j, w, "source_ip", e.SourceIP)});
}

// Reads the list at key into out; present is set when the list is there and
// not null. A null element gives a record with every field at its zero.
template <class T, class F>
Result<void> readList(const Json& root, std::string_view key, std::vector<T>& out, bool& present,
                      F decode) {
  const Json* v = member(root, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_array()) {
    // At the top level where is empty, so the message is, for example, "tokens: not a list".
    return Fail(badMember("", key, "not a list"));
  }
  // Set even for an empty array, so a file holding [] saves as [] again rather than null.
  present = true;
  for (size_t i = 0; i < v->size(); i++) {
    const Json& item = (*v)[i];
    std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    T rec;
    // A null element is kept as a default record, so indices stay aligned with the file.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Fail(Error(where + ": not an object"));
      }
      // The element path with a trailing "." prefixes member names, giving, for example,
      // "devices[2].id".
      if (auto r = decode(item, where + ".", rec); !r) {
        return Fail(r.error());
      }
    }
    // Elements are appended, so out is expected to start empty, as it does in Open.
    out.push_back(std::move(rec));
  }
  return {};
}

Result<void> readObject(const Json& root, std::string_view key,
                        std::optional<LocalAdminCredential>& out) {
  const Json* v = member(root, key);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_object()) {
    return Fail(badMember("", key, "not an object"));
  }
  LocalAdminCredential c;
  if (auto r = decodeAdmin(*v, std::string(key) + ".", c); !r) {
    return r;
  }
  // out is replaced only once the whole object has decoded.
  out = std::move(c);
  return {};
}

// st is a Store::State, which is private to Store, hence the deduced type.
Result<void> decodeState(std::string_view text, auto& st) {
  // Whitespace alone counts as an empty file and is refused, unlike a file holding just null.
  if (TrimSpace(text).empty()) {
    return Fail("file is empty");
  }
  auto doc = ParseJSON(text);
  if (!doc) {
    return Fail("not valid JSON");
  }
  // A document of just null decodes to an empty store.
  if (doc->is_null()) {
    return {};
  }
  if (!doc->is_object()) {
    return Fail("not a JSON object");
  }
  // The endpoint list's presence is not kept: save writes adb_endpoints only when the list is
  // non-empty.
  bool adbPresent = false;
  return firstError({
      readList(*doc, "tokens", st.tokens, st.tokensEverSet, decodeToken),
      readList(*doc, "devices", st.devices, st.devicesEverSet, decodeDevice),
      readObject(*doc, "local_admin", st.localAdmin),
      readString(*doc, "", "session_secret", st.sessionSecret),
      readList(*doc, "adb_endpoints", st.adbEndpoints, adbPresent, decodeEndpoint),
  });
}

}  // namespace

Store::Store(Key, std::string path, Clock clock, State state)
    : path_(std::move(path)), clock_(std::move(clock)), state_(std::move(state)) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Clock clock) {
  if (auto made = MakeDirAll(dir, kDirMode); !made) {
    return Fail(made.error());
  }
  // Trailing slashes are trimmed but a lone "/" is kept, so "/var/x//" gives
  // "/var/x/devices.json", and "/" or "///" gives "/devices.json".
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  std::string path = (base == "/" ? base : base + "/") + std::string(kFileName);
  State state;
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file is tolerated, leaving the default empty State; any other read error
    // fails Open.
    if (data.error().Code() != std::errc::no_such_file_or_directory) {
      return Fail(data.error());
    }
  } else if (auto decoded = decodeState(*data, state); !decoded) {
    // The decode error is prefixed with the file's path, and nothing on disk is touched.
    return Fail(Wrap("decode " + path, decoded.error()));
  }
  // Key is private to Store, and Open, as a member, is able to make one.
  return std::make_unique<Store>(Key(), std::move(path), std::move(clock), std::move(state));
}

// An empty clock falls back to the system clock.
SysTime Store::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

Result<void> Store::save() {
  Json root = Json::object();
  // The lists follow their ever-set flags; local_admin and session_secret are left out while unset
  // or empty.
  root["tokens"] = listJSON(state_.tokens, state_.tokensEverSet, tokenJSON);
  root["devices"] = listJSON(state_.devices, state_.devicesEverSet, deviceJSON);
  if (state_.localAdmin) {
    root["local_admin"] = adminJSON(*state_.localAdmin);
  }
  if (!state_.sessionSecret.empty()) {
    root["session_secret"] = state_.sessionSecret;
  }
  if (!state_.adbEndpoints.empty()) {
    root["adb_endpoints"] = listJSON(state_.adbEndpoints, true, endpointJSON);
  }
  // The whole state is written on every change, while mu_ is held; per the header, a failed write
  // leaves the previous file.
  return WriteFileAtomic(path_, StoredJSON(root), kFileMode);
}

Result<std::string> Store::NewEnrollToken(nanoseconds lifetime, std::string_view note) {
  // Randomness is drawn before taking the lock, so a failing source changes nothing. Only the
  // token's hash is kept in state.
  auto token = crypto::RandomHex(kTokenBytes);
  if (!token) {
    return token;
  }
  std::lock_guard lock(mu_);
  state_.tokens.push_back(EnrollToken{
      .Hash = crypto::SHA256Hex(*token),
      .Expires = addSaturating(now(), lifetime),
      .Used = false,
      .Note = std::string(note),
  });
  state_.tokensEverSet = true;
  if (auto saved = save(); !saved) {
    return Fail(saved.error());
  }
  return token;
}

Result<Device> Store::Redeem(std::string_view token, std::string_view name) {
  std::string hash = crypto::SHA256Hex(token);
  std::lock_guard lock(mu_);
  // Each stored hash is compared in constant time until one matches.
  auto it = std::find_if(state_.tokens.begin(), state_.tokens.end(), [&](const EnrollToken& t) {
    return crypto::ConstantTimeEqual(t.Hash, hash);
  });
  if (it == state_.tokens.end()) {
    return Fail(kUnknownToken);
  }
  // Refused only strictly after Expires, so a redemption at the expiry instant itself still
  // succeeds.
  if (it->Used || now() > it->Expires) {
    return Fail(kTokenUsedOrExpired);
  }
  // Draw the randomness first, so that a failing random source spends nothing.
  auto id = crypto::RandomHex(kDeviceIDBytes);
  if (!id) {
    return Fail(id.error());
  }
  auto credential = crypto::RandomHex(kCredentialBytes);
  if (!credential) {
    return Fail(credential.error());
  }
  // The token is spent only after both random draws have succeeded.
  it->Used = true;
  Device dev;
  dev.ID = *id;
  dev.CredentialHash = crypto::SHA256Hex(*credential);
  dev.Enrolled = now();
  dev.Name = name;
  state_.devices.push_back(dev);
  state_.devicesEverSet = true;
  if (auto saved = save(); !saved) {
    return Fail(saved.error());
  }
  // The clear credential is set after the copy in state_ was pushed, so it is never stored or
  // saved.
  dev.Credential = *credential;
  return dev;
}

std::optional<Device> Store::DeviceByCredential(std::string_view credential) const {
  // An empty credential returns at once, without hashing or locking.
  if (credential.empty()) {
    return std::nullopt;
  }
  std::string hash = crypto::SHA256Hex(credential);
  std::lock_guard lock(mu_);
  for (const Device& d : state_.devices) {
    if (crypto::ConstantTimeEqual(d.CredentialHash, hash)) {
      return d;
    }
  }
  return std::nullopt;
}

Result<void> Store::LinkAccount(std::string_view id, std::string_view account,
                                std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                         [&](const Device& d) { return d.ID == id; });
  if (it == state_.devices.end()) {
    return Fail(kNoSuchDevice);
  }
  it->AccountID = account;
  it->AccountName = name;
  // Unlinking with an empty account resets LinkedAt to the zero time; name is stored as given
  // either way.
  it->LinkedAt = account.empty() ? kZeroTime : now();
  return save();
}

std::vector<std::string> Store::DeviceIDsForAccount(std::string_view account) const {
  std::vector<std::string> ids;
  // An empty account matches nothing, so devices that were never linked are never listed.
  if (account.empty()) {
    return ids;
  }
  std::lock_guard lock(mu_);
  for (const Device& d : state_.devices) {
    if (d.AccountID == account) {
      ids.push_back(d.ID);
    }
  }
  return ids;
}

std::vector<Device> Store::Devices() const {
  std::lock_guard lock(mu_);
  return state_.devices;
}

Result<void> Store::DeleteDevice(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                         [&](const Device& d) { return d.ID == id; });
  if (it == state_.devices.end()) {
    return Fail(kNoSuchDevice);
  }
  // vector erase keeps the remaining devices in enrollment order.
  state_.devices.erase(it);
  return save();
}

Result<void> Store::SetLocalAdmin(const LocalAdminCredential& credential) {
  std::lock_guard lock(mu_);
  state_.localAdmin = credential;
  return save();
}

std::optional<LocalAdminCredential> Store::LocalAdmin() const {
  std::lock_guard lock(mu_);
  return state_.localAdmin;
}

Result<std::string> Store::SessionSecret() {
  std::lock_guard lock(mu_);
  if (!state_.sessionSecret.empty()) {
    auto key = HexDecode(state_.sessionSecret);
    // A stored secret is kept only if it decodes as hex of at least 32 bytes, and a longer one is
    // returned whole; a 20-byte or non-hex secret is replaced with a fresh 32-byte key.
    if (key && key->size() >= kSessionSecretBytes) {
      return *key;
    }
  }
  auto key = crypto::RandomBytes(kSessionSecretBytes);
  if (!key) {
    return key;
  }
  // Stored as hex; a failed save still leaves the new key in memory, so later calls return it.
  state_.sessionSecret = HexEncode(*key);
  if (auto saved = save(); !saved) {
    return Fail(saved.error());
  }
  return key;
}

void Store::SetADBEndpointRetention(nanoseconds d) {
  std::lock_guard lock(mu_);
  adbRetention_ = d;
}

bool Store::dropExpiredADBLocked(SysTime reference) {
  // A zero or negative retention turns expiry off entirely.
  if (adbRetention_ <= nanoseconds::zero()) {
    return false;
  }
  // For example, with reference 12:00 and a one-hour retention, cutoff is 11:00: an endpoint
  // reported at 11:00 is dropped, one at 11:00:01 is kept.
  SysTime cutoff = addSaturating(reference, -adbRetention_);
  size_t before = state_.adbEndpoints.size();
  std::erase_if(state_.adbEndpoints,
                [&](const ADBEndpoint& e) { return !(e.ReportedAt > cutoff); });
  return state_.adbEndpoints.size() != before;
}

Result<void> Store::PutADBEndpoint(std::string_view device, std::string_view host, int64_t port,
                                   std::string_view deviceName, std::string_view note,
                                   SysTime reportedAt, std::string_view source) {
  std::lock_guard lock(mu_);
  // Replacing the zero time before the drop means both the expiry check and the stored record use
  // the current time.
  if (reportedAt == kZeroTime) {
    reportedAt = now();
  }
  // Expiry is measured from the reported time, not from now().
  dropExpiredADBLocked(reportedAt);
  ADBEndpoint rec{
      .Device = std::string(device),
      .Host = std::string(host),
      .Port = port,
      .DeviceName = std::string(deviceName),
      .Note = std::string(note),
      .ReportedAt = reportedAt,
      .SourceIP = std::string(source),
  };
  auto& list = state_.adbEndpoints;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ADBEndpoint& e) { return e.Device == device; });
  // A device's earlier endpoint is overwritten where it sits, so one device never holds two
  // entries.
  if (it != list.end()) {
    *it = std::move(rec);
  } else {
    list.push_back(std::move(rec));
  }
  // The list can be at most one over the limit here; sorting oldest first and erasing the front
  // keeps the 16 newest, and the stable sort keeps ties in their list order.
  if (list.size() > kMaxADBEndpoints) {
    std::stable_sort(list.begin(), list.end(), [](const ADBEndpoint& a, const ADBEndpoint& b) {
      return a.ReportedAt < b.ReportedAt;
    });
    list.erase(list.begin(), list.end() - kMaxADBEndpoints);
  }
  return save();
}

std::vector<ADBEndpoint> Store::ADBEndpoints() {
  std::lock_guard lock(mu_);
  // The listing uses the current time as its reference.
  if (dropExpiredADBLocked(now())) {
    // The listing matters more than persisting the drop; the next change
    // saves it anyway.
    (void)save();
  }
  std::vector<ADBEndpoint> out = state_.adbEndpoints;
  // Newest first; the stable sort keeps endpoints with equal times in stored order.
  std::stable_sort(out.begin(), out.end(), [](const ADBEndpoint& a, const ADBEndpoint& b) {
    return a.ReportedAt > b.ReportedAt;
  });
  return out;
}

}  // namespace tindrel::store
