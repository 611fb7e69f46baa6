// Worker bodies: a character-level state machine collects each expression, and add_expression turns it into
// entries and wires. Inputs written as expressions are parsed by a nested run on their own text.
#include "parser/body_parser.h"

#include <cstdio>
#include <string>

#include "model/load_error.h"
#include "model/source_location.h"
#include "model/source_places.h"
#include "model/lookup.h"
#include "model/program.h"
#include "model/worker_def.h"
#include "parser/parse_report.h"

namespace {

// STATE_NAMES is indexed by these values, so the order and number of states here must stay in step
// with that table.
enum body_state : int32_t {
    STATE_NULL,
    STATE_OUT,
    STATE_BETWEEN_OUT,
    STATE_BEFORE_WORK,
    STATE_PRE_INPUT,
    STATE_BETWEEN_PRE_INPUT,
    STATE_WORKER,
    STATE_INPUT,
    STATE_BETWEEN_INPUT,
    STATE_AFTER_INPUT,
    STATE_BLOCK_FIND,
    STATE_COMMENT,
};

// The names that the "State is" error prints; the comment state has none.
const char* const STATE_NAMES[] = {"Null",   "Out",   "Between Out",   "Before Work", "Pre Input",  "Between Pre-Input",
                                   "Worker", "Input", "Between Input", "After Input", "Block Find", ""};

// Handed to the adders as both x and y, so calls and values share one drawing position and output
// targets another; wires refer to entries by index, not by position.
constexpr float CALL_POSITION = 1.0f;    // calls and values
constexpr float TARGET_POSITION = 2.0f;  // output targets

// The marker is a view with a null pointer, not an empty one. cut_here returns a zero-length view
// that still points into the text, so an empty piece of text is not mistaken for the previous
// output.
bool is_previous_output(std::string_view input) { return input.data() == nullptr; }

// "1 input", "2 inputs": a count and its noun, for the error lines.
std::string count_of(int32_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Passes no place of its own, so the error falls back on the place last noted; that is why
// add_expression and add_output_target note their position before they add anything.
[[noreturn]] void body_full(const worker_def* def) {
    parse_fail_at(nullptr, "worker " + std::string(def->name) + " is too big: a body holds at most " +
                               std::to_string(BODY_MAX_ENTRIES) + " entries and " + std::to_string(BODY_MAX_WIRES) +
                               " wires",
                  report_target::printed, -1,
               parse_text("Syntax Error: Worker %s is too big: a body holds at most %d entries and %d wires\n",
                          def->name, BODY_MAX_ENTRIES, BODY_MAX_WIRES));
}

// Ends the load when an adder could not add; otherwise returns the index.
int32_t checked(const worker_def* def, int32_t index, const std::string& text) {
    // BODY_FULL is negative too, so it has to be told apart before the general test below, which
    // would otherwise report a full body as a bad input or output number.
    if (index == BODY_FULL) body_full(def);
    if (index < 0) {
        parse_fail_at(nullptr, text + " names an input or output number above 65534", report_target::printed, -1,
                   parse_text("Syntax Error: %s in worker %s names an input or output number above 65534\n",
                              text.c_str(), def->name));
    }
    return index;
}

// Every wire the parser makes goes through here. add_wire returns an index or BODY_FULL, so a
// negative result means that there is no room.
void wire_to(worker_def* def, int32_t from, int32_t output, int32_t to, int32_t input) {
    if (add_wire(def, from, output, to, input) < 0) body_full(def);
}

// A value whose text starts with "{", a double quote or a digit, or is exactly Yes or No, is a constant.
bool is_constant_text(std::string_view name) {
    // These two must match as a whole: Yes is a constant, while Yesterday goes on to the tests for
    // names. A leading sign does not make a constant either, so -5 is not one here.
    if (name == "Yes" || name == "No") return true;
    if (name.empty()) return false;
    char c = name[0];
    return c == '{' || c == '"' || (c >= '0' && c <= '9');
}

// The number after the first "(" as atoi reads it (0 when no digits follow), or -1 without a "(".
int64_t number_after_paren(std::string_view name) {
    size_t paren = name.find('(');
    if (paren == std::string_view::npos) return -1;
    size_t i = paren + 1;
    while (i < name.size() && (name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))) ++i;
    bool negative = false;
    // A negative number comes back below zero, which add_expression_entry treats like a name
    // without a parenthesis: (3) gives 3 and (-3) gives -3, and only the first is taken as an
    // input of the worker.
    if (i < name.size() && (name[i] == '-' || name[i] == '+')) negative = name[i++] == '-';
    int64_t value = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        // Digits stop counting once the value reaches INT32_MAX, so a long run of them cannot
        // overflow the 64-bit value: 99999999999 stops at 9999999999, which is still far above any
        // number an adder accepts.
        if (value < INT32_MAX) value = value * 10 + (name[i] - '0');
    }
    return negative ? -value : value;
}

