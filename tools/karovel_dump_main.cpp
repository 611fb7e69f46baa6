// karovel_dump: prints a compiled program file (written by karovel_cmd -c) as text, or says why it refuses it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/compiled_reader.h"

namespace {

constexpr const char* USAGE_TEXT = "Usage: karovel_dump [--workers] <compiled-file>\n";

// Appends to bytes in chunks of up to 65536; after a failed read it returns false with the part
// already read left in bytes.
bool read_whole_file(const char* path, std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    // fread gives 0 both at end of file and on an error, so the stream is asked which it was,
    // before fclose ends it.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool workers_only = argc == 3 && std::strcmp(argv[1], "--workers") == 0;
    // A lone "--workers" gives argc 2, so it is taken as the file's path; three arguments with
    // another first word still expect 2 and get the usage text.
    if (argc != 2 + (workers_only ? 1 : 0)) {
        std::fputs(USAGE_TEXT, stderr);
        return 2;
    }
    const char* path = argv[argc - 1];
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, bytes)) {
        std::fprintf(stderr, "karovel_dump: %s: cannot be read: %s\n", path, std::strerror(errno));
        return 1;
    }
    // An empty file arrives here as size 0, with a data pointer that may be null.
    compiled_read read = read_compiled_program(bytes.data(), bytes.size());
    if (!read.error.empty()) {
        std::fprintf(stderr, "karovel_dump: %s: %s\n", path, read.error.c_str());
        return 1;
    }
    std::fputs(format_compiled_program(read.file, workers_only).c_str(), stdout);
    return 0;
}
