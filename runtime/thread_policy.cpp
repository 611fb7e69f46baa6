// The flag of the one-thread policy.
#include "runtime/thread_policy.h"

std::atomic<bool> one_thread_policy_on{false};

void set_one_thread_policy(bool on) { one_thread_policy_on.store(on, std::memory_order_seq_cst); }
