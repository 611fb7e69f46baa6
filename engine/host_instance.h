#pragma once
// The calling instance of handler workers that a listener or window thread starts: an instance with no call states,
// owned by that thread, that no worker created. Outputs delivered to it are released; the cleanup_check that a
// finished handler instance makes on it only counts its hold down.
#include <cstdint>

struct instance;
struct worker_def;

// Makes *host a host instance for calls made on behalf of def (whose program the handlers' values are made in).
// host points at storage for an instance record that the caller owns (e.g. in its thread's frame).
void init_host_instance(instance* host, worker_def* def);
// Raises the host's hold again before a handler call, so that the handlers' ends never count it down to 0.
void hold_host_instance(instance* host);
// Whether inst is a host instance (it has no call states).
bool is_host_instance(const instance* inst);
