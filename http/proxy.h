// Proxy handshakes: the exchange that a connection through the current
// proxy needs before it carries requests (HTTP CONNECT tunnel, SOCKS4,
// SOCKS4A, SOCKS5). The connection layer calls open_proxy_tunnel after its
// socket has connected to the proxy.
#pragma once

#include <cstdint>

// Runs the handshake that the current proxy's type requires, towards the
// destination host and port. >= 0 success, negative failure.
int open_proxy_tunnel(const char* destination_host, uint16_t destination_port);

// Forgets the relay state (after the connection layer moved to another
// proxy).
void relay_reset();

// Frees the relay host text of the calling thread (thread end).
void relay_free_host();

// Sends "Proxy-Authorization: Basic <token>\r\n" for the current proxy.
// 0 sent, -1 send failure, -101 no password available.
int send_proxy_authorization();
