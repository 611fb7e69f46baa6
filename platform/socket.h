#pragma once
// TCP over IPv4 in the small form the interpreter needs: blocking stream sockets named by a descriptor that fits
// in a Whole Number's payload. Nothing here raises SIGPIPE: a peer that closes or resets shows as a failed send.
#include <cstdint>
#include <string_view>

using platform_socket = int32_t;
constexpr platform_socket NO_SOCKET = -1;

// Longest dotted IPv4 address text, with its closing zero.
constexpr int32_t DOTTED_ADDRESS_SIZE = 16;

// A new IPv4 stream socket, closed on exec, or NO_SOCKET.
platform_socket socket_open_stream();
// Closes s; NO_SOCKET does nothing.
void socket_close(platform_socket s);
// A second descriptor for the same connection, or NO_SOCKET: the connection stays open until both are closed.
platform_socket socket_duplicate(platform_socket s);
// Ends both directions of s, waking a thread that waits on it in accept or recv. The descriptor stays open.
void socket_shutdown(platform_socket s);

// Whether host consists only of the digits 0 to 9 and dots, so it is taken as a dotted address without a lookup.
bool socket_is_dotted(std::string_view host);
// Looks the name up and writes its first IPv4 address as dotted text. False when the lookup finds none.
bool socket_resolve_ipv4(const char* host, char (&dotted)[DOTTED_ADDRESS_SIZE]);
// Connects s to the dotted address and the low 16 bits of port. False when the address is not one or the
// connection fails.
bool socket_connect(platform_socket s, const char* dotted, int32_t port);

// Lets s bind a port whose earlier connections still wait out their close; a port another socket listens on
// still refuses the bind.
void socket_allow_address_reuse(platform_socket s);
// Binds s to every local address and the low 16 bits of port. On failure errno tells why.
bool socket_bind_any(platform_socket s, int32_t port);
bool socket_listen(platform_socket s, int32_t backlog);
// The next connection on a listening socket, or NO_SOCKET when accept failed (errno tells why).
platform_socket socket_accept(platform_socket s);
// Whether the failure of the last accept is one that goes on for a while (too many descriptors, no memory), so
// that the caller should pause before the next one.
bool socket_accept_failure_lasts();

// One send or receive, retried when a signal interrupts it: the bytes moved, 0 for a receive when the peer closed
// the connection, -1 on failure.
int32_t socket_send(platform_socket s, const void* data, int32_t length);
int32_t socket_recv(platform_socket s, void* buffer, int32_t length);
// A receive that leaves the bytes in the socket: waits until at least one byte is there (or the connection
// ended) and copies up to length of them. Results as socket_recv.
int32_t socket_peek(platform_socket s, void* buffer, int32_t length);

// Sends the part not yet sent until all length bytes are gone and returns length; when a send fails, returns
// minus the number of bytes sent before it (0 when none).
int32_t send_all(platform_socket s, const void* data, int32_t length);
// Receives into the buffer just after the bytes already received until length bytes have arrived and returns
// length; when a receive fails or finds the connection closed, returns minus the number received before it.
int32_t recv_all(platform_socket s, void* buffer, int32_t length);
