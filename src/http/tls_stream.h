#pragma once
// TLS server streams on the shared Asio vocabulary, for services that speak TLS
// without HTTP (the TLS echo) as well as for the HTTP server. The handshake can
// replay bytes that were already read from the socket (mixed ports).

#include <boost/asio/ssl/stream.hpp>

#include <string_view>

#include "base/error.h"
#include "crypto/tls.h"
#include "http/asio.h"

namespace tindrel::net {

using TLSStream = asio::ssl::stream<Socket>;

// Wraps the socket in a new server-side connection of the configuration, which
// must outlive the stream. Fails only when OpenSSL cannot make the connection.
inline Result<TLSStream> NewTLSStream(Socket socket, const crypto::TLSServerConfig& cfg) {
  auto ssl = cfg.NewConnection();
  if (!ssl) {
    return Fail(ssl.error());
  }
  return TLSStream(std::move(socket), *ssl);
}

// The server handshake; alreadyRead (the client's first bytes, taken off the
// socket before) is fed to TLS ahead of the socket. After it, the negotiated
// parameters are crypto::ConnectionState(stream.native_handle()).
inline Awaitable<ErrorCode> HandshakeTLS(TLSStream& stream, std::string_view alreadyRead) {
  auto [ec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::buffer(alreadyRead));
  (void)used;
  co_return ec;
}

}  // namespace tindrel::net
