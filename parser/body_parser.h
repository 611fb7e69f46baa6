#pragma once
// Worker bodies: expressions turned into entries and wires of a custom worker.
#include <cstdint>
#include <string_view>

struct worker_def;

constexpr int32_t MAX_EXPRESSION_OUTPUTS = 32;
constexpr int32_t MAX_EXPRESSION_INPUTS = 32;
constexpr int32_t MAX_BLOCK_DEPTH = 32;
// Inputs written as expressions are parsed by a nested run; deeper nesting than this is a syntax error.
constexpr int32_t MAX_INPUT_NESTING = 64;

// One collected expression. An input whose data() is null stands for the previous output (output 0 of the
// expression completed just before it on the same line).
struct expression {
    int32_t num_outputs = 0;
    std::string_view outputs[MAX_EXPRESSION_OUTPUTS];
    int32_t num_inputs = 0;
    std::string_view inputs[MAX_EXPRESSION_INPUTS];
    std::string_view name;
    bool call = false;  // the expression has an input list, before or after its name
};

// The blocks an expression waits in: the top one is the block's entry and the output number it waits for.
struct block_view {
    int32_t depth = 0;
    const int32_t* entries = nullptr;
    const int32_t* outputs = nullptr;
};

// Parses a body's text (not modified; the texts that entries keep are copied) into def's body and returns the entry
// index of the last expression completed (0 when none was). enclosing is the block stack of the caller: none for
// a worker's own body, the caller's for the text of an input. Syntax errors end the load (end_load).
int32_t parse_body(worker_def* def, std::string_view text, block_view enclosing);

// Adds one expression's entry, its inputs (each parsed as a nested body), its output targets and its block wires;
// returns the entry index. previous is the entry whose output 0 an input of null data() stands for. nesting counts
// the nested runs above this one.
int32_t add_expression(worker_def* def, const expression& expr, block_view blocks, int32_t previous,
                       int32_t nesting = 0);
