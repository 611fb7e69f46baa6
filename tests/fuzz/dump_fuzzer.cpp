// Fuzz target over the compiled file reader behind karovel_dump: any bytes are read, and what is read whole is
// printed both ways, as karovel_dump prints it.
#include <cstddef>
#include <cstdint>

#include "tools/compiled_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    compiled_read read = read_compiled_program(data, size);
    if (read.error.empty()) {
        format_compiled_program(read.file, false);
        format_compiled_program(read.file, true);
    }
    return 0;
}
