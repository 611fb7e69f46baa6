// Net Client and Listen on Port: TCP over IPv4. A Net Client holds one connected socket in its payload and owns
// it: the last release closes it, and a copy of the value holds a descriptor of its own for the same connection,
// so the connection stays open until every value that names it is gone.
#include "builtins/network.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builtins/delimited_read.h"
#include "builtins/family.h"
#include "builtins/reflection.h"
#include "builtins/strings.h"
#include "engine/exec_context.h"
#include "engine/host_instance.h"
#include "engine/instance.h"
#include "engine/invoke.h"
#include "engine/profile.h"
#include "engine/scheduler.h"
#include "engine/side_threads.h"
#include "model/program.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "runtime/datum.h"
#include "runtime/report.h"
#include "values/company_ids.h"
#include "values/list.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// The largest count a receive may ask for: the String of n bytes and its closing zero must fit a value's block.
constexpr int32_t MAX_RECEIVE_COUNT = INT32_MAX - 1;

// Borrows c.
platform_socket socket_of(const datum* c) { return c->c.integers.num_a; }

void close_net_client(datum* c) {
    socket_close(socket_of(c));
    c->c.integers.num_a = NO_SOCKET;
}

// The copy names the connection through a descriptor of its own, so each value closes only what it holds.
void duplicate_net_client(datum* copy) { copy->c.integers.num_a = socket_duplicate(socket_of(copy)); }

const datum_ops net_client_datum_ops = {nullptr, close_net_client, duplicate_net_client, false};

// Borrows v: the block a raw operation moves, or none (a value without a heap block moves nothing).
bool has_raw_block(const datum* v) {
    return v->union_type == UNION_GENERIC && v->c.generic.len > 0 && v->c.generic.data;
}

// An owned String of n + 1 bytes, the last one zero, or null when the heap cannot give them.
datum* new_receive_string(int32_t n, program* prog) {
    datum* s = new_datum_by_id(STRING_ID, UNION_GENERIC, 0, prog);
    s->c.generic.data = malloc(static_cast<size_t>(n) + 1);
    if (!s->c.generic.data) {
        release_ref(s);
        return nullptr;
    }
    s->c.generic.len = n + 1;
    static_cast<char*>(s->c.generic.data)[n] = 0;
    return s;
}

// Borrows s, a String whose whole block was just filled with received bytes: when its last byte is not zero, the
// block grows by one zero byte, so the text holds every byte received and still ends.
void end_filled_string(datum* s) {
    int32_t len = s->c.generic.len;
    if (static_cast<const char*>(s->c.generic.data)[len - 1] == 0 || len == INT32_MAX) return;
    datum_resize_block(s, len + 1);
    static_cast<char*>(s->c.generic.data)[len] = 0;
    datum_set_len(s, len + 1);
}

}  // namespace

datum* new_net_client(platform_socket s, program* prog) {
    datum* c = new_datum_by_id(NET_CLIENT_ID, UNION_INTEGERS, 0, prog);
    c->c.integers.num_a = s;
    c->c.integers.num_b = 0;
    return c;
}

// params[0] the host (a dotted address, or a name to look up), params[1] the port; both taken over. Output 0 is
// the connected Net Client; nothing on failure.
int32_t net_client_new(datum** params, exec_context* ctx) {
    // the name ends at its first zero byte, as the lookup reads it
    std::string host = string_c_text(params[0]);
    int32_t port = params[1]->c.integers.num_a;
    release_inputs(params, 2);
    char looked_up[DOTTED_ADDRESS_SIZE];
    const char* address = host.c_str();
    if (!socket_is_dotted(host)) {
        if (!socket_resolve_ipv4(address, looked_up)) return 0;
        address = looked_up;
    }
    platform_socket s = socket_open_stream();
    if (s == NO_SOCKET) return 0;
    if (!socket_connect(s, address, port)) {
        socket_close(s);
        return 0;
    }
    params[0] = new_net_client(s, context_program(ctx));
    return 0;
}

// params[0] the Net Client, params[1] the String (taken over); its text goes out without the closing zero.
// Output 0 the Net Client; on a failure output 1, the bytes sent before it.
int32_t net_client_put_string(datum** params, exec_context* ctx) {
    datum* s = params[1];
    params[1] = nullptr;
    std::string_view text = string_text(s);
    auto length = static_cast<int32_t>(text.size());
    // an empty String sends nothing and succeeds
    int32_t sent = length > 0 ? send_all(socket_of(params[0]), text.data(), length) : 0;
    release_ref(s);
    if (sent == length) return 0;
    release_ref(params[0]);
    params[0] = nullptr;
    params[1] = new_whole_number(-sent, context_program(ctx));
    return 0;
}

