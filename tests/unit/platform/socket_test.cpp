// IPv4 stream sockets over loopback: whole sends and receives, their partial results, lookups and binds.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace {

// Runs the stream socket wrappers over real loopback connections. Listeners bind to port 0, the
// kernel picks a free port, and bound_port reads it back in host byte order, so no test relies on
// a fixed number. loopback_pair builds both ends in one thread and closes them in its destructor;
// a test that closes an end itself must set that field to NO_SOCKET, or the same descriptor number
// would be closed twice. A second thread appears only where a call may block until the other side
// acts.
int32_t bound_port(platform_socket s) {
    sockaddr_in a;
    socklen_t size = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// A listening socket on a free loopback port and one connection to it, both ends open.
struct loopback_pair {
    platform_socket listener = NO_SOCKET;
    platform_socket client = NO_SOCKET;
    platform_socket server = NO_SOCKET;
    int32_t port = 0;

    loopback_pair() {
        listener = socket_open_stream();
        socket_allow_address_reuse(listener);
        EXPECT_TRUE(socket_bind_any(listener, 0));
        EXPECT_TRUE(socket_listen(listener, 10));
        port = bound_port(listener);
        client = socket_open_stream();
        // Returns before socket_accept is called, because the kernel completes the handshake for a
        // listening socket and queues the connection. That is why one thread can open both ends.
        EXPECT_TRUE(socket_connect(client, "127.0.0.1", port));
        server = socket_accept(listener);
        EXPECT_NE(server, NO_SOCKET);
    }
    ~loopback_pair() {
        socket_close(client);
        socket_close(server);
        socket_close(listener);
    }
};

}  // namespace

TEST(socket, whole_send_and_receive_cross_the_connection) {
    loopback_pair pair;
    std::string sent(200000, 'x');  // more than one send or receive moves at once
    // The pattern repeats every 251 bytes, which does not divide the usual buffer sizes, so a lost
    // or doubled chunk shows: 4096 bytes further on, the value has moved by 80.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    // Sending needs its own thread. Once the kernel's buffers are full the send waits for a
    // reader, and in a single thread the receive below would never be reached.
    std::thread writer([&] { EXPECT_EQ(send_all(pair.client, sent.data(), static_cast<int32_t>(sent.size())), 200000); });
    std::string received(sent.size(), '\0');
    EXPECT_EQ(recv_all(pair.server, received.data(), static_cast<int32_t>(received.size())), 200000);
    writer.join();
    EXPECT_EQ(received, sent);
}

TEST(socket, receive_counts_the_bytes_before_the_peer_closed) {
    loopback_pair pair;
    ASSERT_EQ(send_all(pair.client, "ab", 2), 2);
    socket_close(pair.client);
    pair.client = NO_SOCKET;
    char buffer[4] = {};
    // Two of the four bytes came before the close, so the result is the negated count, -2, and the
    // buffer still holds them. A close with nothing received gives 0, as the second call shows.
    EXPECT_EQ(recv_all(pair.server, buffer, 4), -2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(recv_all(pair.server, buffer, 4), 0);
}

TEST(socket, peek_leaves_the_bytes_for_the_next_receive) {
    loopback_pair pair;
    ASSERT_EQ(send_all(pair.client, "line\nrest", 9), 9);
    char buffer[16] = {};
    int32_t seen = socket_peek(pair.server, buffer, sizeof buffer);
    // A peek may see only part of what was sent, so one byte is enough here. The full receive
    // after it would lack bytes if the peek had taken them.
    EXPECT_GE(seen, 1);
    EXPECT_EQ(recv_all(pair.server, buffer, 9), 9);
    EXPECT_EQ(std::string(buffer, 9), "line\nrest");
}

TEST(socket, send_to_a_peer_that_is_gone_fails_without_a_signal) {
    loopback_pair pair;
    socket_close(pair.server);
    pair.server = NO_SOCKET;
    std::string data(1 << 20, 'z');
    // the first sends may still be taken by the kernel; later ones meet the reset, as a failure, not SIGPIPE
    int32_t result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) result = send_all(pair.client, data.data(), static_cast<int32_t>(data.size()));
    // The loop stops at the first negative result, but a 0 lets it continue, so both are accepted
    // after the last round.
    EXPECT_LE(result, 0);
}