// The start of a long name, for a message.
std::string name_start(std::string_view name) {
    constexpr size_t SHOWN = 40;
    return name.size() <= SHOWN ? std::string(name) : std::string(name.substr(0, SHOWN)) + "...";
}

// An entry keeps at most MAX_NAME_LENGTH characters of its text, so two longer names of locals or global variables
// that begin alike would be one value: such a name is refused.
void check_name_length(const worker_def* def, std::string_view name) {
    if (name.size() <= static_cast<size_t>(MAX_NAME_LENGTH)) return;
    parse_fail(report_target::printed, -1,
               parse_text("Syntax Error: The name %s in worker %s is %zu characters long; a name holds at most %d\n",
                          name_start(name).c_str(), def->name, name.size(), static_cast<int>(MAX_NAME_LENGTH)));
}

// "::name" refers to the first store of the uses list, so a worker that names no store cannot write it.
void check_store_declared(const worker_def* def, const std::string& target) {
    // rfind with position 0 looks at the start of the text alone, so this tests for a leading
    // "::". A target with a store name before the "::" passes.
    if (def->num_uses == 0 && target.rfind("::", 0) == 0) {
        parse_fail_at(nullptr, "worker " + std::string(def->name) + " writes " + target + " but uses no global store",
                      report_target::printed, -1,
                   parse_text("Error: Worker %s writes the global variable %s but is not declared to use any global "
                              "store\n",
                              def->name, target.c_str()));
    }
}

[[noreturn]] void report_missing_worker(const expression& expr, const std::string& name) {
    // Reports the error line itself instead of through parse_fail_at, because the boxed lines
    // about the inputs still have to be shown before end_load stops the load.
    report_load_error_at(expr.name.data(), "no worker named " + name + ", nor a method of that name with " +
                                               count_of(expr.num_inputs, "input") + " and at least " +
                                               count_of(expr.num_outputs, "output"));
    show_parse_text(report_target::boxed,
                    parse_text("Could not find a worker named %s or a method of the same name with %d inputs and at "
                               "least %d outputs\n",
                               name.c_str(), expr.num_inputs, expr.num_outputs));
    for (int32_t i = 0; i < expr.num_inputs; ++i) {
        // A previous output has no text to print, so it is named in words; its null view would
        // show up as an empty input.
        std::string input = is_previous_output(expr.inputs[i]) ? std::string("(the previous output)")
                                                                : std::string(expr.inputs[i]);
        show_parse_text(report_target::boxed, parse_text("Input %d was %s\n", i, input.c_str()));
    }
    end_load(-1);
}


// The entry of the expression itself; sets is_local when it is a local name.
int32_t add_expression_entry(worker_def* def, const expression& expr, const std::string& name, bool& is_local) {
    // Tries the meanings of a name in a fixed order, and the first that fits decides. An
    // expression with an input list, even an empty one, is a call; anything else is a constant, an
    // input of the worker, a global variable or, when nothing else fits, a local. A misspelt value
    // name therefore becomes a local instead of an error.
    is_local = false;
    if (expr.call) {
        // find_worker gets copies of the counts by pointer, so expr keeps the counts as written
        // for check_counts and for the error about a missing worker.
        int32_t inputs = expr.num_inputs;
        int32_t outputs = expr.num_outputs;
        worker_def* found = nullptr;
        // The copy matters after the search as well: the room adders need the text as find_worker
        // left it, while error messages use the untouched name.
        std::string lookup = name;  // a room access is cut in place
        int32_t code = find_worker(lookup.data(), &inputs, &outputs, def->program, &found);
        if (code == FOUND_ROOM_GET) return checked(def, add_get_room(def, lookup.c_str(), CALL_POSITION, CALL_POSITION), name);
        if (code == FOUND_ROOM_SET) return checked(def, add_set_room(def, lookup.c_str(), CALL_POSITION, CALL_POSITION), name);
        if (code == FOUND_NOTHING || !found) report_missing_worker(expr, name);
        return checked(def, add_worker_call(def, found, CALL_POSITION, CALL_POSITION), name);
    }
    // Constants come first because quoted text or a list may itself hold "(" or "::", which the
    // tests below would take for an input number or a global variable.
    if (is_constant_text(name)) return checked(def, add_constant(def, name.c_str(), CALL_POSITION, CALL_POSITION), name);
    if (number_after_paren(name) >= 0)
        return checked(def, add_input_by_name(def, name.c_str(), CALL_POSITION, CALL_POSITION), name);
    // Placed after the constant and input tests, so that a long quoted text is not refused; only
    // names of globals and locals reach this line.
    check_name_length(def, name);
    if (name.find("::") != std::string::npos)
        return checked(def, add_global_get(def, name.c_str(), CALL_POSITION, CALL_POSITION), name);
    is_local = true;
    return checked(def, add_local(def, name.c_str(), CALL_POSITION, CALL_POSITION), name);
}

