// The Dictionary methods. What a Dictionary is, New, Index and Set are in values/dictionary.h.
#include "builtins/dictionaries.h"

#include <string>
#include <utility>

#include "builtins/family.h"
#include "engine/exec_context.h"
#include "model/program.h"
#include "runtime/datum.h"
#include "values/company_ids.h"
#include "values/scalar.h"
#include "values/string.h"

namespace {

// Output 0 a new String of key and the Dictionary released, or the Dictionary on output 1. Takes over dict.
void deliver_key(datum** params, datum* dict, bool found, const std::string& key) {
    if (found) {
        // The String is made while the Dictionary is still held, because its company is looked up
        // through dict->company; the release has to come last.
        params[0] = make_string_of(sibling_company(dict->company, STRING_ID), key.data(),
                                   static_cast<int32_t>(key.size()));
        // For Next this slot still holds the input key, which the caller has already released, so
        // it must be overwritten on both paths.
        params[1] = nullptr;
        release_ref(dict);
    } else {
        params[0] = nullptr;
        params[1] = dict;
    }
}

}  // namespace

// a fatal error also drops the Dictionary that kvl_dict_set kept
int32_t dict_set(datum** params, exec_context* ctx) {
    int32_t result = kvl_dict_set(params, ctx);
    if (result < 0) release_inputs(params, 1);
    return result;
}

int32_t dict_swap(datum** params, exec_context*) {
    // The change is made to the Dictionary that own_dict returns, and that pointer, not the one
    // that came in, goes out on output 0.
    datum* dict = own_dict(params[0]);
    dict_swap_values(dict, string_text(params[1]), string_text(params[2]));
    // string_text gives views into the two key Strings, so they are released only after the swap
    // has used them.
    release_ref(params[1]);
    release_ref(params[2]);
    params[0] = dict;
    params[1] = params[2] = nullptr;
    return 0;
}

int32_t dict_remove(datum** params, exec_context*) {
    datum* dict = own_dict(params[0]);
    dict_remove_key(dict, string_text(params[1]));
    release_ref(params[1]);
    params[0] = dict;
    params[1] = nullptr;
    return 0;
}

int32_t dict_length(datum** params, exec_context*) {
    datum* dict = params[0];
    // The count and the sibling company are both read from the Dictionary before its reference is
    // dropped.
    params[0] = whole_number_in(sibling_company(dict->company, WHOLE_NUMBER_ID), dict_entry_count(dict));
    release_ref(dict);
    return 0;
}

int32_t dict_new(datum** params, exec_context* ctx) {
    params[0] = new_dictionary(context_program(ctx));
    return 0;
}

int32_t dict_first(datum** params, exec_context*) {
    datum* dict = params[0];
    std::string key;
    bool found = dict_first_key(dict, key);
    // With found false the key is ignored and the Dictionary itself leaves on output 1, so the
    // caller gets it back when there is no first key.
    deliver_key(params, dict, found, key);
    return 0;
}

int32_t dict_next(datum** params, exec_context*) {
    datum* dict = params[0];
    datum* key = params[1];
    std::string after;
    // The key found is written to a string of its own, so it outlives the release of the input key
    // and of the Dictionary.
    bool found = dict_key_after(dict, string_text(key), after);
    release_ref(key);
    deliver_key(params, dict, found, after);
    return 0;
}

namespace {

constexpr uint16_t D = DICTIONARY_ID;
constexpr uint16_t S = STRING_ID;

// The two numbers after a name are its inputs and outputs: Next takes a Dictionary and a String,
// and fills one of its two outputs per call. Set goes through dict_set for its cleanup on failure,
// while Index uses its function directly.
constexpr builtin_row DICTIONARY_ROWS[] = {
    {"Index@Dictionary", 2, 2, 0, kvl_dict_index, {D, S}},
    {"Swap@Dictionary", 3, 1, 0, dict_swap, {D, S, S}},
    {"Remove@Dictionary", 2, 1, 0, dict_remove, {D, S}},
    {"Set@Dictionary", 3, 1, 0, dict_set, {D, S, ANY_TYPE_ID}},
    {"Length@Dictionary", 1, 1, 0, dict_length, {D}},
    {"New@Dictionary", 0, 1, 0, dict_new, {}},
    {"First@Dictionary", 1, 2, 0, dict_first, {D}},
    {"Next@Dictionary", 2, 2, 0, dict_next, {D, S}},
};

}  // namespace

void register_dictionaries(program* prog) {
    company* dictionary = create_company(prog, "Dictionary", 5, 0, 0);
    dictionary->ops = &dictionary_datum_ops;
    register_rows(prog, DICTIONARY_ROWS);
}
