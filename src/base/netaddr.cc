/*
 * Parses and prints host:port strings and IP addresses. IPAddr keeps every address in 16 bytes,
 * IPv4 ones behind the ::ffff: mapped prefix, with is4_ telling a plain IPv4 address from the same
 * bytes that arrived as IPv6 and valid_ marking an address built by a factory. SplitHostPort only
 * separates text, IPAddr::Parse reads the literal, and ParseAddrPort chains the two and adds the
 * family and numeric port checks; AddrPortString goes the other way through Unmap and
 * JoinHostPort.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/text.h"

namespace tindrel {
namespace {

Error addrErr(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

// The first twelve bytes of an IPv4-mapped IPv6 address; V4 writes them too, so the bytes alone
// cannot tell the two forms apart and is4_ does.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  const std::string_view kMissingPort = "missing port in address";
  const std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port, so "[::1]:80" gives i = 5 and the port "80".
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    return Fail(addrErr(hp, kMissingPort));
  }
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) {
      return Fail(addrErr(hp, "missing ']' in address"));
    }
    // "[::1]" ends right after the bracket, so it has no port.
    if (end + 1 == hp.size()) {
      return Fail(addrErr(hp, kMissingPort));
    }
    // The closing bracket must be followed directly by the port colon; "[::1]::80" has another
    // colon there (too many colons), "[::1]x:80" some other character (missing port).
    if (end + 1 != i) {
      if (hp[end + 1] == ':') {
        return Fail(addrErr(hp, kTooManyColons));
      }
      return Fail(addrErr(hp, kMissingPort));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    // Without brackets the host may hold no colon, so a bare IPv6 literal such as "::1:80" is
    // refused rather than split.
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrErr(hp, kTooManyColons));
    }
  }
  // j and k skip the bracket pair just consumed, so any further bracket in the host or the port is
  // refused.
  if (hp.find('[', j) != std::string_view::npos) {
    return Fail(addrErr(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return Fail(addrErr(hp, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on literal + string at -O3.
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // Three extra bytes cover the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) {
    out.push_back('[');
  }
  out.append(host);
  if (bracket) {
    out.push_back(']');
  }
  out.push_back(':');
  out.append(port);
  return out;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  std::memcpy(ip.bytes_.data(), kMappedPrefix.data(), 12);
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  ip.is4_ = true;
  ip.valid_ = true;
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IPAddr ip;
  ip.bytes_ = bytes;
  ip.is4_ = false;
  ip.valid_ = true;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  std::string s(text);
  // A colon decides the family: text without one goes to inet_pton as IPv4, everything else as
  // IPv6.
  if (s.find(':') == std::string::npos) {
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) {
      return std::nullopt;
    }
    // s_addr is in network byte order, so b[0] is the first dotted number.
    const auto* b = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  std::string zone;
  // "fe80::1%eth0" keeps "eth0" as the zone and parses "fe80::1"; a '%' with nothing after it is
  // refused.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    if (zone.empty()) {
      return std::nullopt;
    }
    s.resize(pct);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &a6, 16);
  return V6(b, std::move(zone));
}

std::optional<IPAddr> IPAddr::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) {
    return std::nullopt;
  }
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    // The result carries an empty zone.
    return V6(b);
  }
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  // is4_ must be false because an address built by V4 holds the same prefix but counts as plain
  // IPv4.
  return valid_ && !is4_ && std::memcmp(bytes_.data(), kMappedPrefix.data(), 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (Is4In6()) {
    return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  return *this;
}

// Reads the last four bytes whatever the family.
std::array<uint8_t, 4> IPAddr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IPAddr::IsLoopback() const {
  if (!valid_) {
    return false;
  }
  if (is4_) {
    // Any 127.x.x.x counts; on the IPv6 side the 16 bytes are compared with ::1 alone.
    return bytes_[12] == 127;
  }
  static constexpr std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoop6;
}

bool IPAddr::IsUnspecified() const {
  if (!valid_) {
    return false;
  }
  if (is4_) {
    return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  }
  return bytes_ == std::array<uint8_t, 16>{};
}

std::string IPAddr::String() const {
  if (!valid_) {
    return {};
  }
  // INET6_ADDRSTRLEN fits the longest IPv6 text, so the IPv4 case fits as well.
  char buf[INET6_ADDRSTRLEN];
  if (is4_) {
    inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string s(buf);
  if (!zone_.empty()) {
    s += "%" + zone_;
  }
  return s;
}

std::optional<AddrPort> ParseAddrPort(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) {
    return std::nullopt;
  }
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) {
    return std::nullopt;
  }
  // A bracketed host must be IPv6, a bare one IPv4.
  bool bracketed = !text.empty() && text[0] == '[';
  if (bracketed == ip->Is4()) {
    return std::nullopt;
  }
  auto port = ParseInt(hp->port);
  // ParseInt accepts a sign, so a leading '+' or '-' is refused here; an empty port fails in
  // ParseInt before hp->port[0] is read.
  if (!port || *port < 0 || *port > 65535 || hp->port[0] == '+' || hp->port[0] == '-') {
    return std::nullopt;
  }
  return AddrPort{*ip, static_cast<uint16_t>(*port)};
}

std::string AddrPortString(const IPAddr& addr, uint16_t port) {
  IPAddr a = addr.Unmap();
  return JoinHostPort(a.String(), std::to_string(port));
}

}  // namespace tindrel