// Inputs and outputs beyond those an entry has would be wires to nothing.
void check_counts(const worker_def* def, const expression& expr, const std::string& name, const worker_entry& e) {
    // Only too many inputs or outputs are refused here. Too few outputs are fine, and too few
    // inputs are left to add_expression, since an enclosing block may supply the rest. In "F[1] 5"
    // the constant 5 is given F's output as an input but takes none, so 1 > 0 ends the load.
    const char* kind = e.type == ENTRY_CALL || e.type == ENTRY_GET_ROOM || e.type == ENTRY_SET_ROOM ? "Worker" : "Value";
    if (expr.num_inputs > e.num_inputs) {
        parse_fail_at(expr.name.data(), name + " takes " + count_of(e.num_inputs, "input") + " but is given " +
                                            std::to_string(expr.num_inputs),
                      report_target::boxed, -1,
                   parse_text("Error: %s %s takes %d input(s), but was given %d input(s) in worker %s\n", kind,
                              name.c_str(), e.num_inputs, expr.num_inputs, def->name));
    }
    if (expr.num_outputs > e.num_outputs) {
        parse_fail_at(expr.name.data(), name + " has " + count_of(e.num_outputs, "output") + " but is given " +
                                            count_of(expr.num_outputs, "output target"),
                      report_target::boxed, -1,
                   parse_text("Error: %s %s has %d output(s), but was given %d output target(s) in worker %s\n", kind,
                              name.c_str(), e.num_outputs, expr.num_outputs, def->name));
    }
}

// The entry that an output target names: a local, a global variable or an output of the worker.
int32_t add_output_target(worker_def* def, std::string_view target_text) {
    note_load_position(target_text.data());
    std::string target(target_text);
    size_t paren = target.find('(');
    size_t colons = target.find("::");
    // npos is the largest size_t, so colons < paren also holds when there is a "::" and no "(". In
    // S::total colons is 1 and paren is npos, which makes it a global variable; a "::" after the
    // "(" does not count.
    if (paren == std::string::npos || colons < paren) check_name_length(def, target);
    if (paren == std::string::npos && colons == std::string::npos)
        return checked(def, add_local(def, target.c_str(), TARGET_POSITION, TARGET_POSITION), target);
    if (colons < paren) {
        check_store_declared(def, target);
        return checked(def, add_global_set(def, target.c_str(), TARGET_POSITION, TARGET_POSITION), target);
    }
    return checked(def, find_output(def, target.c_str(), TARGET_POSITION, TARGET_POSITION), target);
}

// Only the innermost block matters for a tie. Its entry and its current output number come from
// the two arrays at depth - 1, so the caller must have checked that depth is above 0.
void tie_to_block(worker_def* def, const block_view& blocks, int32_t to, int32_t input) {
    int32_t top = blocks.depth - 1;
    wire_to(def, blocks.entries[top], blocks.outputs[top], to, input);
}

// Declared early because the two functions call each other: run_body completes an expression
// through add_expression, which runs each written input through run_body again on the input's own
// text.
int32_t run_body(worker_def* def, std::string_view text, block_view enclosing, int32_t nesting);

}  // namespace

