#pragma once
// The virtual processor: a small register machine on 32-bit words, separate from the dataflow engine, and the -v
// test that runs its built-in program. Every address it uses is a 32-bit virtual address into memory it owns
// (its program area, datum records, registers, temporaries and stack); an address outside that memory, a push past
// the stack or a return below the stop marker stops it with a message, and no host memory is touched.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct datum;

constexpr int32_t VP_REGISTERS = 32;
constexpr int32_t VP_PC = 30;  // address of the next word to fetch
constexpr int32_t VP_SP = 31;  // address of the next free stack word
constexpr int32_t VP_STACK_WORDS = 512;
constexpr int32_t VP_PROGRAM_WORDS = 1024;  // capacity of the program area
constexpr int32_t VP_DATUM_SLOTS = 8;       // datum records the processor can hold
constexpr uint32_t VP_DATUM_RECORD_SIZE = 16;

constexpr uint32_t VP_STOP_MARKER = 0xabce1234;     // below the stack when the run has its stop flag
constexpr uint32_t VP_NO_STOP_MARKER = 0x00badfad;  // below the stack otherwise
constexpr uint32_t VP_RETURN_MARKER = 0xabbaabba;   // above each return address that a call pushes

// The memory, by virtual address, from its lowest word: the program area, the datum records, r0 to r31, the two
// temporaries (one per operand), the stop-marker word and the stack, which ends the memory. Address 0 is outside
// it, and so is everything past the 512th stack word.
constexpr uint32_t VP_MEMORY_BASE = 0x00010000;
constexpr uint32_t VP_PROGRAM_ADDRESS = VP_MEMORY_BASE;
constexpr uint32_t VP_DATUM_ADDRESS = VP_PROGRAM_ADDRESS + 4 * VP_PROGRAM_WORDS;
constexpr uint32_t VP_REGISTER_ADDRESS = VP_DATUM_ADDRESS + VP_DATUM_RECORD_SIZE * VP_DATUM_SLOTS;
constexpr uint32_t VP_TEMPORARY_ADDRESS = VP_REGISTER_ADDRESS + 4 * VP_REGISTERS;
constexpr uint32_t VP_STOP_WORD_ADDRESS = VP_TEMPORARY_ADDRESS + 8;
constexpr uint32_t VP_STACK_ADDRESS = VP_STOP_WORD_ADDRESS + 4;
constexpr uint32_t VP_MEMORY_END = VP_STACK_ADDRESS + 4 * VP_STACK_WORDS;
constexpr uint32_t VP_MEMORY_BYTES = VP_MEMORY_END - VP_MEMORY_BASE;

// Why the last run ended.
enum class vp_stop {
    none,               // still running, or never ran
    cleared,            // the running flag was cleared: a return met the stop marker, or someone else cleared it
    stack_full,         // a call would push past the 512th stack word
    push_below_stack,   // a call with SP below the first stack word
    below_stop_marker,  // a return would read below the stop marker
    outside_memory,     // an address outside the processor's memory
    bad_register,       // a register number of 32 or more
    missing_operand,    // an operation that needs an operand whose mode is 7
    no_datum,           // add_ref or release_ref at an address that holds no datum record
};

struct virtual_processor {
    uint8_t memory[VP_MEMORY_BYTES];       // little-endian words, zero at creation
    datum* datums[VP_DATUM_SLOTS];         // the datum of each record, or null
    int32_t datum_holds[VP_DATUM_SLOTS];   // references the processor holds on it; released when it is destroyed
    std::atomic<int16_t>* running;         // the loop runs while this is set; cleared when the processor stops
    uint32_t program_address;              // where the last run started; stop messages count from here
    vp_stop stop;
    uint32_t stop_instruction;             // address of the instruction that stopped the run
    uint32_t stop_detail;                  // the address, register or operand number the stop is about

    explicit virtual_processor(std::atomic<int16_t>* running_flag);
    ~virtual_processor();
    virtual_processor(const virtual_processor&) = delete;
    virtual_processor& operator=(const virtual_processor&) = delete;
};

// Copies count words (at most VP_PROGRAM_WORDS) into the program area; returns its address.
uint32_t vp_load_program(virtual_processor& vp, const uint32_t* words, size_t count);
// Takes over one reference to d into a free datum record; returns the record's address, 0 when none is free.
uint32_t vp_attach_datum(virtual_processor& vp, datum* d);

// Words and registers as the processor sees them; false for an address outside its memory.
bool vp_read_word(const virtual_processor& vp, uint32_t address, uint32_t& value);
bool vp_write_word(virtual_processor& vp, uint32_t address, uint32_t value);
uint32_t vp_register(const virtual_processor& vp, int32_t r);
void vp_set_register(virtual_processor& vp, int32_t r, uint32_t value);

// Runs from program_address with SP at the first stack word, until the running flag is clear or the processor
// stops on a fault (vp.stop says which). The registers other than PC and SP keep what they hold. Returns 0.
int32_t vp_run(virtual_processor& vp, uint32_t program_address, bool stop_flag);
// The line that explains a fault stop (with its line end); empty after a stop by the running flag.
std::string vp_stop_message(const virtual_processor& vp);

// The built-in test program.
extern const uint32_t VP_TEST_PROGRAM[41];

// The -v test: prepares the engine's shared state, runs the built-in program with the stop flag set and prints
// why it stopped when it was a fault.
void run_virtual_processor_test();
