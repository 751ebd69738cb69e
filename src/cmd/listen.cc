/*
 * Turns a "host:port" string into a listening acceptor. The port is checked against 0–65535,
 * resolveHost maps the host to a single address, and ListenTCP opens, binds and listens. Each
 * failure is wrapped with the address and the step that failed.
 */
#include "cmd/listen.h"

#include <netdb.h>

#include <boost/asio/ip/v6_only.hpp>

#include "base/netaddr.h"
#include "base/text.h"

namespace tindrel::cmd {
namespace {

namespace asio = boost::asio;

// An empty host gives the IPv6 wildcard. IP literals go through IPAddr::Parse and Unmap before
// they become an asio address. Names use only the first getaddrinfo result.
Result<asio::ip::address> resolveHost(const std::string& host) {
  if (host.empty()) {
    return asio::ip::address(asio::ip::address_v6::any());
  }
  if (auto ip = IPAddr::Parse(host); ip) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(ip->Unmap().String(), ec);
    if (ec) {
      return Fail(Error::FromCode(ec));
    }
    return a;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
    return Fail("lookup " + host + ": " + gai_strerror(rc));
  }
  auto ip = IPAddr::FromSockaddr(res->ai_addr);
  freeaddrinfo(res);
  boost::system::error_code ec;
  // A result that IPAddr cannot read becomes an empty string, which make_address rejects, so the
  // lookup fails with that error code.
  auto a = asio::ip::make_address(ip ? ip->Unmap().String() : "", ec);
  if (ec) {
    return Fail(Error::FromCode(ec));
  }
  return a;
}

}  // namespace

Result<net::Acceptor> ListenTCP(asio::io_context& io, std::string_view address) {
  std::string prefix = "listen tcp " + std::string(address);
  auto hp = SplitHostPort(address);
  if (!hp) {
    return Fail(Wrap(prefix, hp.error()));
  }
  int64_t port = 0;
  // An empty port stays 0, which makes bind pick any free port.
  if (!hp->port.empty()) {
    auto p = ParseInt(hp->port);
    if (!p || *p < 0 || *p > 65535) {
      return Fail(prefix + ": unknown port " + Quote(hp->port));
    }
    port = *p;
  }
  auto ip = resolveHost(hp->host);
  if (!ip) {
    return Fail(Wrap(prefix, ip.error()));
  }
  asio::ip::tcp::endpoint ep(*ip, static_cast<uint16_t>(port));
  net::Acceptor acc(io.get_executor());
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    return Fail(Wrap(prefix, Wrap(op, Error::FromErrno(ec.value()))));
  };
  // Only the wildcard host may fall back to IPv4; an explicit address that cannot be opened fails
  // here.
  acc.open(ep.protocol(), ec);
  if (ec && hp->host.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    ep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    acc.open(ep.protocol(), ec);
  }
  if (ec) {
    return fail("socket");
  }
  // reuse_address lets a restart bind the port while old connections still sit in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  // On the IPv6 wildcard, turning off v6_only lets one socket also accept IPv4 connections.
  if (ep.address().is_v6() && hp->host.empty()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.bind(ep, ec);
  if (ec) {
    return fail("bind");
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen");
  }
  return acc;
}

}  // namespace tindrel::cmd