// Turns one collected expression into graph parts: first its own entry, then a wire for each
// input, then one for each output target, and last the ties to the enclosing block. The returned
// index becomes the run's last_result, from which the next expression, a block or an outer input
// takes its value. An expression's entry is added before those of its nested inputs.
int32_t add_expression(worker_def* def, const expression& expr, block_view blocks, int32_t previous,
                       int32_t nesting) {
    std::string name(expr.name);
    if (expr.name.data()) note_load_position(expr.name.data());
    bool is_local = false;
    int32_t index = add_expression_entry(def, expr, name, is_local);
    note_entry_place(def, index, entry_use::value, expr.name.data());
    const worker_entry& e = def->implementation.body->worker_list[index];
    int32_t expected = e.num_inputs;
    // Checked before any wire is made, so that the loops below do not wire to an input or output
    // that the entry lacks.
    check_counts(def, expr, name, e);

    bool explicit_tie = false;
    for (int32_t i = 0; i < expr.num_inputs; ++i) {
        std::string_view input = expr.inputs[i];
        // Output 0 of the expression completed just before this one in the same run feeds this
        // input.
        if (is_previous_output(input)) {
            wire_to(def, previous, 0, index, i);
        } else if (input == "~") {
            // Nested inputs receive the enclosing blocks too, so ~ inside an input such as F[G[~]]
            // still means the block around the whole expression.
            if (blocks.depth == 0) {
                parse_fail_at(input.data(), "~ outside any block: there is no block value to take",
                              report_target::printed, -2, "Error: Reference to parent block (~), but block depth is 0\n");
            }
            tie_to_block(def, blocks, index, i);
            explicit_tie = true;
        } else {
            // Each level of nesting is a further run_body call on the stack, so this limit also
            // bounds the recursion.
            if (nesting + 1 > MAX_INPUT_NESTING) {
                parse_fail_at(input.data(), "inputs nested more than " + std::to_string(MAX_INPUT_NESTING) + " deep",
                              report_target::printed, -1,
                           parse_text("Syntax Error: Inputs in worker %s are nested more than %d deep\n", def->name,
                                      MAX_INPUT_NESTING));
            }
            // The nested run returns the entry of the last expression in the input's text, and
            // output 0 of that entry becomes the value of this input.
            int32_t source = run_body(def, input, blocks, nesting + 1);
            wire_to(def, source, 0, index, i);
        }
    }

    for (int32_t i = 0; i < expr.num_outputs; ++i) {
        // Targets match outputs by position: in "a, b <- F[1]" output 0 goes to a and output 1 to
        // b. Each target entry takes the value on its input 0.
        int32_t target = add_output_target(def, expr.outputs[i]);
        note_entry_place(def, target, entry_use::target, expr.outputs[i].data());
        wire_to(def, index, i, target, 0);
    }

    int32_t given = expr.num_inputs;
    // Inputs left out of a call inside a block are filled with the block's value. A call given 1
    // of 3 inputs has inputs 1 and 2 tied to the same block output, and since 3 - 1 is 2 the
    // warning about several implicit ties is shown.
    if (blocks.depth > 0 && expr.call && given < expected) {
        if (explicit_tie) {
            show_parse_text(report_target::printed,
                            "Warning: Worker is attached to block both explicityly and implicity (i.e. at least one "
                            "input was stated as ~, but there are still unsatisfied inputs)\n");
        }
        if (expected - given >= 2) {
            show_parse_text(report_target::printed,
                            parse_text("Warning: More than one input of worker %s implicitly tied to block (%d inputs "
                                       "implicitly tied)",
                                       name.c_str(), expected - given));
        }
        for (int32_t i = given; i < expected; ++i) tie_to_block(def, blocks, index, i);
    } else if (blocks.depth > 0) {
        // Nothing here takes the block's value, so a control wire makes the entry wait for the
        // block's output. An explicit ~ already gives it that dependence. A local is left out: its
        // entry stands for the name throughout the body, inside this block and outside it.
        if (!explicit_tie && !is_local) {
            tie_to_block(def, blocks, index, -1);
            // add_wire only appends the wire, so the entry's own mark for a control input has to
            // be set along with it.
            def->implementation.body->worker_list[index].null_input = 1;
        }
    } else if (expr.call && given < expected) {
        // Reached outside blocks only, where nothing can supply the missing inputs. The test on
        // expr.call lets a plain read of a local through, which has an input but is given none.
        parse_fail_at(expr.name.data(), name + " takes " + count_of(expected, "input") + " but is given " +
                                            std::to_string(given),
                      report_target::boxed, -1,
                   parse_text("Error: Worker %s expects %d input(s), but was only given %d input(s)\n", name.c_str(),
                              expected, given));
    }
    return index;
}

namespace {

// One run of the state machine over one text: a worker's body or the text of one input.
struct body_run {
    body_run(worker_def* d, std::string_view t, block_view e, int32_t n) : def(d), text(t), enclosing(e), nesting(n) {}

    worker_def* def;
    std::string_view text;
    block_view enclosing;
    int32_t nesting;

