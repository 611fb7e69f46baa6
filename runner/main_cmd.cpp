#include "runner/run_sequence.h"

int main(int argc, char** argv) { return run_karovel(argc, argv, default_runner_calls()); }
