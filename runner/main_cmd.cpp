// The console program: the C run time's words go straight to the run sequence.
#include <cstdio>

#include "runner/run_sequence.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_karovel(argc, argv, default_runner_calls());
}
