#pragma once
// Host:port splitting and IP address parsing, shared by every component that
// reads addresses. IPv4 addresses may appear plain (Is4) or IPv4-mapped in IPv6
// (Is4In6); Unmap turns the latter into the former.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace tindrel {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;
};

// "host:port", "[v6]:port", "[v6%zone]:port", ":port". The port may be empty
// ("host:") and need not be numeric. Errors read "address X: missing port in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// Puts the host in brackets when it contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});
  // Dotted IPv4, IPv6 text (with an optional %zone). No brackets, no host names.
  static std::optional<IPAddr> Parse(std::string_view text);
  // From a socket address (AF_INET or AF_INET6); nullopt for other families.
  static std::optional<IPAddr> FromSockaddr(const sockaddr* sa);

  bool Valid() const { return valid_; }
  bool Is4() const { return valid_ && is4_; }
  bool Is6() const { return valid_ && !is4_; }
  bool Is4In6() const;
  // IPv4 or IPv4-mapped: the address counts as IPv4.
  bool IsV4Family() const { return Is4() || Is4In6(); }
  IPAddr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  const std::string& Zone() const { return zone_; }
  // Always 16 bytes; IPv4 in mapped form.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  std::array<uint8_t, 4> As4() const;

  // Dotted for IPv4, canonical compressed form for IPv6 ("::ffff:1.2.3.4" for a
  // mapped address), with "%zone" when there is one. Empty when invalid.
  std::string String() const;

  // Exact equality: an IPv4 address and its mapped form differ.
  bool operator==(const IPAddr& o) const = default;
  // Equality that treats an IPv4 address and its mapped form as the same.
  bool SameAddr(const IPAddr& o) const { return Unmap() == o.Unmap(); }

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
  bool valid_ = false;
  std::string zone_;
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;
};

// "1.2.3.4:80" or "[::1]:80": an IP literal and a decimal port; nullopt otherwise
// (so ":53" and "host:53" do not parse).
std::optional<AddrPort> ParseAddrPort(std::string_view text);

// "ip:port" for IPv4, "[ip]:port" for IPv6 (an IPv4-mapped address prints unmapped).
std::string AddrPortString(const IPAddr& addr, uint16_t port);

}  // namespace tindrel
