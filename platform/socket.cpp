// IPv4 stream sockets on top of the POSIX socket calls.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/system_call.h"

namespace {

// Takes the address already in network byte order and swaps only the port, so callers pass what
// inet_aton gives or htonl(INADDR_ANY).
sockaddr_in ipv4_address(in_addr_t address, int32_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);  // the 8 bytes after the address stay zero
    a.sin_family = AF_INET;
    // Port 65616 (0x10050) becomes 80 and -1 becomes 65535, with no error for a number out of
    // range.
    a.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    a.sin_addr.s_addr = address;
    return a;
}

}  // namespace

platform_socket socket_open_stream() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? NO_SOCKET : s;
}

void socket_close(platform_socket s) {
    // after an interrupted close the descriptor is gone all the same on Linux: never close it twice
    if (s >= 0) close(s);
}

platform_socket socket_duplicate(platform_socket s) {
    if (s < 0) return NO_SOCKET;
    // A plain dup would clear the close-on-exec flag on the copy; the 0 asks for the lowest free
    // descriptor.
    int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? NO_SOCKET : copy;
}

void socket_shutdown(platform_socket s) {
    if (s >= 0) shutdown(s, SHUT_RDWR);
}

// Looks at characters only, so an empty host and "1.2.3.4.5" pass too; it is inet_aton in
// socket_connect that rejects text that forms no address.
bool socket_is_dotted(std::string_view host) {
    for (char c : host) {
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

bool socket_resolve_ipv4(const char* host, char (&dotted)[DOTTED_ADDRESS_SIZE]) {
    // the lookup that the threads of the engine may make at the same time without sharing a result buffer
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Asking for IPv4 alone is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    bool written = inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) != nullptr;
    freeaddrinfo(found);
    return written;
}

bool socket_connect(platform_socket s, const char* dotted, int32_t port) {
    in_addr address;
    // Shortened forms count as well: "127.1" connects to 127.0.0.1.
    if (inet_aton(dotted, &address) == 0) return false;
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
    if (!platform_connect_allowed(dotted)) {
        errno = ECONNREFUSED;
        return false;
    }
#endif
    sockaddr_in a = ipv4_address(address.s_addr, port);
    return again_while_interrupted([&] { return connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a); }) == 0;
}

// Has an effect only when called before socket_bind_any. The result of setsockopt is dropped, so a
// failure here can show only as a refused bind.
void socket_allow_address_reuse(platform_socket s) {
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool socket_bind_any(platform_socket s, int32_t port) {
#if defined(KAROVEL_TEST_HOOKS) && KAROVEL_TEST_HOOKS
    if (!platform_bind_allowed()) {
        errno = EACCES;
        return false;
    }
#endif
    // When the low 16 bits of port are 0, the system picks a free port.
    sockaddr_in a = ipv4_address(htonl(INADDR_ANY), port);
    return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool socket_listen(platform_socket s, int32_t backlog) { return listen(s, backlog) == 0; }

platform_socket socket_accept(platform_socket s) {
    if (KAROVEL_FAILS(ACCEPT, ECONNABORTED)) return NO_SOCKET;
    int client = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    return client < 0 ? NO_SOCKET : client;
}

// Reads errno as socket_accept left it, so ask on the same thread before another call can change
// it. An aborted connection (ECONNABORTED) gives false.
bool socket_accept_failure_lasts() {
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

// May send fewer than length bytes; send_all loops over the rest.
int32_t socket_send(platform_socket s, const void* data, int32_t length) {
    // a peer that has gone gives EPIPE here instead of a signal that would end the process
    ssize_t sent = again_while_interrupted([&] {
        return KAROVEL_FAILS(SEND, ECONNRESET) ? -1 : send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    });
    return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

int32_t socket_recv(platform_socket s, void* buffer, int32_t length) {
    ssize_t received = again_while_interrupted([&] {
        return KAROVEL_FAILS(RECV, ECONNRESET) ? -1 : recv(s, buffer, static_cast<size_t>(length), 0);
    });
    return received < 0 ? -1 : static_cast<int32_t>(received);
}

int32_t socket_peek(platform_socket s, void* buffer, int32_t length) {
    ssize_t received = again_while_interrupted([&] {
        // The next socket_peek or socket_recv gets these same bytes again.
        return KAROVEL_FAILS(RECV, ECONNRESET) ? -1 : recv(s, buffer, static_cast<size_t>(length), MSG_PEEK);
    });
    return received < 0 ? -1 : static_cast<int32_t>(received);
}

// With length 10, sends of 4 and 3 and then a failure return -7. Compare the result with length: 0
// means failure before the first byte, unless length was 0.
int32_t send_all(platform_socket s, const void* data, int32_t length) {
    const char* bytes = static_cast<const char*>(data);
    int32_t sent = 0;
    while (sent < length) {
        int32_t n = socket_send(s, bytes + sent, length - sent);
        if (n <= 0) return -sent;
        sent += n;
    }
    return length;
}

int32_t recv_all(platform_socket s, void* buffer, int32_t length) {
    char* bytes = static_cast<char*>(buffer);
    int32_t received = 0;
    while (received < length) {
        int32_t n = socket_recv(s, bytes + received, length - received);
        // A closed connection (0) must end the loop too, or it would spin forever. If 5 of 8 bytes
        // came first, the result is -5, the same as for a failure.
        if (n <= 0) return -received;
        received += n;
    }
    return length;
}
