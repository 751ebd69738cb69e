#pragma once
// Small pieces of the serve action that are worth testing on their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"

namespace tindrel::config {
struct Config;
}

namespace tindrel::cmd {

// The control API's public URL: the public-url setting without trailing "/",
// else "https://" and the first control address (warning when it is a wildcard).
std::string publicControlURL(const config::Config& cfg);

// The numeric port of a host:port address; 0 when it does not split or is not a number.
int mustPort(std::string_view address);
// mustPort of the first address of a list; 0 for an empty list.
int firstPort(std::string_view list);

// The first IPv4 (IPv4-mapped counts) and the first genuine IPv6 address among
// "ip:port" addresses; host names and empty hosts are skipped.
std::pair<std::optional<IPAddr>, std::optional<IPAddr>> firstByFamily(
    const std::vector<std::string>& addresses);

// Whether a request host (Host header or TLS server name) belongs to the
// control plane on the admin listeners: the control hostname (any letter case)
// or an IP address literal, after dropping a ":port" suffix and brackets.
bool isControlHost(std::string_view host, std::string_view controlHostname);

}  // namespace tindrel::cmd
