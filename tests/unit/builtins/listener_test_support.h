#pragma once
// What the tests of Listen on Port share: a port nobody listens on, and a handler that sends one text to each
// connection it is given.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "builtins/reflection.h"
#include "model/lookup.h"
#include "model/program.h"
#include "platform/socket.h"
#include "runtime/datum.h"

// A loopback port that was free a moment ago: the system's choice for a socket bound to port 0.
inline int32_t free_port() {
    platform_socket probe = socket_open_stream();
    EXPECT_TRUE(socket_bind_any(probe, 0));
    sockaddr_in a;
    socklen_t size = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size);
    socket_close(probe);
    return ntohs(a.sin_port);
}

// A Worker value of Put String@Net Client with the text bound to its second input (taken over), or null when the
// builtin is missing: each connection gets the text, and the dropped outputs close it.
inline datum* sending_handler(program* prog, datum* text) {
    char name[] = "Put String@Net Client";
    worker_def* put_string = nullptr;
    find_worker(name, nullptr, nullptr, prog, &put_string);
    EXPECT_NE(put_string, nullptr);
    if (!put_string) {
        release_ref(text);
        return nullptr;
    }
    datum* handler = make_worker_value(put_string, prog);
    worker_value_of(handler)->bound[1] = text;
    return handler;
}
