// The per-packet session work of the data plane: find the session by its wire
// prefix, check the replay window, record the observation.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "session/manager.h"

namespace tindrel::session {
namespace {

constexpr int kTableSessions = 1000;

struct Table {
  Manager manager{std::chrono::minutes(15)};
  std::array<uint8_t, 8> prefix{};

  Table() {
    std::string id;
    for (int i = 0; i < kTableSessions; ++i) {
      auto created = manager.New("dev1", std::string(64, 'a'), IPAddr{});
      id = created->Session->ID;
    }
    for (size_t i = 0; i < 8; ++i) {
      prefix[i] = static_cast<uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
    }
  }
};

void BM_ByWirePrefix(benchmark::State& state) {
  Table t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.manager.ByWirePrefix(t.prefix));
  }
}
BENCHMARK(BM_ByWirePrefix);

void BM_CheckSeq(benchmark::State& state) {
  Table t;
  auto s = t.manager.ByWirePrefix(t.prefix);
  uint32_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->CheckSeq(seq++));
  }
}
BENCHMARK(BM_CheckSeq);

// ByWirePrefix + CheckSeq + RecordUDP, as for every accepted packet. The ring
// of observations fills during warm-up and then reuses its slots.
void BM_PacketPath(benchmark::State& state) {
  Table t;
  const std::string src = "198.51.100.7:40000";
  uint32_t seq = 0;
  int64_t now = 0;
  for (auto _ : state) {
    std::shared_ptr<Session> s = t.manager.ByWirePrefix(t.prefix);
    if (s && s->CheckSeq(seq)) {
      s->RecordUDP(seq, now, now + 500, src, 72, 1);
    }
    ++seq;
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPath);

// The same with the data-source notes the data plane makes after the replay check.
void BM_PacketPathWithNotes(benchmark::State& state) {
  Table t;
  const std::string src = "[2001:db8:1234::7]:40000";
  const AddrPort source = *ParseAddrPort(src);
  const AddrPort local = *ParseAddrPort("[2001:db8::1]:8442");
  uint32_t seq = 0;
  int64_t now = 0;
  for (auto _ : state) {
    std::shared_ptr<Session> s = t.manager.ByWirePrefix(t.prefix);
    if (s && s->CheckSeq(seq)) {
      s->NoteDataSource(source);
      s->NoteDataLocal(local);
      s->RecordUDP(seq, now, now + 500, src, 72, 1);
    }
    ++seq;
    now += 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPathWithNotes);

}  // namespace
}  // namespace tindrel::session
