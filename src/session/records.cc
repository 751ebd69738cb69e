/*
 * Computes the upstream counter's span and rate and turns each record type, and lists of each,
 * into insertion-ordered JSON objects whose keys keep the order they are set in.
 */
#include "session/records.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tindrel::session {

namespace {

// Each element goes to the ToJSON overload chosen for T; an empty list yields null rather than an
// empty array.
template <class T>
nlohmann::ordered_json listJSON(const std::vector<T>& list) {
  if (list.empty()) {
    return nullptr;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : list) {
    out.push_back(ToJSON(item));
  }
  return out;
}

// A float as JSON in its shortest form: a whole number prints without ".0"
// (3000, not 3000.0), as the app's other numbers do.
nlohmann::ordered_json floatJSON(double v) {
  // Below 2^53 every whole double is exact and fits int64, so the cast loses nothing: 3000.0
  // becomes 3000, while 2.5, NaN and infinities stay floats.
  constexpr double kExactInt = 9007199254740992.0;  // 2^53
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < kExactInt) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

int64_t UpstreamCounter::SpanMs() const {
  if (Packets < 2 || LastRxNs <= FirstRxNs) {
    return 0;
  }
  // The difference of two signed times always fits in 64 unsigned bits.
  uint64_t spanNs = static_cast<uint64_t>(LastRxNs) - static_cast<uint64_t>(FirstRxNs);
  return static_cast<int64_t>(spanNs / 1'000'000);
}

int64_t UpstreamCounter::Kbps() const {
  // Bytes times 8 per millisecond equals kilobits per second: 250,000 bytes over 2000 ms gives
  // 1000, and a span under 1 ms gives 0.
  int64_t span = SpanMs();
  if (span <= 0) {
    return 0;
  }
  // Widened so that no byte count can overflow the multiplication.
  return static_cast<int64_t>(static_cast<__int128>(Bytes) * 8 / span);
}

nlohmann::ordered_json ToJSON(const UDPObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = o.Seq;
  j["t_rx_ns"] = o.TRxNs;
  j["t_tx_ns"] = o.TTxNs;
  j["src"] = o.Src;
  j["size"] = o.Size;
  j["type"] = o.Type;
  return j;
}

nlohmann::ordered_json ToJSON(const ConnectBackResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["action_id"] = r.ActionID;
  j["result"] = r.Result;
  j["rtt_ms"] = floatJSON(r.RttMs);
  return j;
}

nlohmann::ordered_json ToJSON(const ThroughputReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["action_id"] = r.ActionID;
  j["packets"] = r.Packets;
  j["bytes"] = r.Bytes;
  j["duration_ms"] = r.DurationMs;
  j["kbps"] = r.Kbps;
  j["limited_by"] = r.LimitedBy;
  return j;
}

nlohmann::ordered_json ToJSON(const UpstreamCounter& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["packets"] = c.Packets;
  j["bytes"] = c.Bytes;
  j["first_rx_ns"] = c.FirstRxNs;
  j["last_rx_ns"] = c.LastRxNs;
  return j;
}

nlohmann::ordered_json ToJSON(const std::vector<UDPObservation>& list) { return listJSON(list); }
nlohmann::ordered_json ToJSON(const std::vector<ConnectBackResult>& list) {
  return listJSON(list);
}
nlohmann::ordered_json ToJSON(const std::vector<ThroughputReport>& list) {
  return listJSON(list);
}

}  // namespace tindrel::session