    int32_t state = STATE_NULL;
    int32_t saved_state = STATE_NULL;  // the state a comment returns to
    expression expr;
    // Meaningful only together with last_mark: cut_here takes the text between the two, so start
    // must be set when a new piece begins.
    size_t start = 0;       // where the current name, input or output target began
    size_t expr_start = 0;  // where the current expression began
    // Moved by run_body after step has handled a character, so during step it still points at text
    // before that character. Trailing blanks and comments thus drop out of a cut name or input.
    size_t last_mark = std::string_view::npos;  // last non-blank character outside comments
    // Counts "[" less "]" in this run's text, outside strings and comments. run_body updates it
    // before step sees the character, so a list's own opening bracket already counts as 1.
    int32_t bracket_depth = 0;
    int32_t brace_depth = 0;
    bool in_string = false;
    bool after_backslash = false;
    int32_t depth = 0;  // own open blocks
    // These arrays form one stack indexed by depth. An input text run on its own starts with an
    // empty stack and sees the outer blocks through enclosing.
    int32_t block_entries[MAX_BLOCK_DEPTH] = {};
    int32_t block_outputs[MAX_BLOCK_DEPTH] = {};
    size_t block_starts[MAX_BLOCK_DEPTH] = {};  // where each open block's "|:" is
    size_t list_open = 0;                       // the "[" of the input list being read
    // Entry of the expression completed last. It serves as the previous output of a chained
    // expression, as the entry whose output a new block hangs on, and as the result of the run.
    int32_t last_result = 0;
    bool line_flag = false;  // a line feed came after the input list of the expression in "After Input"

    // Past the end it gives a null character, so pair_at may look one character ahead at the last
    // position without a check of its own.
    char at(size_t pos) const { return pos < text.size() ? text[pos] : '\0'; }
    bool pair_at(size_t pos, char a, char b) const { return at(pos) == a && at(pos + 1) == b; }

    // The text from the current start to the last non-blank character seen before the current one (comments
    // excluded): the state rules run before the current character is marked.
    std::string_view cut_here() const {
        // Nothing has been marked since start, so the result is empty, but it keeps a pointer into
        // the text for error places.
        if (last_mark == std::string_view::npos || last_mark < start) return text.substr(start, 0);
        return text.substr(start, last_mark + 1 - start);
    }

    block_view blocks_in_use() const {
        // The run's own blocks hide the enclosing ones instead of being added to them; that
        // suffices because a tie uses only the innermost block.
        if (depth > 0) return block_view{depth, block_entries, block_outputs};
        return enclosing;
    }

    void add_output_name() {
        if (expr.num_outputs >= MAX_EXPRESSION_OUTPUTS) {
            parse_fail_at(text.data() + start,
                          "more than " + std::to_string(MAX_EXPRESSION_OUTPUTS) + " output targets in one expression",
                          report_target::printed, -1,
                       parse_text("Syntax Error: An expression in worker %s has more than %d output targets\n",
                                  def->name, MAX_EXPRESSION_OUTPUTS));
        }
        expr.outputs[expr.num_outputs++] = cut_here();
    }

    void add_input_text(std::string_view input) {
        if (expr.num_inputs >= MAX_EXPRESSION_INPUTS) {
            parse_fail_at(input.data(), "more than " + std::to_string(MAX_EXPRESSION_INPUTS) + " inputs in one call",
                          report_target::printed, -1,
                       parse_text("Syntax Error: An expression in worker %s has more than %d inputs\n", def->name,
                                  MAX_EXPRESSION_INPUTS));
        }
        expr.inputs[expr.num_inputs++] = input;
    }

    // The entry must already be in the body, so callers complete the pending expression first and
    // pass last_result. A new block starts on output 0 of that entry.
    void push_block(int32_t entry, size_t pos) {
        if (depth >= MAX_BLOCK_DEPTH) {
            parse_fail_at(text.data() + pos, "more than " + std::to_string(MAX_BLOCK_DEPTH) + " nested blocks",
                          report_target::printed, -1,
                       parse_text("Syntax Error: Worker %s nests more than %d blocks\n", def->name, MAX_BLOCK_DEPTH));
        }
        block_entries[depth] = entry;
        block_outputs[depth] = 0;
        block_starts[depth] = pos;
        ++depth;
    }

    // A ":|" must close a block opened in the same text.
    void check_close(size_t pos) const {
        // depth counts only this run's blocks, so a ":|" inside an input cannot close a block
        // opened outside that input.
        if (depth > 0) return;
        parse_fail_at(text.data() + pos, ":| without an open block to close", report_target::printed, -1,
                   parse_text("Syntax Error: Closing bracket (:|) without an open block in worker %s at:\n%s\n",
                              def->name, std::string(error_context(text, pos)).c_str()));
    }

