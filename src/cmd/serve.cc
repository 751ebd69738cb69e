#include "cmd/serve.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "acmehttp/acmehttp.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "certreload/reloader.h"
#include "cmd/assembly.h"
#include "cmd/cert.h"
#include "cmd/errqueue.h"
#include "cmd/listen.h"
#include "compat/version.h"
#include "config/config.h"
#include "control/pin.h"
#include "control/server.h"
#include "crypto/tls.h"
#include "http/server.h"
#include "ratelimit/limiter.h"
#include "selftest/selftest.h"
#include "session/manager.h"
#include "store/store.h"

namespace tindrel::cmd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSessionLifetime = 15min;
constexpr auto kShutdownGrace = 5s;
constexpr size_t kIOThreads = 2;

using ReportPtr = std::shared_ptr<const selftest::Report>;

// The threads that run the io_context. Declared after everything the handlers
// use, so that leaving serve on any path stops and joins them first.
class IOThreads {
 public:
  IOThreads(asio::io_context& io, size_t n) : io_(io) {
    for (size_t i = 0; i < n; i++) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~IOThreads() {
    io_.stop();
    threads_.clear();  // joins
  }
  IOThreads(const IOThreads&) = delete;
  IOThreads& operator=(const IOThreads&) = delete;

 private:
  asio::io_context& io_;
  std::vector<std::jthread> threads_;
};

// Runs one HTTP server on one listener; the error that ends it goes to the queue.
void startServing(asio::io_context& io, http::Server& srv, net::Acceptor acc, std::string label,
                  ErrorQueue& queue) {
  asio::co_spawn(io, srv.Serve(std::move(acc)),
                 [label = std::move(label), &queue](std::exception_ptr ep, Error err) {
                   queue.Put(Wrap(label, ep ? Error("unexpected exception") : err));
                 });
}

// An HTTP-echo listener binds inside its task, so a bind failure ends the
// process through the error queue like any other listener failure.
net::Awaitable<Error> bindAndServe(asio::io_context& io, http::Server& srv, std::string addr) {
  auto acc = ListenTCP(io, addr);
  if (!acc) {
    co_return acc.error();
  }
  co_return co_await srv.Serve(std::move(*acc));
}

Error reservedPortsBusy(const std::vector<std::string>& busy) {
  return Error(
      "refusing to start: something outside this server is listening on reserved measurement "
      "address(es) " +
      Join(busy, ", ") +
      "\nThe interception proof those addresses exist for is void while anything answers "
      "there.\nFind it with `ss -tlnp | grep -E ':(80|443) '`, stop it, or remove the address "
      "from TINDREL_RESERVED_ADDRS if it is no longer reserved");
}

// The features announced to the app. Only what this build serves is announced:
// an app told of a listener that does not exist would blame the network for
// the missing answers.
// TODO(soon): "udp-probe", "delayed-echo", "connect-back", "downtrain", "big-send" and
// "throughput" with the data plane (always, then, in that order around "http-echo");
// "frag-send" when its raw-socket probe succeeds (else log "frag-send unavailable: no raw
// socket (needs CAP_NET_RAW)"); "tcp-echo" and "tls-echo" with the TCP echo server when
// tcp-listen holds an address.
std::vector<std::string> capabilitiesBase(const config::Config&) { return {"http-echo"}; }

}  // namespace

