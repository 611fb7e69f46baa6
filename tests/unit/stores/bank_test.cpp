// Transfers between the accounts of one store from several threads at once: every transaction sees a consistent
// moment of the store, conflicting commits retry, and no money is made or lost.
#include <atomic>
#include <random>
#include <thread>

#include "stores_support.h"

namespace {

constexpr int32_t ACCOUNTS = 16;
constexpr int32_t OPENING_BALANCE = 1000;

struct bank_result {
    int64_t retries = 0;
    int32_t worst_attempts = 0;  // most attempts one transfer needed
    int64_t inexact_totals = 0;
};

struct bank_fixture : stores_fixture {
    worker_def* transfer = nullptr;

    void open_bank() {
        init_store("Bank");
        std::vector<std::string> entries;
        for (int32_t k = 0; k < ACCOUNTS; ++k) entries.push_back("Bank::v" + std::to_string(k));
        for (int32_t k = 0; k < ACCOUNTS; ++k) entries.push_back("Bank::v" + std::to_string(k) + "<<");
        transfer = create_worker(prog, "Transfer", 0, 0, TYPE_CUSTOM);
        transfer->num_uses = 1;
        transfer->uses = new char*[1]{strdup("Bank")};
        for (int32_t k = 0; k < ACCOUNTS; ++k) {
            add_global_get(transfer, entries[static_cast<size_t>(k)].c_str(), 0, 0);
        }
        for (int32_t k = 0; k < ACCOUNTS; ++k) {
            std::string text = "Bank::v" + std::to_string(k);
            add_global_set(transfer, text.c_str(), 0, 0);
        }
        for (int32_t k = 0; k < ACCOUNTS; ++k) put("Bank", {{"v" + std::to_string(k), OPENING_BALANCE}});
    }

    // One transfer, retried until it commits; counts what it saw into r. A retry passes on its attempt count, as
    // the engine does, unless privilege is off.
    void one_transfer(std::mt19937& rng, bank_result& r, bool privilege) {
        int32_t from = static_cast<int32_t>(rng() % ACCOUNTS);
        int32_t to = static_cast<int32_t>((from + 1 + rng() % (ACCOUNTS - 1)) % ACCOUNTS);
        int32_t amount = static_cast<int32_t>(rng() % 50);
        for (int32_t attempt = 0;; ++attempt) {
            instance* inst = begin(transfer, privilege ? attempt : 0);
            int32_t balances[ACCOUNTS];
            int64_t total = 0;
            for (int32_t k = 0; k < ACCOUNTS; ++k) total += balances[k] = read(inst, k);
            if (total != int64_t{ACCOUNTS} * OPENING_BALANCE) ++r.inexact_totals;
            write(inst, ACCOUNTS + from, balances[from] - amount);
            write(inst, ACCOUNTS + to, balances[to] + amount);
            if (end(inst)) {
                r.worst_attempts = std::max(r.worst_attempts, attempt + 1);
                return;
            }
            ++r.retries;
        }
    }

    bank_result run_bank(int32_t threads, int32_t transfers, bool privilege) {
        std::vector<bank_result> results(static_cast<size_t>(threads));
        std::vector<std::thread> pool;
        for (int32_t t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::mt19937 rng(static_cast<uint32_t>(t + 1));
                for (int32_t i = t; i < transfers; i += threads) {
                    one_transfer(rng, results[static_cast<size_t>(t)], privilege);
                }
            });
        }
        for (std::thread& th : pool) th.join();
        bank_result all;
        for (const bank_result& r : results) {
            all.retries += r.retries;
            all.worst_attempts = std::max(all.worst_attempts, r.worst_attempts);
            all.inexact_totals += r.inexact_totals;
        }
        return all;
    }

    int64_t committed_total() {
        int64_t total = 0;
        for (int32_t k = 0; k < ACCOUNTS; ++k) total += committed("Bank", "v" + std::to_string(k));
        return total;
    }
};

TEST_F(bank_fixture, eight_threads_of_transfers_keep_every_total_exact) {
    open_bank();
    bank_result r = run_bank(8, 100000, true);
    EXPECT_EQ(r.inexact_totals, 0);
    EXPECT_EQ(committed_total(), int64_t{ACCOUNTS} * OPENING_BALANCE);
    // how fair the retries were: without privileged runs one transfer of such a run needed 943 attempts
    std::printf("retries %lld, worst attempts %d\n", static_cast<long long>(r.retries), r.worst_attempts);
}

}  // namespace