TEST(socket, a_duplicate_keeps_the_connection_open_after_the_original_closes) {
    loopback_pair pair;
    // Both descriptors refer to one connection. Closing the original drops one of them, and the
    // peer sees no end until the copy is closed too.
    platform_socket copy = socket_duplicate(pair.client);
    ASSERT_NE(copy, NO_SOCKET);
    socket_close(pair.client);
    pair.client = NO_SOCKET;
    ASSERT_EQ(send_all(copy, "ok", 2), 2);
    char buffer[2];
    EXPECT_EQ(recv_all(pair.server, buffer, 2), 2);
    socket_close(copy);
}

TEST(socket, a_second_listener_on_a_port_in_use_fails_in_bind) {
    loopback_pair pair;
    platform_socket second = socket_open_stream();
    // Set on the second socket as well, so the refusal comes from the port being listened on and
    // not from a missing option.
    socket_allow_address_reuse(second);
    EXPECT_FALSE(socket_bind_any(second, pair.port));
    // Holds only if socket_bind_any leaves the errno of the failed bind untouched.
    EXPECT_EQ(errno, EADDRINUSE);
    socket_close(second);
}

TEST(socket, a_port_whose_listener_closed_can_be_bound_again_at_once) {
    int32_t port;
    {
        loopback_pair pair;  // a connection that the server side closes first leaves the port in TIME_WAIT
        port = pair.port;
        // Closed before the client so that the server side starts the shutdown. The destructor
        // then closes the client and the listener before the new bind.
        socket_close(pair.server);
        pair.server = NO_SOCKET;
    }
    platform_socket again = socket_open_stream();
    // Without this option, the bind could be refused for as long as the old connection stays in
    // TIME_WAIT.
    socket_allow_address_reuse(again);
    EXPECT_TRUE(socket_bind_any(again, port));
    socket_close(again);
}

TEST(socket, shutdown_wakes_a_thread_waiting_in_accept) {
    platform_socket listener = socket_open_stream();
    ASSERT_TRUE(socket_bind_any(listener, 0));
    ASSERT_TRUE(socket_listen(listener, 10));
    std::thread waiter([&] { EXPECT_EQ(socket_accept(listener), NO_SOCKET); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket_shutdown(listener);
    waiter.join();
    // Closed only after the join, since a descriptor closed while another thread still waits on it
    // could be given out again under the same number.
    socket_close(listener);
}

TEST(socket, hosts_are_dotted_or_looked_up) {
    struct row {
        const char* host;
        bool dotted;
    };
    for (row r : {row{"127.0.0.1", true}, row{"10.0", true}, row{"", true}, row{"localhost", false},
                  row{"127.0.0.1a", false}, row{"-1", false}}) {
        // The test looks at the characters, not at whether the address is complete: "10.0" and the
        // empty text count as dotted, while one letter or a minus sign makes the text a name to
        // look up.
        EXPECT_EQ(socket_is_dotted(r.host), r.dotted) << r.host;
    }
    char dotted[DOTTED_ADDRESS_SIZE];
    ASSERT_TRUE(socket_resolve_ipv4("localhost", dotted));
    EXPECT_EQ(std::string(dotted).rfind("127.", 0), 0u) << dotted;
    // The .invalid top-level domain is reserved and has no hosts.
    EXPECT_FALSE(socket_resolve_ipv4("no-such-host.invalid", dotted));
}

TEST(socket, connect_refuses_what_is_no_address_and_a_closed_port) {
    platform_socket s = socket_open_stream();
    // 999 does not fit in one byte of an IPv4 address, so this fails whether or not something
    // listens on port 80.
    EXPECT_FALSE(socket_connect(s, "999.1.1.1", 80));
    socket_close(s);
    // a port that was just free on loopback: nobody listens there
    platform_socket probe = socket_open_stream();
    ASSERT_TRUE(socket_bind_any(probe, 0));
    int32_t port = bound_port(probe);
    socket_close(probe);
    s = socket_open_stream();
    EXPECT_FALSE(socket_connect(s, "127.0.0.1", port));
    socket_close(s);
}
