// The flag of the one-thread policy.
#include "runtime/thread_policy.h"

std::atomic<bool> one_thread_policy_on{false};
std::atomic<bool> alone_run_goes_on{false};

void set_one_thread_policy(bool on) {
    if (!on) alone_run_goes_on.store(false, std::memory_order_seq_cst);
    one_thread_policy_on.store(on, std::memory_order_seq_cst);
}
