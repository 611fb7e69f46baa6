// Global stores through the whole engine: a program text parsed and run on several threads, whose writing
// workers conflict all the time. Retries print their line; everything else must come out exact.
#include <string>

#include "engine/stores.h"
#include "engine_run_support.h"

namespace {

constexpr int32_t ACCOUNTS = 16;

std::string setup_worker(const std::string& store) {
    return "Setup(0,1)\n|:\n    Init Store[\"" + store + "\"]\n    out(0) <- \"ready\"\n:|\n\n";
}

// Splits n into halves down to single calls of Leaf, and ends only when all of them have ended.
const char* const SPREAD_WORKER =
    "Spread(1,1)\n|:\n"
    "    n <- in(0)\n"
    "    out(0) <- n\n"
    "    If[=[n, 1]]\n"
    "    |: Leaf[n] :|\n"
    "    |:\n"
    "        h <- /[n, 2]\n"
    "        Spread[h]\n"
    "        Spread[-[n, h]]\n"
    "    :|\n"
    ":|\n\n";

std::string account(int32_t k) { return "Bank::v" + std::to_string(k); }

// The sum of every account, read in one transaction.
std::string sum_of_accounts() {
    std::string sum = account(0);
    for (int32_t k = 1; k < ACCOUNTS; ++k) sum = "+[" + sum + ", " + account(k) + "]";
    return sum;
}

// Transfer<k> moves in(0) from account k to account k + 1, after checking the total it sees; its writes wait for
// the check, so the total is read before them.
std::string transfer_worker(int32_t k, int32_t total) {
    std::string to = account((k + 1) % ACCOUNTS);
    return "Transfer" + std::to_string(k) + "(1,1) uses Bank\n|:\n" +
           "    t <- " + sum_of_accounts() + "\n" +
           "    a <- " + account(k) + "\n" +
           "    b <- " + to + "\n" +
           "    If[=[t, " + std::to_string(total) + "]]\n" +
           "    |:\n" +
           "        " + account(k) + " <- -[a, in(0)]\n" +
           "        " + to + " <- +[b, in(0)]\n" +
           "    :|\n" +
           "    |: Print[Append[\"bad total \", t]] :|\n" +
           "    out(0) <- in(0)\n:|\n\n";
}

constexpr int32_t CHAINS = 8;
constexpr int32_t STEP_TRANSFERS = 20;

// Leaf runs STEP_TRANSFERS transfers one after another; Chain runs n Leaf steps one after another; Eight runs
// CHAINS chains at once. So at most CHAINS transactions are alive at any time, as with that many threads of
// transfers. (Every instance takes its snapshots when it is created: launching all transfers at once would make
// each commit a conflict for all the others.)
std::string bank_program(int32_t steps, int32_t opening) {
    std::string text = setup_worker("Bank");
    text += "Open(1,1) uses Bank\n|:\n";
    for (int32_t k = 0; k < ACCOUNTS; ++k) text += "    " + account(k) + " <- " + std::to_string(opening) + "\n";
    text += "    out(0) <- in(0)\n:|\n\n";
    text += "Total(1,1) uses Bank\n|:\n    out(0) <- " + sum_of_accounts() + "\n:|\n\n";
    for (int32_t k = 0; k < ACCOUNTS; ++k) text += transfer_worker(k, ACCOUNTS * opening);
    text += "Leaf(1,1)\n|:\n    out(0) <- in(0)\n    ";
    for (int32_t k = 0; k < STEP_TRANSFERS; ++k) {
        text += "Transfer" + std::to_string(k % ACCOUNTS) + "[" + std::to_string(k % 7 + 1) + "] |:\n    ";
    }
    for (int32_t k = 0; k < STEP_TRANSFERS; ++k) text += ":| ";
    text += "\n:|\n\n";
    text += "Chain(1,1)\n|:\n"
            "    n <- in(0)\n"
            "    out(0) <- n\n"
            "    If[=[n, 0]]\n"
            "    |: :|\n"
            "    |: Leaf[n] |: Chain[-[n, 1]] :| :|\n"
            ":|\n\n";
    text += "Eight(1,1)\n|:\n    out(0) <- in(0)\n";
    for (int32_t c = 0; c < CHAINS; ++c) text += "    Chain[" + std::to_string(steps) + "]\n";
    text += ":|\n\n";
    text += "Main(0,0)\n|:\n"
            "    Setup[] |:\n"
            "        Open[~] |:\n"
            "            Eight[~] |:\n"
            "                Print[Append[\"total \", Total[~]]]\n"
            "            :|\n"
            "        :|\n"
            "    :|\n"
            ":|\n";
    return text;
}

#if defined(__SANITIZE_THREAD__)
constexpr int32_t BANK_STEPS = 63;  // 10,080 transfers: the race detector makes each one far slower
#else
constexpr int32_t BANK_STEPS = 625;  // 8 chains of 625 steps of 20 transfers: 100,000 in all
#endif

TEST(engine_bank, transfers_on_eight_threads_keep_every_total_exact) {
    int64_t retries = 0;
    std::string out = program_lines(run_text(bank_program(BANK_STEPS, 1000), 8), &retries);
    EXPECT_EQ(out, "total 16000\n");
    std::printf("%d transfers, %lld retries\n", CHAINS * BANK_STEPS * STEP_TRANSFERS, static_cast<long long>(retries));
}

// Many calls at once of workers that increment variables: each conflict reruns the worker, none is lost. All of
// them are created before the first commits, so every commit is a conflict for all the others still running:
// retried against each other the retries would grow with the square of the count (some 20,000 for each variable
// here, and with several threads a run could starve the privileged call for good). Failed calls wait in line for
// the privilege of their stores instead, so each one fails once at most. A worker of one store does not wait for
// the privilege of another; Both uses the two stores and waits for either. One run per test: the engine start
// resets the datum pool, so what an earlier run left in it would count as leaked.
constexpr int32_t INCREMENTS = 200;

struct concurrent_increments : ::testing::TestWithParam<int32_t> {};

TEST_P(concurrent_increments, all_count_and_fail_once_at_most) {
    std::string text = "Setup(0,1)\n|:\n    Init Store[\"A\"]\n    Init Store[\"B\"]\n    out(0) <- \"ready\"\n:|\n\n"
                       "Start(1,1) uses A, B\n|:\n"
                       "    A::n <- 0\n    A::both <- 0\n    B::n <- 0\n    B::both <- 0\n    out(0) <- in(0)\n:|\n\n"
                       "IncA(1,1) uses A\n|:\n    A::n <- +[A::n, 1]\n    out(0) <- in(0)\n:|\n\n"
                       "IncB(1,1) uses B\n|:\n    B::n <- +[B::n, 1]\n    out(0) <- in(0)\n:|\n\n"
                       "Both(1,1) uses A, B\n|:\n"
                       "    A::both <- +[A::both, 1]\n    B::both <- +[B::both, 1]\n    out(0) <- in(0)\n:|\n\n"
                       "Leaf(1,1)\n|:\n    IncA[in(0)]\n    IncB[in(0)]\n    Both[in(0)]\n    out(0) <- in(0)\n:|\n\n"
                       "Read(1,1) uses A, B\n|:\n"
                       "    Print[Append[Append[Append[Append[A::n, \" \"], B::n], \" \"], +[A::both, B::both]]]\n"
                       "    out(0) <- in(0)\n:|\n\n" +
                       std::string(SPREAD_WORKER) +
                       "Main(0,0)\n|:\n"
                       "    Setup[] |: Start[~] |: Spread[" + std::to_string(INCREMENTS) + "] |: Read[~] :| :| :|\n"
                       ":|\n";
    int64_t retries = 0;
    std::string out = program_lines(run_text(text, GetParam()), &retries);
    EXPECT_EQ(out, std::to_string(INCREMENTS) + " " + std::to_string(INCREMENTS) + " " +
                       std::to_string(2 * INCREMENTS) + "\n");
    EXPECT_LT(retries, 3 * INCREMENTS);
    EXPECT_EQ(waiting_retries(), 0);
    EXPECT_EQ(privileged_transactions(), 0);
    std::printf("%d increments, %lld retries\n", 3 * INCREMENTS, static_cast<long long>(retries));
}

INSTANTIATE_TEST_SUITE_P(threads, concurrent_increments, ::testing::Values(1, 4, 8));

}  // namespace
