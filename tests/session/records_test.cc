/*
 * Tests the bounded per-session record lists: UDP observations, packet trains, the upstream
 * counter, connect-back results and throughput reports, plus their JSON forms. Each test builds
 * its own Session and drives it only through the Record and Count methods, then reads back through
 * the copy accessors Observations, Trains, TrainView, ThroughputReports and Upstream. Bounds are
 * checked from both sides: lists stop at their k-constants and keep the newest entries, while
 * counters keep counting past the cap. The JSON tests fix the wire names, the member order, and
 * that an empty list encodes as null.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "session/records.h"
#include "session/session.h"

namespace tindrel::session {
namespace {

// Returns a shared_ptr so a test can destroy the session with reset() and then check that copies
// taken earlier are still usable.
std::shared_ptr<Session> newSession() {
  return std::make_shared<Session>("00112233445566778899aabbccddeeff", std::string(32, 'k'),
                                   SysTime{}, SysTime{}, "dev", IPAddr{});
}

// A source text long enough to live outside the string's inline buffer.
std::string src(uint32_t i) { return "[2001:db8::" + std::to_string(i % 1000) + "]:40000"; }

// Records 5000 packets with distinct sequence numbers, more than the list holds, so the oldest
// must be dropped.
TEST(Records, KeepsTheLatestUDPObservationsAndCountsAll) {
  auto s = newSession();
  for (uint32_t i = 0; i < 5000; ++i) {
    s->RecordUDP(i, 10 * i, 10 * i + 1, src(i), 72, 1);
  }
  ObservationsCopy obs = s->Observations();
  // PacketsSeen counts every packet, including the 904 that no longer fit in the list.
  EXPECT_EQ(obs.PacketsSeen, 5000u);
  ASSERT_EQ(obs.UDP.size(), kMaxUDPObservations);
  for (size_t k = 0; k < obs.UDP.size(); ++k) {
    // The test assumes kMaxUDPObservations is 4096, so the first kept sequence is 904. For k = 0
    // that gives TRxNs 9040, TTxNs 9041 and Src "[2001:db8::904]:40000".
    uint32_t seq = 5000 - 4096 + static_cast<uint32_t>(k);
    ASSERT_EQ(obs.UDP[k].Seq, seq);
    ASSERT_EQ(obs.UDP[k].TRxNs, 10 * seq);
    ASSERT_EQ(obs.UDP[k].TTxNs, 10 * seq + 1);
    ASSERT_EQ(obs.UDP[k].Src, src(seq));
  }
}

// Each of the nine train IDs gets two packets, one more train than kMaxTrains allows, so train 1,
// the oldest, is dropped.
TEST(Records, NinthTrainDropsTheOldestAndAReturningIDStartsAfresh) {
  auto s = newSession();
  for (uint32_t id = 1; id <= 9; ++id) {
    s->RecordTrainPacket(id, 0, 100, 1200, 64, 0, 0);
    s->RecordTrainPacket(id, 1, 200, 1200, 64, 0, 0);
  }
  std::vector<Train> trains = s->Trains();
  ASSERT_EQ(trains.size(), kMaxTrains);
  EXPECT_EQ(trains.front().ID, 2u);
  EXPECT_EQ(trains.back().ID, 9u);
  EXPECT_FALSE(s->TrainView(1).has_value());

  // ID 1 returns after being dropped. It is treated as a new train: it goes to the back, pushes
  // out train 2, and holds only this one packet.
  s->RecordTrainPacket(1, 7, 300, 1200, 64, 46, 1);
  trains = s->Trains();
  EXPECT_EQ(trains.front().ID, 3u);
  ASSERT_EQ(trains.back().ID, 1u);
  EXPECT_EQ(trains.back().Received, 1);
  ASSERT_EQ(trains.back().Entries.size(), 1u);
  const TrainEntry& e = trains.back().Entries[0];
  EXPECT_EQ(e.Seq, 7u);
  EXPECT_EQ(e.TRxNs, 300);
  EXPECT_EQ(e.Size, 1200);
  EXPECT_EQ(e.TTL, 64);
  EXPECT_EQ(e.DSCP, 46);
  EXPECT_EQ(e.ECN, 1);
}

// Fills train 42 to exactly kMaxTrainEntries. Reaching the cap alone does not set Truncated.
TEST(Records, FullTrainOnlyCountsAndTruncates) {
  auto s = newSession();
  for (uint32_t i = 0; i < kMaxTrainEntries; ++i) {
    s->RecordTrainPacket(42, i, i, 100, 64, 255, 255);
  }
  std::optional<Train> t = s->TrainView(42);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->Truncated);
  // One packet past the cap is counted in Received but not stored. The 8193 below implies a cap of
  // 8192, so the last stored Seq stays 8191.
  s->RecordTrainPacket(42, 99999, 99999, 100, 64, 255, 255);
  t = s->TrainView(42);
  EXPECT_EQ(t->Received, 8193);
  EXPECT_TRUE(t->Truncated);
  ASSERT_EQ(t->Entries.size(), kMaxTrainEntries);
  EXPECT_EQ(t->Entries.back().Seq, kMaxTrainEntries - 1);
}

// SpanMs is the whole milliseconds from the first to the last arrival. Kbps is bytes times 8
// divided by SpanMs, since bits per millisecond equals kilobits per second. Example: two 1000-byte
// packets 10 ms apart give 16000 / 10 = 1600. Three packets over 3.999999 ms give a span of 3, so
// 24000 / 3 = 8000.
TEST(Records, UpstreamSpanAndRate) {
  struct Case {
    std::string name;
    std::vector<int64_t> rxNs;  // 1000-byte packets
    int64_t spanMs;
    int64_t kbps;
  };
  // A span below one millisecond, or a later packet carrying an earlier timestamp, reports a span
  // of 0 and a rate of 0.
  const std::vector<Case> cases = {
      {"none", {}, 0, 0},
      {"one packet", {5'000'000}, 0, 0},
      {"two packets 10 ms apart", {5'000'000, 15'000'000}, 10, 1600},
      {"same instant", {5'000'000, 5'000'000}, 0, 0},
      {"later packet earlier on the clock", {15'000'000, 5'000'000}, 0, 0},
      {"under a millisecond", {5'000'000, 5'999'999}, 0, 0},
      {"three packets", {0, 1'500'000, 3'999'999}, 3, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newSession();
    for (int64_t rx : c.rxNs) {
      s->CountUpstream(1000, rx);
    }
    UpstreamCounter u = s->Upstream();
    EXPECT_EQ(u.Packets, static_cast<int64_t>(c.rxNs.size()));
    EXPECT_EQ(u.Bytes, 1000 * static_cast<int64_t>(c.rxNs.size()));
    EXPECT_EQ(u.SpanMs(), c.spanMs);
    EXPECT_EQ(u.Kbps(), c.kbps);
  }
}

// Resetting zeroes all four fields, as the JSON shows. The next packet then becomes the new first
// arrival, so a single packet gives a span and rate of 0.
TEST(Records, ResetUpstreamStartsTheCounterAgain) {
  auto s = newSession();
  s->CountUpstream(1000, 5'000'000);
  s->CountUpstream(1000, 50'000'000);
  s->ResetUpstream();
  EXPECT_EQ(ToJSON(s->Upstream()).dump(),
            R"({"packets":0,"bytes":0,"first_rx_ns":0,"last_rx_ns":0})");
  s->CountUpstream(700, 90'000'000);
  UpstreamCounter u = s->Upstream();
  EXPECT_EQ(u.Packets, 1);
  EXPECT_EQ(u.FirstRxNs, 90'000'000);
  EXPECT_EQ(u.SpanMs(), 0);
  EXPECT_EQ(u.Kbps(), 0);
}

TEST(Records, ResultListsKeepTheLatestWhenFull) {
  auto s = newSession();
  // Four results more than the cap, so entries "0" through "3" are dropped. Both lists expect "4"
  // at the front, so the test relies on kMaxThroughputReports equalling kMaxConnectBackResults.
  const size_t n = kMaxConnectBackResults + 4;
  for (size_t i = 0; i < n; ++i) {
    s->RecordConnectBack(std::to_string(i), "connected", 1.5);
    s->RecordThroughput(std::to_string(i), 1, 2, 3, 4, "budget");
  }
  std::vector<ConnectBackResult> cb = s->Observations().ConnectBack;
  ASSERT_EQ(cb.size(), kMaxConnectBackResults);
  EXPECT_EQ(cb.front().ActionID, "4");
  EXPECT_EQ(cb.back().ActionID, std::to_string(n - 1));
  std::vector<ThroughputReport> tp = s->ThroughputReports();
  ASSERT_EQ(tp.size(), kMaxThroughputReports);
  EXPECT_EQ(tp.front().ActionID, "4");
  EXPECT_EQ(tp.back().ActionID, std::to_string(n - 1));
}

// The accessors return deep copies. Editing a copy leaves the session unchanged, and later records
// do not reach copies already taken.
TEST(Records, CopiesShareNothingWithTheSession) {
  auto s = newSession();
  s->RecordUDP(1, 10, 11, src(1), 72, 1);
  s->RecordConnectBack("0011223344556677", "refused", 0.25);
  s->RecordThroughput("0011223344556677", 10, 12000, 1000, 96, "rate");
  s->RecordTrainPacket(5, 1, 10, 100, 64, 0, 0);

  ObservationsCopy obs = s->Observations();
  std::vector<ThroughputReport> tp = s->ThroughputReports();
  std::vector<Train> trains = s->Trains();
  std::optional<Train> view = s->TrainView(5);
  obs.UDP[0].Src = "changed";
  obs.ConnectBack[0].Result = "changed";
  tp[0].LimitedBy = "changed";
  trains[0].Entries[0].Seq = 77;
  view->Entries.clear();

  // The session's lists change after the copies were taken; the copies outlive it.
  s->RecordUDP(2, 20, 21, src(2), 72, 1);
  s->RecordTrainPacket(5, 2, 20, 100, 64, 0, 0);
  ObservationsCopy again = s->Observations();
  EXPECT_EQ(again.UDP[0].Src, src(1));
  EXPECT_EQ(again.ConnectBack[0].Result, "refused");
  EXPECT_EQ(s->ThroughputReports()[0].LimitedBy, "rate");
  EXPECT_EQ(s->TrainView(5)->Entries[0].Seq, 1u);
  // Destroys the session. The copies are still read after this, so they must own their data.
  s.reset();
  EXPECT_EQ(obs.UDP.size(), 1u);
  EXPECT_EQ(obs.UDP[0].Src, "changed");
  EXPECT_EQ(trains[0].Entries.size(), 1u);
}

// Keys come out in member declaration order, using snake_case wire names.
TEST(RecordsJSON, MembersInOrderWithWireNames) {
  UDPObservation o{7, 1000, 1200, "198.51.100.7:40000", 72, 1};
  EXPECT_EQ(CompactJSON(ToJSON(o)),
            R"({"seq":7,"t_rx_ns":1000,"t_tx_ns":1200,"src":"198.51.100.7:40000","size":72,"type":1})");
  ConnectBackResult cb{"0011223344556677", "connected", 12.5};
  EXPECT_EQ(CompactJSON(ToJSON(cb)),
            R"({"action_id":"0011223344556677","result":"connected","rtt_ms":12.5})");
  ThroughputReport tp{"0011223344556677", 10, 12000, 1000, 96, "budget"};
  EXPECT_EQ(
      CompactJSON(ToJSON(tp)),
      R"({"action_id":"0011223344556677","packets":10,"bytes":12000,"duration_ms":1000,"kbps":96,"limited_by":"budget"})");
  // The braces fill Packets, Bytes, FirstRxNs and LastRxNs, in that order.
  UpstreamCounter up{2, 2000, 5, 10'000'005};
  EXPECT_EQ(CompactJSON(ToJSON(up)),
            R"({"packets":2,"bytes":2000,"first_rx_ns":5,"last_rx_ns":10000005})");
}

// An empty list encodes as null, not []. A one-element list encodes as a normal array.
TEST(RecordsJSON, EmptyListsAreNull) {
  EXPECT_EQ(CompactJSON(ToJSON(std::vector<UDPObservation>{})), "null");
  EXPECT_EQ(CompactJSON(ToJSON(std::vector<ConnectBackResult>{})), "null");
  EXPECT_EQ(CompactJSON(ToJSON(std::vector<ThroughputReport>{})), "null");
  std::vector<ConnectBackResult> one = {{"a", "timeout", 3000}};
  EXPECT_EQ(CompactJSON(ToJSON(one)), R"([{"action_id":"a","result":"timeout","rtt_ms":3000}])");
}

}  // namespace
}  // namespace tindrel::session
