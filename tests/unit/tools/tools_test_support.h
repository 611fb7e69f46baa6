#pragma once
// Programs for the compiled-file tests, built with the model's own operations and without the builtins, so that
// every byte of the file is known. Programs are never freed; they stay reachable for the leak checker.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/program.h"
#include "model/worker_def.h"
#include "runtime/datum.h"
#include "runtime/pool.h"
#include "tools/program_writer.h"

namespace tools_test {

inline std::vector<void*>& kept_alive() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

inline program* empty_program() {
    program* prog = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    kept_alive().push_back(prog);
    return prog;
}

inline worker_def* custom(program* prog, const char* name, int32_t inputs = 0, int32_t outputs = 0) {
    return create_worker(prog, name, inputs, outputs, TYPE_CUSTOM);
}

// A body with one entry of each kind the writer treats apart: a constant of company 1, a call of `callee`, a
// global read of the first store, an input, a control wire into the call.
struct sample {
    program* prog;
    worker_def* main_def;
    worker_def* callee;
};

inline sample sample_program() {
    init_datum_pool();
    program* prog = empty_program();
    create_company(prog, "Zero", 0, 0, 0);
    company* text = create_company(prog, "Text", 0, 0, 0);
    worker_def* callee = create_worker(prog, "Show", 1, 1, 0);
    worker_def* main_def = custom(prog, "Main");
    main_def->num_uses = 1;
    main_def->uses = static_cast<char**>(malloc(sizeof(char*)));
    main_def->uses[0] = strdup("Config");

    int32_t constant = generic_add_to_def(main_def, "\"hi\"", 1, ENTRY_CONSTANT, 0, 1, 1.0f, 1.0f);
    main_def->implementation.body->worker_list[constant].value_index.constant = new_datum(text, UNION_INTEGERS, 0);
    int32_t call = add_worker_call(main_def, callee, 1.0f, 1.0f);
    int32_t global = add_global_get(main_def, "Config::v", 1.0f, 1.0f);
    add_input(main_def, "in(2)", 2, 1.0f, 1.0f);
    add_wire(main_def, constant, 0, call, 0);
    add_wire(main_def, global, 0, call, -1);
    main_def->implementation.body->worker_list[call].null_input = 1;
    return {prog, main_def, callee};
}

inline uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes.at(at)) | (static_cast<uint32_t>(bytes.at(at + 1)) << 8) |
           (static_cast<uint32_t>(bytes.at(at + 2)) << 16) | (static_cast<uint32_t>(bytes.at(at + 3)) << 24);
}
inline uint16_t le16(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}
inline float lef32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t bits = le32(bytes, at);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline std::vector<uint8_t> encoded(program* prog) {
    encoded_program e = encode_program(prog);
    EXPECT_EQ(e.error, "");
    return e.bytes;
}

}  // namespace tools_test