    void complete() {
        // The old last_result goes in as the previous output before the call's result replaces it.
        last_result = add_expression(def, expr, blocks_in_use(), last_result, nesting);
        // Clears the call flag and the counts, which would otherwise carry over. Whatever the next
        // expression should start with must be set after this.
        expr = expression{};
    }

    // Leaves expr alone on purpose of chaining: a previous output that step has stored as input 0
    // must survive until the expression's name is read.
    void begin_expression(size_t pos) {
        expr_start = pos;
        start = pos;
        note_load_position(text.data() + pos);
    }

    void open_input_list(size_t pos, int32_t between_state) {
        // The brackets alone make a call, so F[] calls a worker without inputs while F is a value.
        expr.call = true;
        list_open = pos;
        state = between_state;
    }

    // From an expression's first character: do output targets ("<-") come before the end of its name?
    bool looks_like_outputs(size_t pos) const {
        // Looks ahead without moving pos. "a, b <- F[1]" meets "<-" first and gives true; "F[a,
        // b]" stops at the "[" and gives false. Since a line feed ends the search, targets and
        // their "<-" must share a line.
        for (size_t k = pos; k + 1 < text.size(); ++k) {
            char c = text[k];
            char next = text[k + 1];
            if (c == '<' && next == '-') return true;
            if (c == '[' || c == '\n' || c == '#' || (c == '|' && next == ':') || (c == '/' && next == '/'))
                return false;
        }
        return false;
    }

    [[noreturn]] void too_many_input_blocks(size_t pos) const {
        // Cuts the line from its start up to and including the offending bracket: for "F[1] [2]"
        // the message shows "F[1] [".
        size_t line_start = text.rfind('\n', pos);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        std::string line(text.substr(line_start, pos + 1 - line_start));
        parse_fail_at(text.data() + pos, "a second input list: a call takes one [...] (start the next call on a new line)",
                      report_target::printed, -1, parse_text("Error: Too many input blocks at\n%s\n", line.c_str()));
    }

    void enter_after_input() {
        state = STATE_AFTER_INPUT;
        line_flag = false;
    }

    // The state rules for the character at pos; a rule may consume the character after it too.
    void step(size_t& pos);
    void finish();

