#pragma once
// How the WebSocket library ends a connection over our TLS socket: the close_notify
// goes out if the socket takes it at once, then the TCP connection closes as usual.
// Declared in the socket's namespace, where the library finds them by argument-
// dependent lookup.
#include <boost/beast/websocket/teardown.hpp>

#include "net/tls_socket.hpp"

namespace quillmoth::net {

inline void teardown(boost::beast::role_type role, TlsSocket& s, boost::beast::error_code& ec) {
  s.ShutdownNow();
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, TlsSocket& s, Handler&& handler) {
  s.ShutdownNow();
  boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillmoth::net
