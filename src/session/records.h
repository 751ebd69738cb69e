#pragma once
// The records a measurement session keeps: UDP observations, upstream trains,
// the upstream-throughput counter, connect-back outcomes and downstream
// throughput reports. Plain values; the session hands out deep copies.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tindrel::session {

// One recorded data-plane packet. Times are on the data-plane clock.
struct UDPObservation {
  uint32_t Seq = 0;
  int64_t TRxNs = 0;
  int64_t TTxNs = 0;
  std::string Src;
  int64_t Size = 0;
  uint8_t Type = 0;
};

// One stored packet of an upstream train, with values already reduced by the
// data plane (size capped at 65535, DSCP and ECN 255 when unknown).
struct TrainEntry {
  uint32_t Seq = 0;
  int64_t TRxNs = 0;
  uint16_t Size = 0;
  uint8_t TTL = 0;
  uint8_t DSCP = 0;
  uint8_t ECN = 0;
};

struct Train {
  uint32_t ID = 0;
  int64_t Received = 0;  // every packet that arrived, stored or not
  bool Truncated = false;
  std::vector<TrainEntry> Entries;  // arrival order
};

struct ConnectBackResult {
  std::string ActionID;
  std::string Result;  // "connected", "timeout" or "refused"
  double RttMs = 0;
};

struct ThroughputReport {
  std::string ActionID;
  int64_t Packets = 0;
  int64_t Bytes = 0;
  int64_t DurationMs = 0;
  int64_t Kbps = 0;
  std::string LimitedBy;
};

// Upstream-throughput packets since the last reset; times on the data-plane clock.
struct UpstreamCounter {
  int64_t Packets = 0;
  int64_t Bytes = 0;
  int64_t FirstRxNs = 0;
  int64_t LastRxNs = 0;

  // (LastRxNs - FirstRxNs) in whole milliseconds, 0 unless at least two
  // packets were counted and the last arrived after the first.
  int64_t SpanMs() const;
  // Bytes * 8 / SpanMs rounded down, 0 when SpanMs is 0.
  int64_t Kbps() const;
};

// Record forms, members in declaration order with their wire names.
nlohmann::ordered_json ToJSON(const UDPObservation& o);
nlohmann::ordered_json ToJSON(const ConnectBackResult& r);
nlohmann::ordered_json ToJSON(const ThroughputReport& r);
// "packets", "bytes", "first_rx_ns", "last_rx_ns".
nlohmann::ordered_json ToJSON(const UpstreamCounter& c);

// Lists: null when there is nothing, otherwise one record per element in order.
nlohmann::ordered_json ToJSON(const std::vector<UDPObservation>& list);
nlohmann::ordered_json ToJSON(const std::vector<ConnectBackResult>& list);
nlohmann::ordered_json ToJSON(const std::vector<ThroughputReport>& list);

}  // namespace tindrel::session
