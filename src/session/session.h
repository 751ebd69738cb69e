#pragma once
// Session: one device's short-lived measurement context. Its identity and key
// are fixed at creation and read without a lock; its lock (mu_) guards the
// replay window, the client's data-plane addresses and every record. Shared by
// the session table and the tasks that work for it (std::shared_ptr).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/timefmt.h"
#include "session/clock.h"
#include "session/grant.h"
#include "session/records.h"
#include "session/ring.h"

namespace tindrel::session {

// Sequence numbers the replay window remembers, ending at the highest accepted.
inline constexpr uint32_t kReplayWindow = 1024;
// Limits of what one session keeps, whatever its client sends.
inline constexpr size_t kMaxUDPObservations = 4096;
inline constexpr size_t kMaxTrains = 8;
inline constexpr size_t kMaxTrainEntries = 8192;
// The action limiter bounds these long before they fill; the caps keep memory
// bounded when that limiter is switched off.
inline constexpr size_t kMaxGrants = 4096;
inline constexpr size_t kMaxConnectBackResults = 4096;
inline constexpr size_t kMaxThroughputReports = 4096;

// What Session::Observations hands out: deep copies, oldest first.
struct ObservationsCopy {
  uint64_t PacketsSeen = 0;
  std::vector<UDPObservation> UDP;
  std::vector<ConnectBackResult> ConnectBack;
};

class Session {
 public:
  // The clock is passed on to the session's grants.
  Session(std::string id, std::string key, SysTime epoch, SysTime expires, std::string device,
          IPAddr controlSource, Clock clock = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;       // 32 lowercase hex characters
  const std::string Key;      // 32 bytes
  const SysTime Epoch;        // creation instant, wall clock
  const SysTime Expires;      // Epoch + the table's lifetime (the table times it on the monotonic clock)
  const std::string Device;   // owning device's ID
  const IPAddr ControlSource; // may be invalid

  // Every method below takes the session's lock for its whole run and is safe
  // from any thread.

  // True when seq is fresh (neither seen nor older than the 1024 numbers ending
  // at the highest accepted), and marks it seen. Forward jumps of any size are
  // accepted; the window never wraps.
  bool CheckSeq(uint32_t seq);

  void NoteDataSource(const AddrPort& source);
  // Invalid address until the first note.
  AddrPort DataSource() const;
  void NoteDataLocal(const AddrPort& local);
  // Invalid address until the first note.
  AddrPort DataLocal() const;

  // A grant addressed to the current data source, or nullptr when no data
  // source has been noted yet. Wanted values that are not above 0 or are above
  // their cap get the cap.
  std::shared_ptr<Grant> NewGrant(std::string_view actionID, int64_t wantBytes, int64_t wantKbps,
                                  int64_t byteCap, int64_t kbpsCap,
                                  std::chrono::nanoseconds lifetime);

  // Times are on the data-plane clock. Keeps the latest kMaxUDPObservations.
  void RecordUDP(uint32_t seq, int64_t rxNs, int64_t txNs, std::string_view src, int64_t size,
                 uint8_t type);
  ObservationsCopy Observations() const;

  void RecordConnectBack(std::string_view actionID, std::string_view result, double rttMs);
  void RecordThroughput(std::string_view actionID, int64_t packets, int64_t bytes,
                        int64_t durationMs, int64_t kbps, std::string_view limitedBy);
  std::vector<ThroughputReport> ThroughputReports() const;

  void CountUpstream(int64_t size, int64_t rxNs);
  UpstreamCounter Upstream() const;
  void ResetUpstream();

  // Keeps the latest kMaxTrains trains of at most kMaxTrainEntries entries each;
  // later packets of a full train only count in Received and set Truncated.
  void RecordTrainPacket(uint32_t trainID, uint32_t seq, int64_t rxNs, uint16_t size, uint8_t ttl,
                         uint8_t dscp, uint8_t ecn);
  // A copy of the kept train with this ID, or nullopt.
  std::optional<Train> TrainView(uint32_t trainID) const;
  // Copies of all kept trains, oldest first.
  std::vector<Train> Trains() const;

 private:
  const Clock clock_;
  mutable std::mutex mu_;
  AddrPort dataSource_;                         // Guarded by mu_.
  AddrPort dataLocal_;                          // Guarded by mu_.
  uint32_t maxSeq_ = 0;                         // Guarded by mu_.
  std::array<uint64_t, kReplayWindow / 64> window_{};  // Guarded by mu_.
  Ring<std::shared_ptr<Grant>> grants_{kMaxGrants};    // Guarded by mu_.
  uint64_t packetsSeen_ = 0;                           // Guarded by mu_.
  Ring<UDPObservation> udpObs_{kMaxUDPObservations};   // Guarded by mu_.
  Ring<ConnectBackResult> connectBack_{kMaxConnectBackResults};  // Guarded by mu_.
  Ring<ThroughputReport> throughput_{kMaxThroughputReports};     // Guarded by mu_.
  UpstreamCounter upstream_;                                     // Guarded by mu_.
  std::vector<Train> trains_;  // oldest first. Guarded by mu_.
};

}  // namespace tindrel::session
