/*
 * Four writer threads and one reader share one session. Each writer looks the session up by its
 * 8-byte wire prefix and records sequence checks, data sources, UDP observations, train packets
 * and upstream counts. Meanwhile the main thread looks it up by full ID and asserts that every
 * snapshot is internally consistent. After the writers join, the final totals show that no update
 * was lost and that each sequence number was accepted once.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/manager.h"

namespace tindrel::session {
namespace {

TEST(Concurrency, WritersAndAReaderShareOneSession) {
  Manager m(std::chrono::minutes(15));
  auto created = m.New("dev1", std::string(64, 'a'), IPAddr{});
  ASSERT_TRUE(created.has_value());
  const std::string id = created->Session->ID;
  std::array<uint8_t, 8> prefix{};
  // The wire prefix is the first 16 hex characters of the ID decoded into 8 bytes; std::stoi with
  // base 16 reads each two-character pair.
  for (size_t i = 0; i < 8; ++i) {
    prefix[i] = static_cast<uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
  }

  constexpr int kWriters = 4;
  constexpr uint32_t kPackets = 20000;
  // Counts the writers still sending, so the reader knows when to stop taking snapshots.
  std::atomic<int> running{kWriters};
  std::atomic<uint64_t> accepted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&m, &prefix, &running, &accepted, w] {
      std::string src = "[2001:db8::" + std::to_string(w) + "]:40000";
      for (uint32_t i = 0; i < kPackets; ++i) {
        std::shared_ptr<Session> s = m.ByWirePrefix(prefix);
        // Every writer sends the same numbers: each is fresh exactly once.
        if (s->CheckSeq(i)) {
          accepted.fetch_add(1, std::memory_order_relaxed);
        }
        s->NoteDataSource(*ParseAddrPort(src));
        // Writer index goes in the top byte and the packet number in the low 24 bits. kPackets is
        // 20000, well below 2^24, so the reader can split the two apart again.
        uint32_t tagged = static_cast<uint32_t>(w) << 24 | i;
        s->RecordUDP(tagged, i, i + 1, src, 72, 1);
        s->RecordTrainPacket(static_cast<uint32_t>(w), tagged, i, 100, 64, 0, 0);
        s->CountUpstream(100, i);
      }
      running.fetch_sub(1);
    });
  }

  // The reader checks every snapshot for consistency while the writers run.
  uint64_t lastSeen = 0;
  int snapshots = 0;
  // The snapshots == 0 clause forces at least one pass even if every writer finishes before the
  // reader's first check.
  while (running.load() > 0 || snapshots == 0) {
    std::shared_ptr<Session> s = m.ByID(id);
    ASSERT_NE(s, nullptr);
    ObservationsCopy obs = s->Observations();
    ASSERT_GE(obs.PacketsSeen, lastSeen);
    ASSERT_LE(obs.UDP.size(), kMaxUDPObservations);
    // The stored list may be capped, but it can never hold more entries than packets seen.
    ASSERT_LE(obs.UDP.size(), obs.PacketsSeen);
    std::array<int64_t, kWriters> lastSeq;
    lastSeq.fill(-1);
    for (const UDPObservation& o : obs.UDP) {
      int w = static_cast<int>(o.Seq >> 24);
      int64_t i = o.Seq & 0xffffff;
      ASSERT_GT(i, lastSeq[w]);  // each writer's packets stay in order
      lastSeq[w] = i;
    }
    lastSeen = obs.PacketsSeen;
    for (const Train& t : s->Trains()) {
      // A train keeps at most 8192 entries; below that limit it must hold exactly one entry per
      // received packet.
      ASSERT_EQ(static_cast<int64_t>(t.Entries.size()), std::min<int64_t>(t.Received, 8192));
    }
    UpstreamCounter up = s->Upstream();
    // Each CountUpstream adds 100 bytes and one packet, so a snapshot that caught only half of an
    // update fails here.
    ASSERT_EQ(up.Bytes, 100 * up.Packets);
    ASSERT_TRUE(s->DataSource().addr.Valid() || obs.PacketsSeen == 0);
    ++snapshots;
  }
  for (std::thread& t : writers) {
    t.join();
  }

  std::shared_ptr<Session> s = m.ByID(id);
  // Every writer sends 0 to 19999, so exactly 20000 sequence checks succeed across all four.
  EXPECT_EQ(accepted.load(), kPackets);
  EXPECT_EQ(s->Observations().PacketsSeen, uint64_t{kWriters} * kPackets);
  EXPECT_EQ(s->Upstream().Packets, int64_t{kWriters} * kPackets);
  std::vector<Train> trains = s->Trains();
  // There is one train per writer index. Each received 20000 packets, more than the 8192-entry
  // limit, so every train is marked truncated.
  ASSERT_EQ(trains.size(), static_cast<size_t>(kWriters));
  for (const Train& t : trains) {
    EXPECT_EQ(t.Received, kPackets);
    EXPECT_TRUE(t.Truncated);
  }
}

}  // namespace
}  // namespace tindrel::session