    // Where the expression that the text's end cut short went wrong, and what is missing there.
    size_t unfinished_place() const { return unfinished_input_list() ? list_open : expr_start; }
    // In these four states the "[" at list_open is still unclosed, which makes it a better place
    // for the error than the start of the expression.
    bool unfinished_input_list() const {
        return state == STATE_PRE_INPUT || state == STATE_BETWEEN_PRE_INPUT || state == STATE_INPUT ||
               state == STATE_BETWEEN_INPUT;
    }
    std::string unfinished_statement() const {
        if (unfinished_input_list()) return "missing ] before the end of worker " + std::string(def->name);
        if (state == STATE_BEFORE_WORK) return "missing a worker name after <-";
        return "missing <- after the output targets";
    }
};

// Returning moves on to the next character; continue handles the same character again under the
// new state. Rules that use up a two-character mark advance pos themselves, so run_body does not
// see its second half as the start of another mark.
void body_run::step(size_t& pos) {
    for (;;) {
        char c = text[pos];
        bool blank = is_blank_char(c);
        switch (state) {
            case STATE_NULL:
                if (c == '[') {
                    begin_expression(pos);
                    open_input_list(pos, STATE_BETWEEN_PRE_INPUT);
                } else if (pair_at(pos, ':', '|')) {
                    expr.num_inputs = 0;  // a previous output waiting for the next expression goes nowhere
                    // Tested before BLOCK_FIND is entered, because that state reads and lowers
                    // depth and relies on its being at least 1.
                    check_close(pos);
                    ++pos;
                    state = STATE_BLOCK_FIND;
                } else if (pair_at(pos, '|', ':')) {
                    expr.num_inputs = 0;
                    push_block(last_result, pos);
                    ++pos;
                } else if (!blank) {
                    begin_expression(pos);
                    if (looks_like_outputs(pos)) {
                        state = STATE_OUT;
                        // The same character is looked at again as part of a target, because start
                        // already points at it.
                        continue;
                    }
                    state = STATE_WORKER;
                }
                return;
            case STATE_OUT:
                if (c == ',') {
                    add_output_name();
                    state = STATE_BETWEEN_OUT;
                } else if (pair_at(pos, '<', '-')) {
                    add_output_name();
                    ++pos;
                    state = STATE_BEFORE_WORK;
                }
                return;
            case STATE_BETWEEN_OUT:
                if (blank) return;
                start = pos;
                state = STATE_OUT;
                continue;
            case STATE_BEFORE_WORK:
                if (c == '[') {
                    // Inputs may stand before the name, after it or both, and they are numbered in
                    // the order written: "[1] F[2]" gives F input 0 from 1 and input 1 from 2.
                    open_input_list(pos, STATE_BETWEEN_PRE_INPUT);
                } else if (pair_at(pos, ':', '|')) {
                    parse_fail_at(text.data() + pos, "missing a worker name after <-", report_target::boxed, -1,
                               parse_text("Error: Expected a worker name, but found a closing bracket (:|) instead "
                                          "at:\n%s",
                                          std::string(error_context(text, pos)).c_str()));
                } else if (!blank) {
                    start = pos;
                    state = STATE_WORKER;
                }
                return;
            case STATE_PRE_INPUT:
            case STATE_INPUT:
                // With "F[G[1, 2], 3]" the comma after 1 comes at depth 2 and stays in the input's
                // text; the one after G's "]" comes at depth 1 and ends the first input; the last
                // "]" brings the depth to 0 and ends the list.
                if ((c == ',' && bracket_depth == 1) || (c == ']' && bracket_depth == 0)) {
                    add_input_text(cut_here());
                    bool pre = state == STATE_PRE_INPUT;
                    if (c == ',') state = pre ? STATE_BETWEEN_PRE_INPUT : STATE_BETWEEN_INPUT;
                    else if (pre) state = STATE_BEFORE_WORK;
                    else enter_after_input();
                }
                return;
            case STATE_BETWEEN_PRE_INPUT:
            case STATE_BETWEEN_INPUT: {
                bool pre = state == STATE_BETWEEN_PRE_INPUT;
                // A "]" straight after "[" or after a comma adds no input, so F[] has none and
                // F[1, ] has one.
                if (c == ']') {
                    if (pre) state = STATE_BEFORE_WORK;
                    else enter_after_input();
                } else if (!blank) {
                    start = pos;
                    state = pre ? STATE_PRE_INPUT : STATE_INPUT;
                }
                return;
            }
            case STATE_WORKER: {
                bool opens = pair_at(pos, '|', ':');
                bool closes = pair_at(pos, ':', '|');
                // Blanks do not end a name, so a name may hold spaces; cut_here drops those at its
                // end.
                if (c != '[' && c != '#' && c != '\n' && !opens && !closes) return;
                expr.name = cut_here();
                if (c == '[') {
                    open_input_list(pos, STATE_BETWEEN_INPUT);
                } else if (closes) {
                    check_close(pos);
                    complete();
                    ++pos;
                    state = STATE_BLOCK_FIND;
                } else if (opens) {
                    // Must come before push_block, which hangs the block on last_result: without
                    // it the block would belong to the expression before this one.
                    complete();
                    push_block(last_result, pos);
                    ++pos;
                    state = STATE_NULL;
                } else {
                    complete();
                    state = STATE_NULL;
                }
                return;
            }
            case STATE_AFTER_INPUT:
                if (c == '\n') {
                    // The expression stays pending over line feeds, because the next non-blank
                    // character decides whether it gets a block or what follows is a separate
                    // expression.
                    line_flag = true;
                } else if (pair_at(pos, '|', ':')) {
                    complete();
                    push_block(last_result, pos);
                    ++pos;
                    state = STATE_NULL;
                } else if (c == '#') {
                    complete();
                    state = STATE_NULL;
                } else if (c == '[') {
                    if (!line_flag) too_many_input_blocks(pos);
                    complete();
                    line_flag = false;
                    state = STATE_NULL;
                    // run_body has already counted this bracket, and handling it again here inside
                    // step does not count it twice.
                    continue;  // the "[" opens the next expression's input list; it is counted once
                } else if (!blank) {
                    complete();
                    if (line_flag) {
                        line_flag = false;
                    } else {
                        // On the same line, what follows a call takes that call's output 0 as its
                        // first input: in "F[1] G[5]" G gets F's output as input 0 and 5 as input
                        // 1. This has to come after complete(), which clears expr.
                        expr.inputs[0] = std::string_view();  // the previous output
                        expr.num_inputs = 1;
                    }
                    state = STATE_NULL;
                    continue;
                }
                return;
            case STATE_BLOCK_FIND:
                if (pair_at(pos, '|', ':')) {
                    // A further "|:" right after ":|" belongs to the same entry but hangs on its
                    // next output. In "If[x] |: a :| |: b :|" a is tied to output 0 and b to
                    // output 1.
                    ++block_outputs[depth - 1];
                    ++pos;
                    state = STATE_NULL;
                } else if (!blank) {
                    // The block is dropped only now, when the next character shows that no further
                    // part follows. The character is then handled again, so a second ":|" is
                    // checked against the lowered depth and closes the block around it.
                    --depth;
                    state = STATE_NULL;
                    continue;
                }
                return;
            default:
                return;
        }
    }
}

void body_run::finish() {
    if (state == STATE_COMMENT) state = saved_state;  // a comment at the very end ends with the text
    // In BLOCK_FIND the innermost block has had its ":|" but is still on the stack, so a depth of
    // 1 there is complete. In the other states any block on the stack is still open.
    bool missing = state == STATE_BLOCK_FIND ? depth > 1 : depth != 0;
    if (missing) {
        int32_t count = state == STATE_BLOCK_FIND ? depth - 1 : depth;
        std::string statement = count == 1 ? std::string("missing :| to close this block")
                                           : "missing " + std::to_string(count) + " :| to close this block and the " +
                                                 std::to_string(count - 1) + " around it";
        // count - 1 is the index of the innermost block still open. With depth 2 in BLOCK_FIND,
        // count is 1 and the place is that of block 0; with depth 2 in another state, count is 2
        // and the place is that of block 1.
        parse_fail_at(text.data() + block_starts[count - 1], statement, report_target::boxed, -1, parse_text("Syntax Error: Missing %d block close symbol(s) (:|)\n", count));
    }
    switch (state) {
        case STATE_NULL:
        case STATE_BLOCK_FIND:
            return;
        case STATE_WORKER:
            // The end of the text ends a name just as a line feed does, which is how a one-word
            // input such as x gets completed.
            expr.name = cut_here();
            complete();
            return;
        case STATE_AFTER_INPUT:
            complete();
            return;
        default: {
            std::string rest(text.substr(expr_start));
            parse_fail_at(text.data() + unfinished_place(), unfinished_statement(), report_target::printed, -1,
                       parse_text("Syntax Error: State is %s but there are no more characters left to process.\n%s\n",
                                  STATE_NAMES[state], rest.c_str()));
        }
    }
}

// Feeds one text through a fresh body_run. Comments, strings and the insides of lists in braces
// are filtered out here, so step sees only characters that can carry structure.
int32_t run_body(worker_def* def, std::string_view text, block_view enclosing, int32_t nesting) {
    body_run run(def, text, enclosing, nesting);
    for (size_t pos = 0; pos < text.size(); ++pos) {
        char c = text[pos];
        if (run.state == STATE_COMMENT) {
            if (c != '\n') continue;
            run.state = run.saved_state;  // the line feed itself is handled in the restored state
        } else if (run.in_string) {
            // Blanks inside quotes are marked too, so they stay part of the text. Strings are
            // tested before comments, so "//" within quotes does not start one.
            run.last_mark = pos;
            if (run.after_backslash) run.after_backslash = false;
            else if (c == '\\') run.after_backslash = true;
            else if (c == '"') run.in_string = false;
            continue;
        } else if (c == '/' && run.at(pos + 1) == '/') {
            // The mark is not moved, so a comment after a name is not cut into it. A comment in
            // the middle of an input stays in that input's text and is skipped again by the nested
            // run.
            run.saved_state = run.state;
            run.state = STATE_COMMENT;
            ++pos;
            continue;
        }
        if (c == '[') ++run.bracket_depth;
        else if (c == ']') --run.bracket_depth;
        // Lowered before the test below and raised after step, so the outermost "{" and "}" both
        // reach step and everything between them does not. In F[{1, 2}, 3] the comma after 1
        // therefore does not split the inputs.
        if (c == '}' && run.brace_depth > 0) --run.brace_depth;
        if (c == '"') run.in_string = true;
        if (run.brace_depth > 0) {
            // a list constant belongs to the name it starts in
            if (c == '{') ++run.brace_depth;
            run.last_mark = pos;
            continue;
        }
        // Comes before the mark is moved, since cut_here must end before the current character.
        // step may advance pos over a two-character mark, and the mark then lands on its second
        // character.
        run.step(pos);
        if (c == '{') ++run.brace_depth;
        if (!is_blank_char(c)) run.last_mark = pos;
    }
    run.finish();
    return run.last_result;
}

}  // namespace

// Starts at nesting 0; enclosing gives the blocks that the text's outermost expressions tie to
// until it opens one of its own.
int32_t parse_body(worker_def* def, std::string_view text, block_view enclosing) {
    return run_body(def, text, enclosing, 0);
}
