// Writing workers called inside other writing workers of the same store, through the whole engine and under
// contention: the calls join the outermost writer's transaction, so a transfer made of a withdrawal and a deposit
// commits once, and each transfer still fails once at most however many run at once. The deposit also counts its
// moves in a store that the transfer does not use, which joins the transfer's transaction as well.
#include <cstdio>
#include <string>

#include "engine/stores.h"
#include "engine_run_support.h"

namespace {

constexpr int32_t TRANSFERS = 300;

const char* const PROGRAM =
    "Setup(0,1)\n|:\n    Init Store[\"Bank\"]\n    Init Store[\"Log\"]\n    out(0) <- \"ready\"\n:|\n\n"
    "Open(1,1) uses Bank, Log\n|:\n"
    "    Bank::a <- 100000\n    Bank::b <- 0\n    Bank::transfers <- 0\n    Log::moves <- 0\n"
    "    out(0) <- in(0)\n:|\n\n"
    "Withdraw(1,1) uses Bank\n|:\n    Bank::a <- -[Bank::a, in(0)]\n    out(0) <- in(0)\n:|\n\n"
    "Deposit(1,1) uses Bank, Log\n|:\n"
    "    Bank::b <- +[Bank::b, in(0)]\n    Log::moves <- +[Log::moves, 1]\n    out(0) <- in(0)\n:|\n\n"
    "Transfer(1,1) uses Bank\n|:\n"
    "    Bank::transfers <- +[Bank::transfers, 1]\n    out(0) <- Deposit[Withdraw[in(0)]]\n:|\n\n"
    "Spread(1,1)\n|:\n"
    "    n <- in(0)\n    out(0) <- n\n    If[=[n, 1]]\n    |: Transfer[n] :|\n"
    "    |:\n        h <- /[n, 2]\n        Spread[h]\n        Spread[-[n, h]]\n    :|\n:|\n\n"
    "Totals(1,1) uses Bank, Log\n|:\n"
    "    Print[Append[Append[Append[Append[Append[Append[Bank::a, \" \"], Bank::b], \" \"], Bank::transfers],"
    " \" \"], Log::moves]]\n"
    "    out(0) <- in(0)\n:|\n\n"
    "Main(0,0)\n|:\n"
    "    Setup[] |: Open[~] |: Spread[%N%] |: Totals[~] :| :| :|\n"
    ":|\n";

struct nested_transfers : ::testing::TestWithParam<int32_t> {};

TEST_P(nested_transfers, commit_once_with_the_outer_worker) {
    std::string text = PROGRAM;
    text.replace(text.find("%N%"), 3, std::to_string(TRANSFERS));
    int64_t retries = 0;
    std::string out = program_lines(run_text(text, GetParam()), &retries);
    std::string n = std::to_string(TRANSFERS);
    EXPECT_EQ(out, std::to_string(100000 - TRANSFERS) + " " + n + " " + n + " " + n + "\n");
    EXPECT_LE(retries, TRANSFERS);
    EXPECT_EQ(waiting_retries(), 0);
    EXPECT_EQ(privileged_transactions(), 0);
    std::printf("%d nested transfers, %lld retries\n", TRANSFERS, static_cast<long long>(retries));
}

INSTANTIATE_TEST_SUITE_P(threads, nested_transfers, ::testing::Values(1, 8));

}  // namespace
