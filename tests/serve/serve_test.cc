// The serve action end to end: the built binary on loopback ports, real clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "process.h"

namespace tindrel {
namespace {

using testutil::FreePort;
using testutil::Process;


// Each field calls FreePort once when a Ports is constructed, so every fresh Ports gives new
// control, admin and ACME ports.
struct Ports {
  int control = FreePort(), admin = FreePort(), acme = FreePort();
};

class Serve : public ::testing::Test {
 protected:
  // Each test gets its own state directory. Certificates and keys the server generates never reach
  // another test, and TearDown deletes everything the server wrote there.
  void SetUp() override { dir_ = testutil::TempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every listener on loopback; measurement listeners off unless a test sets them.
  std::map<std::string, std::string> env(const Ports& p) {
    // Tests copy this map and override single keys, for example clearing TINDREL_ADMIN_LISTEN to
    // force a start failure.
    return {
        {"TINDREL_STATE_DIR", dir_},
        {"TINDREL_CONTROL_LISTEN", "127.0.0.1:" + std::to_string(p.control)},
        {"TINDREL_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(p.admin)},
        {"TINDREL_UDP_LISTEN", ""},
        {"TINDREL_TCP_LISTEN", ""},
        {"TINDREL_STUN_LISTEN", ""},
        {"TINDREL_MTU_PROBE_TARGETS", "127.0.0.1"},
    };
  }
  std::string dir_;
};

// Takes host-order values and converts both port and address to network byte order, so callers can
// pass constants such as INADDR_LOOPBACK directly.
sockaddr_in ipv4(uint32_t host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// A listening socket of this test process on host:port, or -1.
int listenOn(uint32_t host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // SO_REUSEADDR lets the port be bound again while an earlier connection on it is still in
  // TIME_WAIT. A backlog of 1 is enough, since the socket only has to occupy the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4(host, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// -k accepts the server's self-generated certificate, and -sS hides progress but keeps error text.
// --max-time bounds a hung request. Only stdout is returned, so callers get the body or whatever
// -w prints. Setting DBG in the environment shows curl's stderr.
std::string curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sSk", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::Run(argv);
  if (getenv("DBG")) fprintf(stderr, "curl: %s\n", r.err.c_str());
  return r.out;
}

TEST_F(Serve, StartsAnswersDispatchesByHostAndStopsOnSIGTERM) {
  Ports p;
  Process srv({TINDREL_BINARY, "--serve"}, env(p));
  // Waiting for the listening line first means all the startup lines checked below are already
  // written.
  ASSERT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();
  std::string log = srv.Stderr();
  EXPECT_NE(log.find("INFO tindrel-server starting version=v0.11.4 mode="), std::string::npos);
  EXPECT_NE(log.find("INFO control-plane certificate pin-sha256="), std::string::npos);
  EXPECT_NE(log.find("INFO client compatibility accepts_app=\">= 0.2.0, < 1.0.0\" protocol=1.0.1 "
                     "schema=1.0.0"),
            std::string::npos);
  EXPECT_NE(log.find("capabilities=[http-echo]"), std::string::npos) << log;

  std::string ctl = "https://127.0.0.1:" + std::to_string(p.control);
  // The control API over both protocols.
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // -w appends the status code and negotiated HTTP version after a newline. A passing HTTP/2 run
    // ends in "200 2", and an HTTP/1.1 run ends in "200 1.1".
    std::string out = curl({proto, "-w", "\n%{http_code} %{http_version}", ctl + "/v1/tls-reference"});
    EXPECT_NE(out.find("\"pin_sha256\":"), std::string::npos) << out << srv.Stderr();
    EXPECT_TRUE(out.ends_with(std::string("200 ") + (std::string(proto) == "--http2" ? "2" : "1.1")))
        << out;
    // An unknown path answers 404, while PUT on a known path answers 405, so the router tells the
    // two cases apart.
    EXPECT_EQ(curl({proto, "-o", "/dev/null", "-w", "%{http_code}", ctl + "/nowhere"}), "404");
    EXPECT_EQ(curl({proto, "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                    ctl + "/v1/profile"}),
              "405");
  }

  // The plain admin port: an IP-literal host reaches the control API, a name the admin UI.
  std::string admin = "http://127.0.0.1:" + std::to_string(p.admin) + "/v1/tls-reference";
  EXPECT_NE(curl({admin}).find("\"pin_sha256\""), std::string::npos);
  // Same URL, but a name in Host routes the request to the admin UI, which has no
  // /v1/tls-reference.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                  "Host: localhost:" + std::to_string(p.admin), admin}),
            "404");

  // A request still in progress when the signal arrives (its body is still coming) is
  // waited for until the shutdown deadline, and not past it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = ipv4(INADDR_LOOPBACK, p.admin);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The head promises a 100-byte body but only three bytes follow, so the request stays open.
  // sizeof - 1 leaves out the terminating NUL.
  const char partial[] =
      "POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_GT(write(fd, partial, sizeof partial - 1), 0);
  // Let the server read the head before the signal.
  ASSERT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", admin}), "200");

  auto start = std::chrono::steady_clock::now();
  srv.Signal(SIGTERM);
  EXPECT_TRUE(srv.WaitForStderr("INFO shutting down", std::chrono::seconds(5)));
  // Status 0 even though the open request was cut off at the deadline.
  EXPECT_EQ(srv.Wait(std::chrono::seconds(15)), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // These bounds expect a deadline of about five seconds: shorter means the open request was not
  // waited for, and longer means the server waited past the deadline. The 15-second Wait only
  // guards against a hang.
  EXPECT_GT(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  // The socket closes only after the server has exited, so the request stays incomplete for the
  // whole shutdown.
  close(fd);
}

// Both runs share the fixture's state directory but use new ports. The second run must load the
// certificate the first one generated, so the two logged pins match.
TEST_F(Serve, ReusesTheGeneratedCertificateAndPin) {
  auto pinOf = [](const std::string& log) {
    auto i = log.find("pin-sha256=");
    // "pin-sha256=" is 11 characters long; the 44 that follow are a base64-encoded 32-byte SHA-256
    // digest. A missing pin yields an empty string, which fails the size check below.
    return i == std::string::npos ? std::string() : log.substr(i + 11, 44);
  };
  std::string pins[2];
  for (auto& pin : pins) {
    Ports p;
    Process srv({TINDREL_BINARY, "--serve"}, env(p));
    ASSERT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();
    pin = pinOf(srv.Stderr());
    // SIGINT ends the server with status 0, the same as SIGTERM in the other tests.
    srv.Signal(SIGINT);
    EXPECT_EQ(srv.Wait(), 0);
  }
  EXPECT_EQ(pins[0].size(), 44u);
  EXPECT_EQ(pins[0], pins[1]);
}

TEST_F(Serve, StartFailuresAreFatal) {
  Ports p;
  // Something else holds the control port.
  int fd = listenOn(INADDR_LOOPBACK, p.control);
  ASSERT_GE(fd, 0);
  auto r = testutil::Run({TINDREL_BINARY, "--serve"}, env(p));
  // Run waits for the server to exit, so the port stays held through the whole start attempt.
  close(fd);
  EXPECT_EQ(r.status, 1);
  std::string want = "ERROR fatal err=\"control listen 127.0.0.1:" + std::to_string(p.control) +
                     ": listen tcp 127.0.0.1:" + std::to_string(p.control) +
                     ": bind: Address already in use\"";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;

  Ports q;
  auto e = env(q);
  // With no admin listen address, the server refuses to start instead of running without an admin
  // port.
  e["TINDREL_ADMIN_LISTEN"] = "";
  r = testutil::Run({TINDREL_BINARY, "--serve"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR fatal err=\"admin: no listen address configured\""),
            std::string::npos)
      << r.err;

  // Calling env(q) again builds a fresh map, so the cleared admin address does not carry over into
  // this case.
  e = env(q);
  e["TINDREL_MIN_APP_VERSION"] = "one";
  r = testutil::Run({TINDREL_BINARY, "--serve"}, e);
  EXPECT_EQ(r.status, 1);
  // The logged error value is quoted, so quotes inside it appear as \" in stderr; the C++ literal
  // doubles each backslash.
  EXPECT_NE(r.err.find("app version window: bad minimum version \\\"one\\\""), std::string::npos)
      << r.err;
}

// The SHA-256 fingerprint of the certificate the server presents for a server name.
std::string presentedCert(int port, const std::string& sni) {
  // An empty name uses -noservername, which sends no SNI at all; that differs from sending an
  // unknown name. Reading stdin from /dev/null makes s_client end after the handshake, and the
  // pipe prints only the received certificate's fingerprint.
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    (sni.empty() ? " -noservername" : " -servername " + sni) +
                    " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256";
  return testutil::Run({"sh", "-c", cmd}).out;
}

// Prints the fingerprint in the same format as presentedCert, so the two outputs compare as plain
// strings.
std::string fileCert(const std::string& path) {
  return testutil::Run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path}).out;
}

TEST_F(Serve, SharedAdminPortChoosesTheCertificateByServerName) {
  std::string cert = dir_ + "/admin-cert.pem", key = dir_ + "/admin-key.pem";
  // Generates a self-signed P-256 certificate for admin.test, valid for thirty days, used as the
  // admin UI certificate.
  ASSERT_EQ(testutil::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=admin.test", "-days",
                           "30", "-keyout", key, "-out", cert})
                .status,
            0);
  Ports p;
  auto e = env(p);
  // A control hostname makes the control plane share the admin port, with server name and Host
  // choosing the side.
  e["TINDREL_CONTROL_HOSTNAME"] = "probe.test";
  e["TINDREL_ADMIN_TLS_CERT"] = cert;
  e["TINDREL_ADMIN_TLS_KEY"] = key;
  Process srv({TINDREL_BINARY, "--serve"}, e);
  ASSERT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();
  std::string log = srv.Stderr();
  EXPECT_NE(log.find("INFO admin UI TLS listen=[127.0.0.1:"), std::string::npos) << log;
  // Thirty days left: no early-expiry warning.
  EXPECT_EQ(log.find("admin certificate expires soon"), std::string::npos);
  EXPECT_NE(log.find("INFO control plane shares the admin port hostname=probe.test"),
            std::string::npos);

  // tls-cert.pem is the control certificate the server generated in its state directory. If both
  // certificates were the same, every case below would pass trivially, hence the check that they
  // differ.
  std::string control = fileCert(dir_ + "/tls-cert.pem"), admin = fileCert(cert);
  ASSERT_FALSE(control.empty());
  ASSERT_NE(control, admin);
  struct Case {
    std::string sni, want;
  } cases[] = {{"", control}, {"PROBE.Test", control}, {"admin.test", admin},
               {"other.test", admin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni);
    EXPECT_EQ(presentedCert(p.admin, c.sni), c.want);
  }
  // By Host: the control hostname reaches the control API, any other name the admin side.
  std::string url = "https://127.0.0.1:" + std::to_string(p.admin) + "/v1/tls-reference";
  EXPECT_NE(curl({"-H", "Host: probe.test", url}).find("\"pin_sha256\""), std::string::npos);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: admin.test", url}), "404");
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(), 0);
}

TEST_F(Serve, ReservedWebPortsMustBeFree) {
  // 127.0.0.2 is reserved; something outside the server answers on its port 80.
  int fd = listenOn(0x7f000002, 80);
  ASSERT_GE(fd, 0) << "needs root";
  Ports p;
  auto e = env(p);
  // The list is comma-separated, and a space after a comma is accepted.
  e["TINDREL_RESERVED_ADDRS"] = "127.0.0.2, 192.0.2.1";
  auto r = testutil::Run({TINDREL_BINARY, "--serve"}, e);
  // The blocking listener is closed before the second start below, so the same environment then
  // succeeds.
  close(fd);
  EXPECT_EQ(r.status, 1);
  // 192.0.2.1 is not on this host: it cannot be probed, which warns but does not refuse.
  EXPECT_NE(r.err.find("WARN could not verify a reserved web port is free addr=\"192.0.2.1:80 ("),
            std::string::npos)
      << r.err;
  // Only the occupied local address is fatal. The message is matched in full, escaped newlines
  // included.
  EXPECT_NE(r.err.find("ERROR fatal err=\"refusing to start: something outside this server is "
                       "listening on reserved measurement address(es) 127.0.0.2:80\\nThe "
                       "interception proof those addresses exist for is void while anything "
                       "answers there.\\nFind it with `ss -tlnp | grep -E ':(80|443) '`, stop "
                       "it, or remove the address from TINDREL_RESERVED_ADDRS if it is no longer "
                       "reserved\""),
            std::string::npos)
      << r.err;

  // With nothing there the server starts.
  Process srv({TINDREL_BINARY, "--serve"}, e);
  EXPECT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(), 0);
}

TEST_F(Serve, ACMEResponderServesChallengesAndRedirects) {
  Ports p;
  auto e = env(p);
  // The listen address turns on the http-01 responder. The admin base URL is where every
  // non-challenge request is redirected.
  e["TINDREL_ACME_HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(p.acme);
  e["TINDREL_ADMIN_BASE_URL"] = "https://admin.example.org";
  Process srv({TINDREL_BINARY, "--serve"}, e);
  ASSERT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();
  EXPECT_NE(srv.Stderr().find("INFO acme http-01 responder listen=[127.0.0.1:"), std::string::npos);
  std::string dir = dir_ + "/acme/.well-known/acme-challenge";
  // The token file is written after the server has started, and the next request still finds it.
  std::filesystem::create_directories(dir);
  // The token mixes upper case, digits, dash and underscore, and still counts as a valid token.
  std::ofstream(dir + "/tok-EN_123") << "tok-EN_123.thumb";
  std::string base = "http://127.0.0.1:" + std::to_string(p.acme);
  EXPECT_EQ(curl({base + "/.well-known/acme-challenge/tok-EN_123"}), "tok-EN_123.thumb");
  // Tokens that leave the challenge directory never read a file: an unclean path is
  // redirected to its clean form, an invalid token is 404.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                  base + "/.well-known/acme-challenge/..%2f..%2fdevices.json"}),
            "301 " + base + "/devices.json");
  // a%2fb has no dot segments to clean, so it stays inside the challenge directory and is refused
  // as an invalid token.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}",
                  base + "/.well-known/acme-challenge/a%2fb"}),
            "404");
  // A path outside the challenge directory gets a 308, which keeps the request method, to the
  // admin base URL with path and query intact.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", base + "/x?y=1"}),
            "308 https://admin.example.org/x?y=1");
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(), 0);
}

}  // namespace
}  // namespace tindrel
