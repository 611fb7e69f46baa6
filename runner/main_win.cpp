// The windowed program. It sees its command line as one text, as a windowed entry point is given it, and splits
// that text itself: the words of argv are joined with single spaces first, so a word that holds a space becomes
// two words, and only the first 9 words count.
#include <cstdio>
#include <string>
#include <vector>

#include "runner/run_sequence.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string command_line = join_command_line(argc, argv);
    std::vector<char*> words = split_windowed_command_line(command_line.data());
    return run_karovel(static_cast<int>(words.size()), words.data(), default_runner_calls());
}
