/*
 * Helpers for the serve action that derive the public control URL, ports and per-family addresses
 * from configured listen strings, and decide whether a request host names the control plane. They
 * lean on SplitHostPort, ParseInt and ParseAddrPort from base and on the first entry config::Addrs
 * gives for a list.
 */
#include "cmd/assembly.h"

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace tindrel::cmd {

std::string publicControlURL(const config::Config& cfg) {
  if (!cfg.PublicControlURL.empty()) {
    std::string u = cfg.PublicControlURL;
    while (!u.empty() && u.back() == '/') {
      u.pop_back();
    }
    return u;
  }
  auto addrs = config::Addrs(cfg.ControlListen);
  if (addrs.empty()) {
    return "";
  }
  const std::string& first = addrs.front();
  // The warning only logs; the wildcard address is still returned in the URL.
  if (first.starts_with(":") || first.starts_with("0.0.0.0:") || first.starts_with("[::]:")) {
    log::Warn(
        "control plane is bound to a wildcard address; set TINDREL_PUBLIC_URL so enrollment "
        "links point somewhere reachable",
        {{"listen", first}});
  }
  return "https://" + first;
}

int mustPort(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) {
    return 0;
  }
  auto port = ParseInt(hp->port);
  // ParseInt accepts signs, hence the explicit check; an empty port fails in ParseInt before
  // hp->port[0] is read.
  if (!port || hp->port[0] == '+' || hp->port[0] == '-' || *port > 65535) {
    return 0;
  }
  return static_cast<int>(*port);
}

int firstPort(std::string_view list) {
  auto addrs = config::Addrs(list);
  return addrs.empty() ? 0 : mustPort(addrs.front());
}

std::pair<std::optional<IPAddr>, std::optional<IPAddr>> firstByFamily(
    const std::vector<std::string>& addresses) {
  std::optional<IPAddr> v4, v6;
  for (const auto& a : addresses) {
    auto ap = ParseAddrPort(a);
    if (!ap) {
      continue;
    }
    if (ap->addr.IsV4Family()) {
      if (!v4) {
        // A mapped address is stored unmapped, so the IPv4 slot holds plain IPv4.
        v4 = ap->addr.Unmap();
      }
    } else if (!v6) {
      v6 = ap->addr;
    }
  }
  return {v4, v6};
}

bool isControlHost(std::string_view host, std::string_view controlHostname) {
  std::string h(host);
  // A host without a port fails to split and is used as it is; "[::1]" fails as well, so its
  // brackets are removed below.
  if (auto hp = SplitHostPort(host); hp) {
    h = hp->host;
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  if (!controlHostname.empty() && EqualFold(h, controlHostname)) {
    return true;
  }
  return IPAddr::Parse(h).has_value();
}

}  // namespace tindrel::cmd