// params[0] the Net Client, params[1] the count n (taken over). Outputs 0 the Net Client and 1 a String of the n
// bytes received; when the connection fails or ends first, output 2 alone: the String of n bytes that holds those
// received at its start and zeros after them.
int32_t net_client_get_fstring(datum** params, exec_context* ctx) {
    int32_t n = params[1]->c.integers.num_a;
    if (n < 0 || n > MAX_RECEIVE_COUNT) {
        return report_bad_argument(params, 2,
                                   "Error: Worker Get FString@Net Client was asked for %d bytes, outside 0 to %d\n",
                                   n, MAX_RECEIVE_COUNT);
    }
    release_ref(params[1]);
    params[1] = nullptr;
    datum* s = new_receive_string(n, context_program(ctx));
    if (!s) {
        release_inputs(params, 1);
        return fatal_error(-1, "Error: Worker Get FString@Net Client could not get memory for %d bytes\n", n);
    }
    char* text = static_cast<char*>(s->c.generic.data);
    int32_t received = recv_all(socket_of(params[0]), text, n);
    if (received == n) {
        params[1] = s;
        return 0;
    }
    int32_t got = -received;
    std::memset(text + got, 0, static_cast<size_t>(n - got));
    release_ref(params[0]);
    params[0] = nullptr;
    params[2] = s;
    return 0;
}

// params[0] the Net Client, params[1] the value (taken over), whose block goes out exactly as it is in memory (a
// String's closing zero included); a value without a block sends nothing. Output 0 the Net Client; on a failure
// output 1, the bytes sent before it.
int32_t net_client_put_raw(datum** params, exec_context* ctx) {
    datum* v = params[1];
    if (has_raw_block(v)) {
        if (!raw_bytes_readable(v)) {
            const char* name = v->company->name;
            release_inputs(params, 2);
            return fatal_error(-1, "Error: Worker Put Raw@Net Client cannot send the bytes of a %s\n", name);
        }
        int32_t sent = send_all(socket_of(params[0]), v->c.generic.data, v->c.generic.len);
        if (sent <= 0) {
            release_inputs(params, 2);
            params[1] = new_whole_number(-sent, context_program(ctx));
            return 0;
        }
    }
    release_ref(v);
    params[1] = nullptr;
    return 0;
}

// params[0] the Net Client, params[1] the value giving the size (taken over). Outputs 0 the Net Client and 1 a
// private copy of the value with its block received from the connection (a value without a block comes back as it
// is); on a failure output 2 alone, the bytes received before it.
int32_t net_client_get_raw(datum** params, exec_context* ctx) {
    if (has_raw_block(params[1]) && !raw_bytes_writable(params[1])) {
        const char* name = params[1]->company->name;
        release_inputs(params, 2);
        return fatal_error(-1, "Error: Worker Get Raw@Net Client cannot fill a %s with bytes\n", name);
    }
    datum* v = copy_datum(params[1], 0);
    params[1] = nullptr;
    if (has_raw_block(v)) {
        int32_t received = recv_all(socket_of(params[0]), v->c.generic.data, v->c.generic.len);
        if (received <= 0) {
            release_ref(v);
            release_inputs(params, 1);
            params[2] = new_whole_number(-received, context_program(ctx));
            return 0;
        }
        if (v->company->type_id == STRING_ID) end_filled_string(v);
    }
    params[1] = v;
    return 0;
}

namespace {

// The connection as the source of a delimited read: the scan looks at bytes where they lie in the socket, and only
// those it keeps are taken out, so whatever follows the delimiter stays there for the next read.
struct socket_source {
    platform_socket socket;
    bool take_failed;  // bytes a peek showed could not be taken out: the connection counts as failed
    int32_t untaken;   // how many of the bytes the scan kept at the failed take stayed in the socket
};

int32_t peek_socket(void* state, char* buffer, int32_t max) {
    auto* source = static_cast<socket_source*>(state);
    // after a failed take the same bytes would be shown again: the scan ends as on a failed receive
    return source->take_failed ? -1 : socket_peek(source->socket, buffer, max);
}

void consume_socket(void* state, int32_t n) {
    auto* source = static_cast<socket_source*>(state);
    char taken[DELIMITED_BLOCK];
    // the bytes are there already, since the peek that showed them waited for them; only a failing connection
    // refuses them
    int32_t got = recv_all(source->socket, taken, n);
    if (got == n) return;
    source->take_failed = true;
    source->untaken = n + got;  // got is minus the bytes taken before the failure
}

}  // namespace

