// Measurement sessions: creation, deletion and the observations document.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "control/frame.h"
#include "control/server.h"
#include "session/manager.h"
#include "session/records.h"
#include "session/session.h"
#include "store/store.h"

namespace tindrel::control {
namespace {

// One column of a train: the member of every entry in arrival order.
template <class F>
Json column(const session::Train& t, F member) {
  // Builds one JSON array per field, so a train whose entries have Seq 5, 6 and 9 gives a seq
  // column of [5, 6, 9]; every column of a train therefore has the length of Entries.
  Json list = Json::array();
  for (const session::TrainEntry& e : t.Entries) {
    list.push_back(member(e));
  }
  return list;
}

// The kept upstream trains, each as columns of equal length.
Json trainsJSON(const std::vector<session::Train>& trains) {
  Json list = Json::array();
  for (const session::Train& t : trains) {
    using E = session::TrainEntry;
    // Each train becomes an object whose per-entry fields are parallel arrays: element i of seq,
    // t_rx_ns, size, ttl, dscp and ecn all describe the same entry. packets_received and truncated
    // are the train's own fields and are not derived from Entries.
    list.push_back(mapJSON({
        {"train_id", t.ID},
        {"packets_received", t.Received},
        {"truncated", t.Truncated},
        {"seq", column(t, [](const E& e) { return e.Seq; })},
        {"t_rx_ns", column(t, [](const E& e) { return e.TRxNs; })},
        {"size", column(t, [](const E& e) { return e.Size; })},
        {"ttl", column(t, [](const E& e) { return e.TTL; })},
        {"dscp", column(t, [](const E& e) { return e.DSCP; })},
        {"ecn", column(t, [](const E& e) { return e.ECN; })},
    }));
  }
  return list;
}

Json upstreamJSON(const session::Session& s) {
  // The counter is copied once, so packets, bytes, span and rate all come from the same snapshot.
  session::UpstreamCounter c = s.Upstream();
  return mapJSON(
      {{"packets", c.Packets}, {"bytes", c.Bytes}, {"span_ms", c.SpanMs()}, {"kbps", c.Kbps()}});
}

// The address whose TCP and TLS echo connections belong to the session: where
// its data-plane packets come from, else where the control request came from.
std::optional<IPAddr> clientAddr(const session::Session& s) {
  AddrPort data = s.DataSource();
  // The data-plane source is preferred and the control request's address is only the fallback;
  // with neither valid, the session has no client address.
  if (data.addr.Valid()) {
    return data.addr.Unmap();
  }
  if (s.ControlSource.Valid()) {
    return s.ControlSource.Unmap();
  }
  return std::nullopt;
}

}  // namespace

http::Response Server::newSession(http::Request& r) const {
  std::optional<store::Device> dev = authDevice(Store, r);
  if (!dev) {
    return errorReply(401, "unknown credential");
  }
  // An unparsable remote address becomes a default IPAddr instead of failing the request.
  IPAddr controlSource = IPAddr::Parse(remoteIP(r)).value_or(IPAddr{});
  // Without a session manager, the request takes the same 500 path as a failed creation.
  Result<session::NewSession> created = Sessions != nullptr
                                            ? Sessions->New(dev->ID, bearer(r), controlSource)
                                            : Fail("no session manager");
  if (!created) {
    return errorReply(500, "session creation failed");
  }
  const session::Session& s = *created->Session;
  // Seconds until expiry, truncated toward zero: 299.7 s left is reported as 299.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(s.Expires -
                                                               std::chrono::system_clock::now());
  return jsonReply(201, mapJSON({{"session_id", s.ID},
                                 {"key_salt", Base64Encode(created->Salt)},
                                 {"epoch", FormatRFC3339Seconds(s.Epoch)},
                                 {"expires_s", left.count()}}));
}

http::Response Server::deleteSession(http::Request& r) const {
  std::optional<store::Device> dev = authDevice(Store, r);
  if (!dev) {
    return errorReply(401, "unknown credential");
  }
  std::string id = r.PathValue("id");
  // Ids shorter than 16 characters never reach the manager, and Delete also receives the device
  // id; the reply is 204 whether or not a session was deleted.
  if (id.size() >= 16 && Sessions != nullptr) {
    Sessions->Delete(id, dev->ID);
  }
  http::Response w;
  w.Status = 204;
  return w;
}

http::Response Server::observations(http::Request& r) const {
  http::Response w;
  // When no session comes back, w is returned just as sessionAuth left it.
  SessionPtr s = sessionAuth(w, r);
  if (s == nullptr) {
    return w;
  }
  session::ObservationsCopy obs = s->Observations();

  // tcp and dns_canary stay JSON null when their lookup hook is unset, and tcp also stays null
  // when the session has no client address.
  Json tcp = nullptr;
  if (TCPRecent) {
    if (std::optional<IPAddr> addr = clientAddr(*s)) {
      tcp = TCPRecent(addr->String());
    }
  }
  Json canary = nullptr;
  if (CanaryQueries) {
    // The canary lookup is keyed by the first 16 characters of the session id.
    canary = CanaryQueries(s->ID.substr(0, 16));
  }
  Json udp = mapJSON({{"packets_seen", obs.PacketsSeen},
                      {"packets", session::ToJSON(obs.UDP)},
                      {"trains", trainsJSON(s->Trains())}});

  writeJSON(w, 200,
            mapJSON({{"udp", std::move(udp)},
                     {"tcp", std::move(tcp)},
                     {"connect_back", session::ToJSON(obs.ConnectBack)},
                     {"throughput", session::ToJSON(s->ThroughputReports())},
                     {"throughput_up", upstreamJSON(*s)},
                     {"dns_canary", std::move(canary)}}));
  return w;
}

}  // namespace tindrel::control
