#pragma once
// Binding TCP listeners for the serve action. Addresses are "host:port" with an
// empty host (every address, IPv4 and IPv6), an IP literal or a host name.

#include <string_view>

#include "base/error.h"
#include "http/asio.h"

namespace tindrel::cmd {

// Opens, binds and listens. Errors read like "listen tcp :8443: bind: Address already in use".
Result<net::Acceptor> ListenTCP(net::asio::io_context& io, std::string_view address);

}  // namespace tindrel::cmd