// params[0] the Net Client, params[1] the delimiter (a String, a Whole Number byte, or a List of them; taken over).
// Found: output 0 the Net Client, 1 the data before the delimiter, 2 the delimiter found (the input itself, or the
// List entry that matched). The connection ended first: output 1 every byte received, 3 a No.
int32_t net_client_get_dstring(datum** params, exec_context* ctx) {
    datum* delim = params[1];
    params[1] = nullptr;
    std::vector<delimiter_pattern> patterns = delimiters_of(delim);
    socket_source source{socket_of(params[0]), false, 0};
    delimited_result r =
        read_delimited(patterns, byte_source{peek_socket, consume_socket, &source}, MAX_RECEIVE_COUNT);
    if (r.end == delimited_end::TOO_LONG) {
        release_ref(delim);
        release_inputs(params, 1);
        return fatal_error(-1,
                           "Error: Worker Get DString@Net Client found no delimiter in %lld bytes, more than a "
                           "String holds\n",
                           static_cast<long long>(r.taken));
    }
    program* prog = context_program(ctx);
    if (source.take_failed) {
        // the scan counted the bytes it kept at the failed take (a delimiter it saw among them too): the read
        // failed, and its data is the bytes taken out of the connection
        if (r.end == delimited_end::FOUND) r.data.append(patterns[static_cast<size_t>(r.winner)].bytes);
        r.data.resize(r.data.size() - static_cast<size_t>(source.untaken));
        r.end = delimited_end::SOURCE_FAILED;
    }
    params[1] = make_string(r.data.data(), static_cast<int32_t>(r.data.size()), prog);
    if (r.end == delimited_end::FOUND) {
        // patterns borrow from delim: a String or Whole Number gives itself, a List one of its entries
        datum* winner = patterns[static_cast<size_t>(r.winner)].value;
        params[2] = winner == delim ? delim : add_ref(winner);
        if (winner != delim) release_ref(delim);
        return 0;
    }
    release_ref(delim);
    release_ref(params[0]);
    params[0] = nullptr;
    params[3] = new_yes_no(false, prog);
    return 0;
}

namespace {

constexpr int32_t LISTEN_BACKLOG = 10;
// How long a listener waits after an accept that failed for want of descriptors or memory, instead of spinning.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(10);

// A listening socket and the thread that accepts on it: made by Listen on Port, owned by that thread.
struct listener_data {
    platform_socket socket;             // the listening socket
    datum* handler;                     // the handler Worker, one reference
    program* prog;                      // where Net Clients are made
    worker_def* host_def;               // the host instance's definition: the program's Main
    side_thread side;                   // how a stop wakes the thread out of accept
    std::atomic<bool> stopping{false};  // set by that wake: the socket is shut down, every accept fails now
};

void free_listener(listener_data* l) {
    release_ref(l->handler);
    socket_close(l->socket);
    delete l;
}

// Runs under the engine's side-thread lock, which the listener takes before it closes the socket. The listener
// leaves the list itself once accept failed and a handler call it is in has returned.
bool wake_listener(void* arg) {
    auto* l = static_cast<listener_data*>(arg);
    l->stopping.store(true, std::memory_order_seq_cst);
    socket_shutdown(l->socket);
    return false;
}

bool listener_goes_on(const listener_data* l) {
    return running.load(std::memory_order_seq_cst) != 0 && !l->stopping.load(std::memory_order_seq_cst);
}

// A handler instance still running when its listener ends counts the host down when it finishes, so the host
// records of ended listeners are kept, never freed.
void retire_host(instance* host) {
    static std::mutex mutex;
    static auto* retired = new std::vector<instance*>;
    std::lock_guard guard(mutex);
    retired->push_back(host);
}

// The inputs of the handler that get neither a bound value nor the connection.
int32_t empty_handler_inputs(const worker_value* w) {
    int32_t inputs = std::atomic_ref(w->def->num_inputs).load(std::memory_order_acquire);
    int32_t unbound = 0;
    for (int32_t j = 0; j < inputs; ++j) unbound += j < WORKER_BOUND_INPUTS && w->bound[j] ? 0 : 1;
    return std::max(unbound - 1, 0);
}

// Calls the handler for one connection: its bound values first, the new Net Client (taken over) in the first
// input without one, nothing in the later ones. A builtin handler runs here to its end and its outputs are
// dropped; a custom one runs as an instance on the worker threads. Returns execute_def's code.
int32_t call_handler(listener_data* l, instance* host, datum* client) {
    worker_value* w = worker_value_of(l->handler);
    worker_def* def = w->def;
    int32_t inputs = std::atomic_ref(def->num_inputs).load(std::memory_order_acquire);
    std::vector<datum*> params(static_cast<size_t>(std::max(params_needed(def), 1)), nullptr);
    for (int32_t j = 0; j < inputs; ++j) {
        datum* bound = j < WORKER_BOUND_INPUTS ? w->bound[j] : nullptr;
        if (bound) {
            params[static_cast<size_t>(j)] = add_ref(bound);
        } else if (client) {
            params[static_cast<size_t>(j)] = client;
            client = nullptr;
        }
    }
    release_ref(client);  // every input was bound: the handler is called without the connection
    hold_host_instance(host);
    int32_t code = execute_def_sized(def, 0, host, params.data(), static_cast<int32_t>(params.size()), nullptr,
                                     nullptr);
    if (code == 0) {
        for (datum* output : params) release_ref(output);
    }
    return code;
}

void listener_thread(void* arg) {
    auto* l = static_cast<listener_data*>(arg);
    auto* host = static_cast<instance*>(::operator new(sizeof(instance)));
    init_host_instance(host, l->host_def);
    while (listener_goes_on(l)) {
        platform_socket accepted = socket_accept(l->socket);
        if (accepted == NO_SOCKET) {
            if (socket_accept_failure_lasts()) std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
            continue;
        }
        if (!listener_goes_on(l)) {
            socket_close(accepted);
            break;
        }
        // a negative code was reported and stopped the engine: the loop ends at its next look
        call_handler(l, host, new_net_client(accepted, l->prog));
    }
    flush_thread_profile();
    side_thread_leave(&l->side);
    free_listener(l);
    retire_host(host);
}

}  // namespace

