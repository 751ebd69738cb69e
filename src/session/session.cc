/*
 * Implements Session's methods; each holds mu_ for its whole run, so concurrent callers see whole
 * updates. CheckSeq keeps a 1024-bit replay bitmap indexed by sequence number modulo the window,
 * and slides it forward as higher numbers arrive. NewGrant addresses its grant to the source last
 * given to NoteDataSource, so no grant exists before a source has been noted. Records go into
 * fixed-capacity Rings that overwrite their oldest entry, trains into a vector evicted from the
 * front, and every reader returns copies.
 */
#include "session/session.h"

#include <algorithm>
#include <utility>

namespace tindrel::session {

namespace {

// The wanted value when it is above 0 and within the cap, otherwise the cap.
int64_t withinCap(int64_t want, int64_t cap) { return want > 0 && want <= cap ? want : cap; }

}  // namespace

Session::Session(std::string id, std::string key, SysTime epoch, SysTime expires,
                 std::string device, IPAddr controlSource, Clock clock)
    : ID(std::move(id)),
      Key(std::move(key)),
      Epoch(epoch),
      Expires(expires),
      Device(std::move(device)),
      ControlSource(std::move(controlSource)),
      clock_(std::move(clock)) {}

bool Session::CheckSeq(uint32_t seq) {
  std::lock_guard lock(mu_);
  // A new highest number moves the window forward. For example, with maxSeq_ at 100 and seq 103, d
  // is 3, and the slots of 101, 102 and 103 are cleared before 103 is marked.
  if (seq > maxSeq_) {
    // Forget the numbers the window slides over; they have not been seen yet.
    uint32_t d = seq - maxSeq_;
    // A jump of 1024 or more would clear every slot anyway, so the whole bitmap is zeroed instead
    // of looping.
    if (d >= kReplayWindow) {
      window_.fill(0);
    } else {
      // Each slot cleared last held the number 1024 below, which has now fallen outside the
      // window.
      for (uint32_t i = 1; i <= d; ++i) {
        uint32_t bit = (maxSeq_ + i) % kReplayWindow;
        window_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
      }
    }
    maxSeq_ = seq;
  } else if (maxSeq_ - seq >= kReplayWindow) {
    // At or beyond 1024 below the highest accepted number, a number has no slot of its own, so it
    // is refused even if never seen.
    return false;
  }
  // Slot n sits in word n/64 at bit n%64; seq 1030, for example, shares slot 6 (word 0, bit 6)
  // with 6, which the slide above has already cleared.
  uint32_t bit = seq % kReplayWindow;
  uint64_t mask = uint64_t{1} << (bit % 64);
  uint64_t& word = window_[bit / 64];
  if ((word & mask) != 0) {
    return false;
  }
  word |= mask;
  return true;
}

void Session::NoteDataSource(const AddrPort& source) {
  std::lock_guard lock(mu_);
  dataSource_ = source;
}

AddrPort Session::DataSource() const {
  std::lock_guard lock(mu_);
  return dataSource_;
}

void Session::NoteDataLocal(const AddrPort& local) {
  std::lock_guard lock(mu_);
  dataLocal_ = local;
}

AddrPort Session::DataLocal() const {
  std::lock_guard lock(mu_);
  return dataLocal_;
}

std::shared_ptr<Grant> Session::NewGrant(std::string_view actionID, int64_t wantBytes,
                                         int64_t wantKbps, int64_t byteCap, int64_t kbpsCap,
                                         std::chrono::nanoseconds lifetime) {
  std::lock_guard lock(mu_);
  // Never send to a client that has not proved its address with an authentic packet.
  if (!dataSource_.addr.Valid()) {
    return nullptr;
  }
  // Brackets for IPv6; an IPv4-mapped source keeps its mapped form, as recorded.
  std::string dest = JoinHostPort(dataSource_.addr.String(), std::to_string(dataSource_.port));
  // Each wanted value goes through withinCap: with a cap of 1000, a want of 0 or 5000 becomes 1000
  // and a want of 500 stays 500.
  auto grant = std::make_shared<Grant>(std::string(actionID), std::move(dest),
                                       withinCap(wantBytes, byteCap), withinCap(wantKbps, kbpsCap),
                                       lifetime, clock_);
  // The ring keeps a shared pointer to the last kMaxGrants grants; the caller's pointer stays
  // valid after the ring drops its own.
  grants_.Append() = grant;
  return grant;
}

void Session::RecordUDP(uint32_t seq, int64_t rxNs, int64_t txNs, std::string_view src,
                        int64_t size, uint8_t type) {
  std::lock_guard lock(mu_);
  // Counts every packet, so PacketsSeen keeps growing after the ring is full and can exceed the
  // number of observations returned.
  ++packetsSeen_;
  // Once the ring is full the slot is the oldest observation: assigning into
  // it reuses its string's storage.
  UDPObservation& o = udpObs_.Append();
  o.Seq = seq;
  o.TRxNs = rxNs;
  o.TTxNs = txNs;
  o.Src.assign(src);
  o.Size = size;
  o.Type = type;
}

ObservationsCopy Session::Observations() const {
  std::lock_guard lock(mu_);
  // Taking all three under one lock gives a snapshot in which the count and both lists match.
  return ObservationsCopy{packetsSeen_, udpObs_.Copy(), connectBack_.Copy()};
}

void Session::RecordConnectBack(std::string_view actionID, std::string_view result,
                                double rttMs) {
  std::lock_guard lock(mu_);
  connectBack_.Append() = ConnectBackResult{std::string(actionID), std::string(result), rttMs};
}

void Session::RecordThroughput(std::string_view actionID, int64_t packets, int64_t bytes,
                               int64_t durationMs, int64_t kbps, std::string_view limitedBy) {
  std::lock_guard lock(mu_);
  throughput_.Append() = ThroughputReport{std::string(actionID), packets, bytes,
                                          durationMs,         kbps,    std::string(limitedBy)};
}

std::vector<ThroughputReport> Session::ThroughputReports() const {
  std::lock_guard lock(mu_);
  return throughput_.Copy();
}

void Session::CountUpstream(int64_t size, int64_t rxNs) {
  std::lock_guard lock(mu_);
  // FirstRxNs is set only on the first packet after construction or after ResetUpstream.
  if (upstream_.Packets == 0) {
    upstream_.FirstRxNs = rxNs;
  }
  ++upstream_.Packets;
  upstream_.Bytes += size;
  upstream_.LastRxNs = rxNs;
}

UpstreamCounter Session::Upstream() const {
  std::lock_guard lock(mu_);
  return upstream_;
}

void Session::ResetUpstream() {
  std::lock_guard lock(mu_);
  upstream_ = UpstreamCounter{};
}

void Session::RecordTrainPacket(uint32_t trainID, uint32_t seq, int64_t rxNs, uint16_t size,
                                uint8_t ttl, uint8_t dscp, uint8_t ecn) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(trains_.begin(), trains_.end(),
                         [trainID](const Train& t) { return t.ID == trainID; });
  if (it == trains_.end()) {
    // With eight trains already kept, a new train ID evicts the oldest, the front of the vector;
    // an evicted ID that comes back starts from zero.
    if (trains_.size() >= kMaxTrains) {
      trains_.erase(trains_.begin());
    }
    Train& fresh = trains_.emplace_back();
    fresh.ID = trainID;
    it = trains_.end() - 1;
  }
  // Received counts every packet of the train, including those not stored because the train is
  // full.
  ++it->Received;
  // Once 8192 entries are stored, further packets only raise Received and mark the train
  // truncated.
  if (it->Entries.size() >= kMaxTrainEntries) {
    it->Truncated = true;
    return;
  }
  it->Entries.push_back(TrainEntry{seq, rxNs, size, ttl, dscp, ecn});
}

std::optional<Train> Session::TrainView(uint32_t trainID) const {
  std::lock_guard lock(mu_);
  for (const Train& t : trains_) {
    if (t.ID == trainID) {
      return t;
    }
  }
  return std::nullopt;
}

std::vector<Train> Session::Trains() const {
  std::lock_guard lock(mu_);
  return trains_;
}

}  // namespace tindrel::session
