#include "session/manager.h"

#include <optional>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace tindrel::session {

namespace {

constexpr size_t kIDBytes = 16;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kPrefixChars = 16;

// The table key of a wire prefix: its 8 bytes read big-endian.
uint64_t prefixKey(std::span<const uint8_t, 8> prefix) {
  uint64_t key = 0;
  for (uint8_t b : prefix) {
    key = key << 8 | b;
  }
  return key;
}

// The table key of the first 16 characters of an ID. Only lowercase hex can
// match a stored ID, so anything else gives nullopt.
std::optional<uint64_t> prefixKey(std::string_view id) {
  if (id.size() < kPrefixChars) {
    return std::nullopt;
  }
  uint64_t key = 0;
  for (char c : id.substr(0, kPrefixChars)) {
    uint64_t nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    key = key << 4 | nibble;
  }
  return key;
}

}  // namespace

Result<std::string> DeriveKey(std::string_view credential, std::string_view salt,
                              std::string_view id) {
  std::string info;
  info.reserve(kKeyLabel.size() + id.size());
  info.append(kKeyLabel).append(id);
  return crypto::HKDFSHA256(credential, salt, info, kKeyBytes);
}

Manager::Manager(std::chrono::nanoseconds ttl, Clock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

Result<NewSession> Manager::New(std::string_view device, std::string_view credential,
                                const IPAddr& controlSource) {
  auto idBytes = crypto::RandomBytes(kIDBytes);
  if (!idBytes) {
    return Fail(Wrap("session id", idBytes.error()));
  }
  auto salt = crypto::RandomBytes(kSaltBytes);
  if (!salt) {
    return Fail(Wrap("session salt", salt.error()));
  }
  std::string id = HexEncode(*idBytes);
  auto key = DeriveKey(credential, *salt, id);
  if (!key) {
    return Fail(Wrap("session key", key.error()));
  }
  SysTime now = clock_.Wall();
  MonoTime mono = clock_.Mono();
  auto s = std::make_shared<Session>(
      std::move(id), std::move(*key), now,
      now + std::chrono::duration_cast<SysTime::duration>(ttl_), std::string(device),
      controlSource, clock_);
  MonoTime deadline = mono + std::chrono::duration_cast<MonoTime::duration>(ttl_);
  uint64_t prefix = *prefixKey(s->ID);

  // Declared before the lock so that sessions leaving the table are freed
  // after it is released: their records can be megabytes.
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard lock(mu_);
  purgeLocked(mono, dropped);
  Entry& slot = byPrefix_[prefix];
  if (slot.session) {
    dropped.push_back(std::move(slot.session));
  }
  slot = Entry{s, deadline};
  expiries_.push_back(Expiry{deadline, prefix});
  return NewSession{std::move(s), std::move(*salt)};
}

std::shared_ptr<Session> Manager::liveAt(uint64_t key, MonoTime now) const {
  std::lock_guard lock(mu_);
  auto it = byPrefix_.find(key);
  if (it == byPrefix_.end() || now > it->second.deadline) {
    return nullptr;
  }
  return it->second.session;
}

std::shared_ptr<Session> Manager::ByWirePrefix(std::span<const uint8_t, 8> prefix) const {
  return liveAt(prefixKey(prefix), clock_.Mono());
}

std::shared_ptr<Session> Manager::ByID(std::string_view id) const {
  std::optional<uint64_t> key = prefixKey(id);
  if (!key) {
    return nullptr;
  }
  std::shared_ptr<Session> s = liveAt(*key, clock_.Mono());
  if (s == nullptr || s->ID != id) {
    return nullptr;
  }
  return s;
}

void Manager::Delete(std::string_view id, std::string_view device) {
  std::optional<uint64_t> key = prefixKey(id);
  if (!key) {
    return;
  }
  MonoTime now = clock_.Mono();
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard lock(mu_);
  purgeLocked(now, dropped);
  auto it = byPrefix_.find(*key);
  if (it != byPrefix_.end() && it->second.session->ID == id &&
      it->second.session->Device == device) {
    dropped.push_back(std::move(it->second.session));
    byPrefix_.erase(it);
  }
}

size_t Manager::TableSize() const {
  std::lock_guard lock(mu_);
  return byPrefix_.size();
}

void Manager::purgeLocked(MonoTime now, std::vector<std::shared_ptr<Session>>& dropped) {
  // Sessions are queued in creation order, so with a fixed lifetime on the
  // monotonic clock the queue is in deadline order too. An entry may name a
  // prefix that was deleted or taken over by a newer session: the table entry
  // goes only when the session stored there has expired.
  while (!expiries_.empty() && now > expiries_.front().deadline) {
    auto it = byPrefix_.find(expiries_.front().prefix);
    if (it != byPrefix_.end() && now > it->second.deadline) {
      dropped.push_back(std::move(it->second.session));
      byPrefix_.erase(it);
    }
    expiries_.pop_front();
  }
}

}  // namespace tindrel::session