// params[0] the port, params[1] the handler Worker; both taken over. No outputs. A port that cannot be bound is
// reported on standard error through perror("bind"); the other failures say nothing.
int32_t listen_on_port(datum** params, exec_context* ctx) {
    int32_t port = params[0]->c.integers.num_a;
    datum* handler = params[1];
    release_ref(params[0]);
    params[0] = params[1] = nullptr;
    worker_value* w = worker_value_of(handler);
    if (!w || !w->def) {
        release_ref(handler);
        return fatal_error(-1, "Error: Worker Listen on Port was given a Worker that names no worker\n");
    }
    if (int32_t empty = empty_handler_inputs(w); empty > 0 && !(w->def->type & TYPE_CUSTOM)) {
        // a builtin reads every input it has: it would be called on nothing
        const char* name = w->def->name;
        release_ref(handler);
        return fatal_error(-1,
                           "Error: Worker Listen on Port was given the builtin %s as the handler, which would get %d "
                           "empty inputs\n",
                           name, empty);
    }
    platform_socket s = socket_open_stream();
    if (s == NO_SOCKET) {
        release_ref(handler);
        return 0;
    }
    socket_allow_address_reuse(s);
    if (!socket_bind_any(s, port)) {
        perror("bind");
        release_ref(handler);
        socket_close(s);
        return 0;
    }
    // a program made at run time may have no Main: its handlers then report errors as called from here
    program* prog = context_program(ctx);
    worker_def* main_def = deflist_slot(prog->deflist, 0);
    auto* l = new listener_data{s, handler, prog, def_in_use(main_def) ? main_def : ctx->instance->def, {}, {}};
    l->side = side_thread{wake_listener, l, nullptr};
    if (!socket_listen(s, LISTEN_BACKLOG) || !side_thread_join(&l->side)) {
        free_listener(l);
        return 0;
    }
    if (!platform_thread_start(listener_thread, l)) {
        side_thread_leave(&l->side);
        free_listener(l);
    }
    return 0;
}

namespace {

constexpr uint16_t N = NET_CLIENT_ID;

constexpr builtin_row NETWORK_ROWS[] = {
    {"New@Net Client", 2, 1, 0, net_client_new, {STRING_ID, WHOLE_NUMBER_ID}},
    {"Put String@Net Client", 2, 2, 0, net_client_put_string, {N, STRING_ID}},
    {"Get FString@Net Client", 2, 3, 0, net_client_get_fstring, {N, WHOLE_NUMBER_ID}},
    {"Get DString@Net Client", 2, 4, 0, net_client_get_dstring, {N, ANY_TYPE_ID}},
    {"Put Raw@Net Client", 2, 2, 0, net_client_put_raw, {N, ANY_TYPE_ID}},
    {"Get Raw@Net Client", 2, 3, 0, net_client_get_raw, {N, ANY_TYPE_ID}},
    {"Listen on Port", 2, 0, 0, listen_on_port, {WHOLE_NUMBER_ID, WORKER_ID}},
};

}  // namespace

void register_network(program* prog) {
    company* net_client = create_builtin_company(prog, "Net Client", 3, 0);
    net_client->ops = &net_client_datum_ops;
    register_rows(prog, NETWORK_ROWS);
}
