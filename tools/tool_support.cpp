// Loading quietly, writing the output, and running dot for the program-seeing tools.
#include "tools/tool_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/load_error.h"
#include "parser/loader.h"

// POSIX leaves this declaration to the program; the array is handed to dot so that it runs with
// the tool's environment.
extern char** environ;

namespace {

bool plain_format(const std::string& format) {
    if (format.empty()) return false;
    for (char c : format) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text: if 4 of 10 bytes go out, the next turn starts at
        // byte 4 with 6 left.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The loader's progress lines, which a tool leaves out; everything else it printed goes to standard error.
constexpr const char* PROGRESS_PREFIXES[] = {"Loading program ", "Reading text program", "Size: ",
                                             "initpredefworkers()", "parse\n"};

std::FILE* captured_load = nullptr;  // the loader's standard output while a tool loads; one load at a time
// Duplicate of the real descriptor 1; it has a meaning only while captured_load is not null.
int saved_stdout = -1;

bool progress_line(const std::string& line) {
    for (const char* prefix : PROGRESS_PREFIXES) {
        // rfind from position 0 tests the start of the line only. The newline in the last prefix
        // keeps a line such as "parse error" from counting as progress.
        if (line.rfind(prefix, 0) == 0) return std::string_view(prefix) != "parse\n" || line == "parse\n";
    }
    return false;
}

// Gives standard output back and copies what the load printed, progress lines left out, to standard error.
void end_capture() {
    if (!captured_load) return;
    // Text still in the stdio buffer belongs to the capture; flushed after dup2 it would land on
    // the real standard output.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    // Descriptor 1 shared this file's offset, so the loader's writes left it at the end.
    std::rewind(captured_load);
    std::string line;
    for (int c; (c = std::fgetc(captured_load)) != EOF;) {
        line += static_cast<char>(c);
        if (c != '\n') continue;
        if (!progress_line(line)) std::fputs(line.c_str(), stderr);
        line.clear();
    }
    // A last line without a newline is copied without the progress test.
    if (!line.empty()) std::fputs(line.c_str(), stderr);
    std::fclose(captured_load);
    captured_load = nullptr;
    std::fflush(stderr);
}

// A syntax error ends the tool with the loader's status, as it ends the interpreter.
[[noreturn]] void exit_after_load_error(int status) {
    // The captured text sits in a temporary file that goes away at exit, so it has to be copied
    // out first.
    end_capture();
    std::exit(status);
}

}  // namespace

program* load_quietly(const char* path, void (*add_builtins)(program*)) {
    // Whatever the tool has already buffered must leave before descriptor 1 is redirected, or it
    // would be taken for loader output.
    std::fflush(stdout);
    captured_load = std::tmpfile();
    saved_stdout = captured_load ? dup(STDOUT_FILENO) : -1;
    if (saved_stdout < 0 || dup2(fileno(captured_load), STDOUT_FILENO) < 0) {
        if (captured_load) std::fclose(captured_load);
        captured_load = nullptr;
        // With no capture possible the load still goes ahead, its progress lines staying on
        // standard output.
        return load_program(path, add_builtins);
    }
    set_load_exit_hook(exit_after_load_error);
    program* prog = load_program(path, add_builtins);
    set_load_exit_hook(nullptr);
    end_capture();
    return prog;
}

bool write_text_output(const std::string& text, const std::string& path, const char* tool) {
    if (path.empty()) {
        bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
        if (!ok) std::fprintf(stderr, "%s: standard output could not be written\n", tool);
        return ok;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "%s: %s: cannot be created: %s\n", tool, path.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write; it also flushes,
    // and can fail there.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "%s: %s: cannot be written\n", tool, path.c_str());
    return ok;
}

bool render_with_dot(const std::string& dot_text, const std::string& format, const std::string& path) {
    if (!plain_format(format)) {
        std::fprintf(stderr, "karovel_graph: -T %s: not a Graphviz output format\n", format.c_str());
        return false;
    }
    int to_dot[2];
    if (pipe(to_dot) != 0) {
        std::fprintf(stderr, "karovel_graph: cannot run dot: %s\n", std::strerror(errno));
        return false;
    }
    std::string format_word = "-T" + format;
    std::vector<char*> words{const_cast<char*>("dot"), format_word.data()};
    // words holds pointers into format_word and out_word, so both strings must live unchanged
    // until the spawn.
    std::string out_word = "-o" + path;
    if (!path.empty()) words.push_back(out_word.data());
    words.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_dot[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_dot[0]);
    // If dot kept the write end, it would hold its own input open and never see end of file.
    posix_spawn_file_actions_addclose(&actions, to_dot[1]);
    pid_t child = 0;
    std::fflush(stdout);
    int spawned = posix_spawnp(&child, "dot", &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Once dot ends, no reader is left, so a write fails instead of blocking on a full pipe.
    close(to_dot[0]);
    if (spawned != 0) {
        close(to_dot[1]);
        std::fprintf(stderr, "karovel_graph: cannot run dot (is Graphviz installed?): %s\n", std::strerror(spawned));
        return false;
    }
    // dot may end early (a bad format): its end of the pipe closing must not end this process
    signal(SIGPIPE, SIG_IGN);
    bool written = write_all(to_dot[1], dot_text);
    // Closing gives dot the end of its input; waiting first would leave both processes waiting for
    // each other.
    close(to_dot[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !written) {
        std::fprintf(stderr, "karovel_graph: dot -T%s failed\n", format.c_str());
        return false;
    }
    return true;
}