Result<void> serve(const config::Config& cfg) {
  log::Info("tindrel-server starting", {{"version", config::kVersion},
                                         {"mode", cfg.Docker ? "container" : "native"},
                                         {"state_dir", cfg.StateDir}});

  // Reserved measurement addresses must have nothing answering on the web ports.
  if (auto reserved = cfg.ReservedIPs(); !reserved.empty()) {
    std::vector<std::string> addrs;
    for (const auto& ip : reserved) {
      addrs.push_back(ip.Unmap().String());
    }
    std::vector<std::string> ports(config::kWebPorts.begin(), config::kWebPorts.end());
    auto probe = selftest::portsFree(addrs, ports);
    for (const auto& u : probe.unverified) {
      log::Warn("could not verify a reserved web port is free", {{"addr", u}});
    }
    if (!probe.busy.empty()) {
      return Fail(reservedPortsBusy(probe.busy));
    }
  }

  auto st = store::Store::Open(cfg.StateDir);
  if (!st) {
    return Fail(Wrap("state store", st.error()));
  }
  store::Store& devices = **st;
  // Very large settings would overflow the duration; cap at a century.
  devices.SetADBEndpointRetention(
      std::chrono::hours(std::clamp<int64_t>(cfg.ADBEndpointRetentionH, 0, 24 * 365 * 100)));

  auto cert = loadOrCreateCert(cfg);
  if (!cert) {
    return Fail(Wrap("tls", cert.error()));
  }
  auto pin = control::SpkiPinB64(*cert);
  if (!pin) {
    return Fail(pin.error());
  }
  log::Info("control-plane certificate", {{"pin-sha256", *pin}});

  // Every socket and server below lives on this context.
  asio::io_context io;
  session::Manager sessions(kSessionLifetime);
  // TODO(soon): data plane with its packet and byte limiters; TCP/TLS echo server.

  std::vector<std::string> caps = capabilitiesBase(cfg);

  // TODO(soon): uploaded-run store.

  auto window = compat::ParseRange(cfg.MinAppVersion, cfg.MaxAppVersion);
  if (!window) {
    return Fail(Wrap("app version window", window.error()));
  }
  log::Info("client compatibility", {{"accepts_app", window->String()},
                                     {"protocol", compat::kProtocolVersion},
                                     {"schema", compat::kSchemaVersion}});

  // TODO(soon): OpenID Connect verifiers for the app and the admin client.
  bool haveVerifier = false;
  if (!haveVerifier && cfg.UploadsMode == "account") {
    log::Warn(
        "uploads=account but no identity provider is configured — every upload will be refused");
  }

  std::atomic<ReportPtr> report;

  std::unique_ptr<ratelimit::Limiter> rateSessions, rateActions;
  if (cfg.RateSessionsPerMin > 0) {
    double n = static_cast<double>(cfg.RateSessionsPerMin);
    rateSessions = std::make_unique<ratelimit::Limiter>(n / 60, n);
  }
  if (cfg.RateActionsPerMin > 0) {
    double n = static_cast<double>(cfg.RateActionsPerMin);
    rateActions = std::make_unique<ratelimit::Limiter>(n / 60, n);
  }

  control::Server ctl;
  ctl.Store = &devices;
  ctl.Sessions = &sessions;
  ctl.Name = cfg.Name;
  ctl.UDPPort = firstPort(cfg.UDPListen);
  ctl.TCPPort = firstPort(cfg.TCPListen);
  ctl.StunPort = firstPort(cfg.StunListen);
  ctl.PinB64 = *pin;
  ctl.CertChain = cert->Chain;
  auto mips = cfg.MeasurementAddrs();
  ctl.IP4 = mips.IP4;
  ctl.IP6 = mips.IP6;
  ctl.IP4Alt = mips.IP4Alt;
  ctl.IP6Alt = mips.IP6Alt;
  ctl.PublicControlURL = publicControlURL(cfg);
  ctl.AppRange = *window;
  ctl.RateSessions = rateSessions.get();
  ctl.RateActions = rateActions.get();
  ctl.Version = std::string(config::kVersion);

  // Signals are caught from here on; a second one during shutdown is swallowed.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto ctlAddrs = config::Addrs(cfg.ControlListen);
  auto udpAddrs = config::Addrs(cfg.UDPListen);
  ErrorQueue queue(ctlAddrs.size() + udpAddrs.size() + 2);
  signals.async_wait([&queue](const boost::system::error_code& ec, int) {
    if (!ec) {
      queue.Signal();
    }
  });

  // Control listeners are bound now but served only once the control API is complete.
  crypto::TLSServerSettings ctlTLSSettings;
  ctlTLSSettings.Cert = *cert;
  auto ctlTLS = crypto::TLSServerConfig::New(ctlTLSSettings);
  if (!ctlTLS) {
    return Fail(Wrap("tls", ctlTLS.error()));
  }
  std::vector<net::Acceptor> ctlAcceptors;
  for (const auto& a : ctlAddrs) {
    auto acc = ListenTCP(io, a);
    if (!acc) {
      return Fail(Wrap("control listen " + a, acc.error()));
    }
    ctlAcceptors.push_back(std::move(*acc));
  }

  // The first report holds only the kernel settings; the self-test task replaces it.
  {
    auto r = std::make_shared<selftest::Report>();
    r->Sysctls = selftest::Sysctls();
    for (const auto& c : r->Sysctls) {
      if (c.Severity == selftest::kSeverityWarn) {
        log::Warn("sysctl not measurement-clean",
                  {{"sysctl", c.Name}, {"got", c.Got}, {"want", c.Want}, {"why", c.Why}});
      }
    }
    report.store(std::move(r));
  }
  std::jthread selfTestTask([&report, targets = config::Addrs(cfg.MTUProbeTargets)] {
    auto r = std::make_shared<selftest::Report>(selftest::Run(targets));
    report.store(r);
    for (const auto& m : r->EgressMTU) {
      if (!m.FullMTU) {
        log::Warn("egress MTU below 1500 — client MTU results measure THIS server, not the client",
                  {{"target", m.Target}, {"discovered_mtu", m.DiscoveredMTU}, {"err", m.Err}});
      }
    }
    log::Info("self-test complete", {{"sysctl_ok", r->SysctlOK}, {"mtu_ok", r->MTUOK}});
  });
  ctl.ProvenGood = [&report] {
    ReportPtr r = report.load();
    return std::pair<bool, bool>(r->MTUOK, r->SysctlOK);
  };
  ctl.EgressMTU = [&report] {
    ReportPtr r = report.load();
    int best = 0;
    for (const auto& m : r->EgressMTU) {
      if (m.DiscoveredMTU > 0 && (best == 0 || m.DiscoveredMTU < best)) {
        best = m.DiscoveredMTU;
      }
    }
    return best;
  };

  auto secret = devices.SessionSecret();
  if (!secret) {
    return Fail(Wrap("admin session secret", secret.error()));
  }
  // TODO(soon): cookie sessions, login throttle and the admin UI server.
  http::Router adminUI;  // answers 404 until the admin UI exists
  if (!devices.LocalAdmin() && !haveVerifier) {
    log::Warn(
        "nobody can sign in to the admin UI: no break-glass password is set "
        "(--set-admin-password) and no identity provider is configured");
  }

  auto adminAddrs = config::Addrs(cfg.AdminListen);
  if (adminAddrs.empty()) {
    return Fail("admin: no listen address configured");
  }
  std::unique_ptr<certreload::Reloader> adminCert;
  if (!cfg.AdminTLSCert.empty()) {
    auto r = certreload::Reloader::New(cfg.AdminTLSCert, cfg.AdminTLSKey);
    if (!r) {
      return Fail(Wrap("admin TLS", r.error()));
    }
    adminCert = std::move(*r);
    SysTime expires = adminCert->NotAfter();
    if (expires != SysTime{}) {
      log::Info("admin UI TLS", {{"listen", adminAddrs}, {"cert_expires", FormatRFC3339(expires)}});
      if (expires - std::chrono::system_clock::now() < std::chrono::hours(24 * 14)) {
        log::Warn("admin certificate expires soon", {{"expires", FormatRFC3339(expires)}});
      }
    }
  }
  http::Dispatcher ctlShared = ctl.Handler();
  if (!cfg.ControlHostname.empty()) {
    log::Info("control plane shares the admin port",
              {{"hostname", cfg.ControlHostname}, {"listen", adminAddrs}});
  }
  std::vector<net::Acceptor> adminAcceptors;
  for (const auto& a : adminAddrs) {
    auto acc = ListenTCP(io, a);
    if (!acc) {
      return Fail(Wrap("admin listen " + a, acc.error()));
    }
    adminAcceptors.push_back(std::move(*acc));
  }
  std::shared_ptr<crypto::TLSServerConfig> adminTLS;
  if (!cfg.AdminTLSCert.empty() || !cfg.ControlHostname.empty()) {
    crypto::TLSServerSettings s;
    s.GetCertificate = [&cfg, &adminCert,
                        ctlCert = *cert](std::string_view serverName) -> Result<crypto::Certificate> {
      if (!serverName.empty() && !isControlHost(serverName, cfg.ControlHostname) && adminCert) {
        return adminCert->GetCertificate();
      }
      return ctlCert;
    };
    auto t = crypto::TLSServerConfig::New(std::move(s));
    if (!t) {
      return Fail(Wrap("admin TLS", t.error()));
    }
    adminTLS = std::move(*t);
  }
  http::Dispatcher adminDispatch = adminUI.AsDispatcher();
  http::Dispatcher hostDispatch = [&cfg, &ctlShared, &adminDispatch](http::Request& head) {
    return isControlHost(head.Host, cfg.ControlHostname) ? ctlShared(head) : adminDispatch(head);
  };

  // ACME HTTP-01 responder.
  std::vector<std::unique_ptr<http::Server>> acmeServers;
  std::vector<net::Acceptor> acmeAcceptors;
  http::Router acmeRouter;
  if (auto acmeAddrs = config::Addrs(cfg.ACMEHTTPListen); !acmeAddrs.empty()) {
    std::string webroot =
        cfg.ACMEWebroot.empty()
            ? (std::filesystem::path(cfg.StateDir) / "acme").lexically_normal().string()
            : cfg.ACMEWebroot;
    if (auto ok = acmehttp::EnsureWebroot(webroot); !ok) {
      return Fail(Wrap("acme webroot", ok.error()));
    }
    // Challenge answers read a file, so they run on the blocking pool.
    acmeRouter.Handle("/", acmehttp::Handler(webroot, cfg.AdminBaseURL),
                      {.BodyLimit = 0, .Blocking = true});
    for (const auto& a : acmeAddrs) {
      auto acc = ListenTCP(io, a);
      if (!acc) {
        return Fail(Wrap("acme-http listen " + a, acc.error()));
      }
      acmeAcceptors.push_back(std::move(*acc));
    }
    log::Info("acme http-01 responder",
              {{"listen", acmeAddrs}, {"webroot", webroot}, {"redirects_to", cfg.AdminBaseURL}});
  }

  // TODO(soon): data plane, TCP echo, STUN and canary DNS listeners.

  ctl.Capabilities = caps;
  log::Info("listening", {{"control", ctlAddrs},
                          {"admin", adminAddrs},
                          {"udp", udpAddrs},
                          {"tcp", config::Addrs(cfg.TCPListen)},
                          {"stun", config::Addrs(cfg.StunListen)},
                          {"dns", config::Addrs(cfg.DNSListen)},
                          {"capabilities", caps}});

  // The control API is complete: start answering.
  http::Server ctlServer(io, {.Dispatch = ctl.Handler(), .TLS = *ctlTLS});
  for (size_t i = 0; i < ctlAcceptors.size(); i++) {
    startServing(io, ctlServer, std::move(ctlAcceptors[i]), "control " + ctlAddrs[i], queue);
  }
  std::vector<std::unique_ptr<http::Server>> adminServers;
  for (size_t i = 0; i < adminAcceptors.size(); i++) {
    adminServers.push_back(std::make_unique<http::Server>(
        io, http::ServerOptions{.Dispatch = hostDispatch, .TLS = adminTLS}));
    startServing(io, *adminServers.back(), std::move(adminAcceptors[i]), "admin " + adminAddrs[i],
                 queue);
  }
  auto acmeAddrs = config::Addrs(cfg.ACMEHTTPListen);
  for (size_t i = 0; i < acmeAcceptors.size(); i++) {
    acmeServers.push_back(std::make_unique<http::Server>(
        io, http::ServerOptions{.Dispatch = acmeRouter.AsDispatcher(), .TLS = nullptr}));
    startServing(io, *acmeServers.back(), std::move(acmeAcceptors[i]),
                 "acme-http " + acmeAddrs[i], queue);
  }
  auto echoAddrs = config::Addrs(cfg.HTTPEchoListen);
  std::vector<std::unique_ptr<http::Server>> echoServers;
  for (const auto& a : echoAddrs) {
    echoServers.push_back(
        std::make_unique<http::Server>(io, http::ServerOptions{.Dispatch = ctl.EchoHandler(), .TLS = nullptr}));
    asio::co_spawn(io, bindAndServe(io, *echoServers.back(), a),
                   [label = "http-echo " + a, &queue](std::exception_ptr ep, Error err) {
                     queue.Put(Wrap(label, ep ? Error("unexpected exception") : err));
                   });
  }
  IOThreads threads(io, kIOThreads);

  ErrorQueue::Event ev = queue.Wait();
  if (ev.err) {
    return Fail(*ev.err);
  }

  log::Info("shutting down");
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  ctlServer.Shutdown(deadline);
  for (auto& s : adminServers) {
    s->Shutdown(deadline);
  }
  // TODO(soon): close measurement sockets and listeners.
  for (auto& s : echoServers) {
    s->Shutdown(deadline);
  }
  // ACME servers end with the process.
  return {};
}

}  // namespace tindrel::cmd
