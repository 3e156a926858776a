// TLS over the thread's connection for HTTPS addresses. The TCP connection
// (or the tunnel through a proxy) is made first; this layer runs the client
// handshake over it and then carries every send, receive and the close of a
// connection that has TLS objects. No certificate is verified: a copier
// takes what a site serves, self-signed or expired.
#pragma once

#include <cstddef>

struct ConnectionState;

// Handshake over the thread's connected socket. 1 connected, 0 when the TCP
// connection could not be made, -5 on a TLS failure (the connection is then
// closed). `host` is the destination: it is named to the server (SNI) and,
// when it is not the connected host (a proxy is in between), the server's
// certificate is printed.
int ssl_open(int socket, const char* host);

// Writes every byte: the length, 0 when no connection could be made, -5 on
// failure (the connection is then closed).
long ssl_send(const char* data, size_t length);

// Reads at most size - 1 bytes and stores a NUL after them: the count, 0 at
// the end of the connection (which is then closed), -5 on failure.
long ssl_recv(char* buffer, size_t size);

// Sends the close notification once (without waiting for the peer's), frees
// the TLS objects and closes the socket. 1.
int ssl_close(int socket);

// Prints the server certificate's subject and issuer. 1, or -5 when the
// certificate or one of its names is missing.
int ssl_print_server_certificate();

// Decrypted bytes already buffered by the TLS layer.
int ssl_pending();
// Reads and discards what the TLS layer can deliver without waiting. 0.
int ssl_drain();
// Frees the connection's TLS objects without any exchange with the peer.
void ssl_free_objects(ConnectionState& c);
// The protocol version of the thread's TLS connection ("TLSv1.3"), or "".
const char* ssl_protocol_version();
// Frees the TLS library's own state of the calling thread (its error queue,
// its random generators). The library would free it as the thread exits, but
// not when the process is already ending by then.
void ssl_thread_stop();
