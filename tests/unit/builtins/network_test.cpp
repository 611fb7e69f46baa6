// Net Client methods over one end of a local stream pair: the bytes of partial receives, refused counts and
// values, failure outputs, and the descriptors that copies of a Net Client hold.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "builtins/network.h"
#include "builtins/reflection.h"
#include "engine/scheduler.h"
#include "engine/test_hooks.h"
#include "engine/side_threads.h"
#include "model/lookup.h"
#include "builtins_test_support.h"
#include "listener_test_support.h"

namespace {

struct network_test : builtin_fixture {
    int peer = -1;
    datum* client = nullptr;  // owned by the test until handed to a method

    void SetUp() override {
        builtin_fixture::SetUp();
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        client = new_net_client(ends[0], prog);
        peer = ends[1];
    }
    void TearDown() override {
        release_ref(client);
        if (peer >= 0) close(peer);
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
    // The method's Net Client input: the test's own reference moves in.
    datum* take_client() {
        datum* c = client;
        client = nullptr;
        return c;
    }
    std::string read_peer(size_t n) {
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            ssize_t r = read(peer, got.data() + have, n - have);
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        got.resize(have);
        return got;
    }
};

// Borrows s: every byte of its block.
std::string block_of(const datum* s) {
    return std::string(static_cast<const char*>(s->c.generic.data), static_cast<size_t>(s->c.generic.len));
}

}  // namespace

TEST_F(network_test, counts_and_values_a_receive_cannot_take_are_fatal_and_release_the_inputs) {
    struct {
        builtin_fn fn;
        int32_t outputs;
        const char* message;
    } cases[] = {
        {net_client_get_fstring, 3, "Error: Worker Get FString@Net Client was asked for -1 bytes, outside 0 to 2147483646\n"},
        {net_client_get_fstring, 3,
         "Error: Worker Get FString@Net Client was asked for 2147483647 bytes, outside 0 to 2147483646\n"},
        {net_client_get_raw, 3, "Error: Worker Get Raw@Net Client cannot fill a List with bytes\n"},
        {net_client_put_raw, 2, "Error: Worker Put Raw@Net Client cannot send the bytes of a List\n"},
    };
    int32_t counts[] = {-1, INT32_MAX};
    int32_t i = 0;
    for (const auto& c : cases) {
        datum* second = c.fn == net_client_get_fstring ? whole(counts[i++]) : list_of({"a"});
        ::testing::internal::CaptureStdout();
        int32_t code = 0;
        std::vector<datum*> out = call(c.fn, {add_ref(client), second}, c.outputs, &code);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
        EXPECT_LT(code, 0);
        for (datum* slot : out) EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(ref_count_of(client), 1);
    }
}

TEST_F(network_test, a_partial_string_holds_the_bytes_received_then_zeros) {
    ASSERT_EQ(write(peer, "ab", 2), 2);
    close_peer();
    std::vector<datum*> out = call(net_client_get_fstring, {take_client(), whole(6)}, 3);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
    ASSERT_NE(out[2], nullptr);
    EXPECT_EQ(block_of(out[2]), std::string("ab\0\0\0\0\0", 7));
    release_ref(out[2]);
}

TEST_F(network_test, a_send_to_a_closed_peer_reports_the_bytes_sent_before_it) {
    close_peer();
    for (builtin_fn fn : {net_client_put_string, net_client_put_raw}) {
        std::vector<datum*> out = call(fn, {add_ref(client), str("data")}, 2);
        EXPECT_EQ(out[0], nullptr);
        ASSERT_NE(out[1], nullptr);
        EXPECT_EQ(out[1]->company->type_id, WHOLE_NUMBER_ID);
        EXPECT_EQ(out[1]->c.integers.num_a, 0);
        release_ref(out[1]);
    }
    EXPECT_EQ(ref_count_of(client), 1);
}

TEST_F(network_test, raw_receives_fill_strings_and_records_exactly) {
    // "1234567" is 8 bytes with its zero: exactly 8 are taken, the rest stays for the next receive
    ASSERT_EQ(write(peer, "rawdata\0wxyz", 12), 12);
    std::vector<datum*> out = call(net_client_get_raw, {take_client(), str("1234567")}, 3);
    ASSERT_NE(out[1], nullptr);
    EXPECT_EQ(block_of(out[1]), std::string("rawdata\0", 8));
    release_ref(out[1]);
    // the last byte received is not zero: the String grows by one so its text holds all four and still ends
    out = call(net_client_get_raw, {out[0], str("123")}, 3);
    ASSERT_NE(out[1], nullptr);
    EXPECT_EQ(block_of(out[1]), std::string("wxyz\0", 5));
    release_ref(out[1]);
    client = out[0];
}

TEST_F(network_test, a_copy_of_a_net_client_keeps_the_connection_open_until_it_goes_too) {
    add_ref(client);
    datum* copy = copy_datum(client, 0);  // shared, so a real copy is made and one reference moves to it
    ASSERT_NE(copy, client);
    EXPECT_NE(copy->c.integers.num_a, client->c.integers.num_a);
    release_ref(client);
    client = nullptr;
    std::vector<datum*> out = call(net_client_put_string, {copy, str("still open")}, 2);
    ASSERT_NE(out[0], nullptr);
    EXPECT_EQ(read_peer(10), "still open");
    release_ref(out[0]);
    EXPECT_EQ(read_peer(1), "");  // the last value went: the peer sees the end
}

// A listener serves with a builtin handler on its own thread, and the engine's stop ends that thread and closes
// its socket: the port can be listened on again at once.
TEST_F(network_test, a_stop_ends_the_listener_and_frees_its_port) {
    prepare_engine_queues(1);
    datum* handler = sending_handler(prog, str("served\n"));
    ASSERT_NE(handler, nullptr);
    int32_t port = free_port();
    call(listen_on_port, {whole(port), handler}, 0);

    platform_socket s = socket_open_stream();
    ASSERT_TRUE(socket_connect(s, "127.0.0.1", port));
    char got[8] = {};
    EXPECT_EQ(recv_all(s, got, 8), -7);  // the handler's dropped outputs closed the connection after 7 bytes
    EXPECT_EQ(std::string(got), "served\n");
    socket_close(s);

    stop_running();
    EXPECT_TRUE(wait_for_side_threads(std::chrono::seconds(5)));
    platform_socket again = socket_open_stream();
    socket_allow_address_reuse(again);
    EXPECT_TRUE(socket_bind_any(again, port));
    EXPECT_TRUE(socket_listen(again, 1));
    socket_close(again);
}
