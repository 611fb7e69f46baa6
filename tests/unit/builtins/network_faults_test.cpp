// Net Client methods and the listener whose send, recv and accept calls fail (the platform's test seam): each
// method gives its failure outputs with the bytes moved before the failure, lets the Net Client go (the peer sees
// the connection end) and every datum it was given or made, and a listener goes on serving after failed accepts
// and failed handlers. The address sanitizer's leak check covers the heap blocks and records.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/network.h"
#include "builtins/reflection.h"
#include "builtins_test_support.h"
#include "listener_test_support.h"
#include "engine/scheduler.h"
#include "engine/side_threads.h"
#include "engine/test_hooks.h"
#include "model/lookup.h"
#include "platform/socket.h"
#include "platform/test_hooks.h"
#include "runtime/pool_test_hooks.h"

namespace {

// Datums the pool has handed out and not taken back. Datums live in the pool's blocks, which stay reachable, so the
// leak checker cannot see one that is never released: this count does.
int64_t live_datums() {
    datum_pool_settle();
    int64_t used = 0;
    for (datum_block* b = datum_pool_first_block(); b; b = b->next_block) used += DATUM_BLOCK_SLOTS - b->free_count;
    return used;
}

void end_every_failure() {
    for (int call = 0; call < static_cast<int>(platform_call::COUNT); ++call)
        platform_fail_calls(static_cast<platform_call>(call), 0);
}

struct network_faults_test : builtin_fixture {
    int peer = -1;

    void TearDown() override {
        end_every_failure();
        if (peer >= 0) close(peer);
    }
    // A Net Client on one end of a new local stream pair, the test's end holding `waiting` to be received.
    datum* connected_client(const std::string& waiting) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        if (peer >= 0) close(peer);
        peer = ends[1];
        EXPECT_EQ(write(peer, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
        return new_net_client(ends[0], prog);
    }
    // Whether the Net Client's descriptor was closed: the peer reads the end of the stream, or a reset when bytes
    // it had sent were left unread.
    bool peer_sees_the_end() {
        char byte;
        ssize_t n = read(peer, &byte, 1);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// Borrows s: every byte of its block.
std::string block_of(const datum* s) {
    return std::string(static_cast<const char*>(s->c.generic.data), static_cast<size_t>(s->c.generic.len));
}

enum class given { STRING, COUNT };

struct fault_case {
    const char* name;
    builtin_fn fn;
    int32_t outputs;
    given second;          // the method's second input: a String of `argument`, or a Whole Number
    const char* argument;  // its text, or its decimal value
    platform_call call;
    int32_t passes;        // calls of that kind that go through before the failure
    const char* waiting;   // bytes the peer has sent before the call
    int32_t failure_output;
    std::string_view expected;  // the failure output: a String's whole block, or a Whole Number's decimal value
};

using namespace std::string_view_literals;

constexpr fault_case FAULT_CASES[] = {
    {"put_string_send", net_client_put_string, 2, given::STRING, "data", platform_call::SEND, 0, "", 1, "0"sv},
    {"put_raw_send", net_client_put_raw, 2, given::STRING, "data", platform_call::SEND, 0, "", 1, "0"sv},
    {"get_fstring_first_recv", net_client_get_fstring, 3, given::COUNT, "4", platform_call::RECV, 0, "ab", 2,
     "\0\0\0\0\0"sv},
    {"get_fstring_second_recv", net_client_get_fstring, 3, given::COUNT, "5", platform_call::RECV, 1, "ab", 2,
     "ab\0\0\0\0"sv},
    {"get_raw_first_recv", net_client_get_raw, 3, given::STRING, "12345", platform_call::RECV, 0, "ab", 2, "0"sv},
    {"get_raw_second_recv", net_client_get_raw, 3, given::STRING, "12345", platform_call::RECV, 1, "ab", 2, "2"sv},
    // a delimited read looks at the bytes, takes them, then looks again
    {"get_dstring_first_look", net_client_get_dstring, 4, given::STRING, "\r\n", platform_call::RECV, 0, "GET /", 1,
     "\0"sv},
    {"get_dstring_take", net_client_get_dstring, 4, given::STRING, "\r\n", platform_call::RECV, 1, "GET /", 1,
     "\0"sv},
    {"get_dstring_second_look", net_client_get_dstring, 4, given::STRING, "\r\n", platform_call::RECV, 2, "GET /", 1,
     "GET /\0"sv},
    // the delimiter was seen but not taken: the read failed
    {"get_dstring_take_of_the_delimiter", net_client_get_dstring, 4, given::STRING, "\r\n", platform_call::RECV, 1,
     "GET /\r\nrest", 1, "\0"sv},
};

// The block of a String output, or the value of a Whole Number output, as the table writes them.
std::string shown(const datum* d) {
    if (d->company->type_id == WHOLE_NUMBER_ID) return std::to_string(d->c.integers.num_a);
    return block_of(d);
}

}  // namespace

TEST_F(network_faults_test, methods_give_their_failure_outputs_and_let_the_connection_go) {
    for (const fault_case& c : FAULT_CASES) {
        SCOPED_TRACE(c.name);
        int64_t live = live_datums();
        datum* client = connected_client(c.waiting);
        datum* second = c.second == given::STRING ? str(c.argument) : whole(std::stoi(c.argument));
        platform_fail_calls_after(c.call, c.passes, 1);
        int32_t code = -1;
        std::vector<datum*> out = call(c.fn, {client, second}, c.outputs, &code);
        end_every_failure();
        EXPECT_EQ(code, 0);
        for (int32_t k = 0; k < c.outputs; ++k) {
            datum* d = out[static_cast<size_t>(k)];
            if (k == c.failure_output) {
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(shown(d), c.expected);
            } else if (c.fn == net_client_get_dstring && k == 3) {
                ASSERT_NE(d, nullptr);  // the No that says the read ended without its delimiter
                EXPECT_EQ(d->company->type_id, YES_NO_ID);
                EXPECT_EQ(d->c.integers.num_a, 0);
            } else {
                EXPECT_EQ(d, nullptr) << "output " << k;
            }
            release_ref(d);
        }
        EXPECT_TRUE(peer_sees_the_end());
        EXPECT_EQ(live_datums(), live);
    }
}

namespace {


// What one connection to the port receives before it ends.
std::string served_on(int32_t port) {
    platform_socket s = socket_open_stream();
    EXPECT_TRUE(socket_connect(s, "127.0.0.1", port));
    timeval limit{5, 0};  // a listener that ended would leave the connection waiting in its backlog for ever
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got[64];
    int32_t n = -recv_all(s, got, sizeof got);
    socket_close(s);
    return std::string(got, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

// The listener's accepts fail, then its handler's send: each connection is lost alone, and the listener serves
// the next one.
TEST_F(network_faults_test, a_listener_goes_on_after_failed_accepts_and_sends) {
    prepare_engine_queues(1);
    datum* handler = sending_handler(prog, str("served\n"));
    ASSERT_NE(handler, nullptr);
    int32_t port = free_port();
    platform_fail_calls(platform_call::ACCEPT, 3);
    call(listen_on_port, {whole(port), handler}, 0);

    EXPECT_EQ(served_on(port), "served\n");
    EXPECT_FALSE(platform_call_fails(platform_call::ACCEPT));  // the listener met all three failures first
    platform_fail_calls(platform_call::SEND, 1);
    EXPECT_EQ(served_on(port), "");
    EXPECT_EQ(served_on(port), "served\n");

    stop_running();
    EXPECT_TRUE(wait_for_side_threads(std::chrono::seconds(5)));
}
