// The virtual processor's loop: fetch, decode both operands into virtual addresses, perform the operation. Every
// memory access goes through load and store, which refuse addresses outside the processor's own memory.
#include "tools/virtual_processor.h"

#include <cstdio>
#include <cstring>

#include "builtins/registry.h"
#include "engine/scheduler.h"
#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/pool.h"

const uint32_t VP_TEST_PROGRAM[41] = {
    0x60031400, 0x6603141c, 0x6603141c, 0x67041c00, 0x27050100, 0x77080000, 0x00003033, 0x00000032, 0x00000031,
    0x00000000, 0x00000000, 0x200d081f, 0x040000fc, 0x17010000, 0x17010000, 0x6000e401, 0x17010100, 0x27050800,
    0x27050b00, 0x600a4000, 0x17020100, 0x4000fc00, 0x6000c801, 0x17010100, 0x27050600, 0x6704c400, 0x040000f8,
    0x4000fc00, 0x6000b401, 0x17010100, 0x27050600, 0x6704ac00, 0x4000f801, 0x27050500, 0x200f081f, 0x77080000,
    0x17020000, 0x60009000, 0x17010000, 0x200f081f, 0x77080000,
};

namespace {

// decode turns every mode but 7 into an address, immediates included, so the operations below work
// on addresses alone.
constexpr int32_t MODE_REGISTER = 0;
constexpr int32_t MODE_HELD_ADDRESS = 1;
constexpr int32_t MODE_SMALL_IMMEDIATE = 2;
constexpr int32_t MODE_IMMEDIATE = 3;
constexpr int32_t MODE_STACK = 4;
constexpr int32_t MODE_REGISTER_OFFSET = 5;
constexpr int32_t MODE_PC_RELATIVE = 6;
constexpr int32_t MODE_NONE = 7;
constexpr int32_t MODE_INDEXED = 8;  // 8 to 15: rb + r(mode - 8)

constexpr int32_t OP_MOVE = 0;
constexpr int32_t OP_ADD_REF = 1;
constexpr int32_t OP_RELEASE_REF = 2;
constexpr int32_t OP_CALL = 4;
constexpr int32_t OP_RETURN = 8;
constexpr int32_t OP_JUMP = 9;
constexpr int32_t OP_JUMP_IF_NONZERO = 10;
constexpr int32_t OP_JUMP_IF_ZERO = 11;
constexpr int32_t OP_ADD = 13;
constexpr int32_t OP_SUBTRACT = 14;
constexpr int32_t OP_REVERSE_SUBTRACT = 15;
constexpr int32_t OP_BELOW = 16;
constexpr int32_t OP_ABOVE = 17;

// r0 is at 0x11080 and r31 at 0x110fc. Nothing checks r here: 32 would give the first temporary
// word, so a register number from an operand byte goes through register_number first.
uint32_t register_address(int32_t r) { return VP_REGISTER_ADDRESS + 4 * static_cast<uint32_t>(r); }

// A fault ends the step: the machine records why and the loop leaves.
struct machine {
    virtual_processor& vp;
    uint32_t instruction;  // address of the word being performed

    // Returns false so that a caller can record the fault and fail in one statement. The running
    // flag is left to vp_run.
    bool fault(vp_stop why, uint32_t detail) {
        vp.stop = why;
        vp.stop_instruction = instruction;
        vp.stop_detail = detail;
        return false;
    }
    bool load(uint32_t address, uint32_t& value) {
        if (vp_read_word(vp, address, value)) return true;
        return fault(vp_stop::outside_memory, address);
    }
    bool store(uint32_t address, uint32_t value) {
        if (vp_write_word(vp, address, value)) return true;
        return fault(vp_stop::outside_memory, address);
    }
    uint32_t reg(int32_t r) const { return vp_register(vp, r); }
    void set_reg(int32_t r, uint32_t value) { vp_set_register(vp, r, value); }
    // The word at PC, taken as an extension word: PC moves on 4.
    bool next_word(uint32_t& value) {
        uint32_t pc = reg(VP_PC);
        if (!load(pc, value)) return false;
        set_reg(VP_PC, pc + 4);
        return true;
    }
    bool register_number(uint8_t b) {
        if (b < VP_REGISTERS) return true;
        return fault(vp_stop::bad_register, b);
    }
};

struct operand {
    bool present;
    uint32_t address;
};

// Turns one operand into its address; which is 0 or 1 and chooses the operand's temporary word.
bool decode(machine& m, int32_t mode, uint8_t b, int32_t which, operand& out) {
    // The byte is sign-extended: 0xfc becomes 0xfffffffc, and adding that to an address wraps to 4
    // below it.
    uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    uint32_t temporary = VP_TEMPORARY_ADDRESS + 4 * static_cast<uint32_t>(which);
    uint32_t word = 0;
    out = {true, 0};
    switch (mode) {
        case MODE_REGISTER:
            if (!m.register_number(b)) return false;
            out.address = register_address(b);
            return true;
        case MODE_HELD_ADDRESS:
            if (!m.register_number(b)) return false;
            // The held address is not checked here; load and store refuse a bad one when the
            // operation uses it, and a jump to one fails at the next fetch.
            out.address = m.reg(b);
            return true;
        case MODE_SMALL_IMMEDIATE:
            out.address = temporary;
            return m.store(temporary, s);
        case MODE_IMMEDIATE:
            out.address = temporary;
            // Extension words follow the instruction in operand order, since operand 0 is decoded
            // first and each one moves PC.
            return m.next_word(word) && m.store(temporary, word);
        case MODE_STACK:
            out.address = m.reg(VP_SP) + s;
            return true;
        case MODE_REGISTER_OFFSET:
            if (!m.register_number(b) || !m.next_word(word)) return false;
            // The register is read after the extension word has been taken, so with b = 30 PC
            // already points past that word.
            out.address = m.reg(b) + word;
            return true;
        case MODE_PC_RELATIVE:
            // PC is past the instruction word, and past the other operand's extension word if that
            // was decoded first. For an instruction at 0x10010 without extension words, s = 8
            // gives 0x1001c.
            out.address = m.reg(VP_PC) + s;
            return true;
        case MODE_NONE:
            out.present = false;
            return true;
        default:  // 8 to 15
            if (!m.register_number(b)) return false;
            // Mode 10 adds r2. step passes four bits, so the second register is r0 to r7 and needs
            // no check.
            out.address = m.reg(b) + m.reg(mode - MODE_INDEXED);
            return true;
    }
}

bool need(machine& m, const operand& o, int32_t number) {
    if (o.present) return true;
    return m.fault(vp_stop::missing_operand, static_cast<uint32_t>(number));
}

// The datum record slot at address, or -1. Address 0 is the null datum, which the datum functions ignore.
int32_t datum_slot(const virtual_processor& vp, uint32_t address) {
    // Records start 16 bytes apart from 0x11000: 0x11020 is slot 2, while 0x11024 is inside a
    // record and gives -1.
    uint32_t offset = address - VP_DATUM_ADDRESS;
    if (address < VP_DATUM_ADDRESS || offset % VP_DATUM_RECORD_SIZE != 0) return -1;
    uint32_t slot = offset / VP_DATUM_RECORD_SIZE;
    if (slot >= static_cast<uint32_t>(VP_DATUM_SLOTS) || !vp.datums[slot]) return -1;
    return static_cast<int32_t>(slot);
}

// The operand's address is itself the record's address; no word is loaded from it.
bool reference_op(machine& m, int32_t op, uint32_t address) {
    if (address == 0) return true;
    int32_t slot = datum_slot(m.vp, address);
    if (slot < 0) return m.fault(vp_stop::no_datum, address);
    if (op == OP_ADD_REF) {
        add_ref(m.vp.datums[slot]);
        // datum_holds counts the processor's own references, so that the destructor can release
        // exactly those still held.
        ++m.vp.datum_holds[slot];
        return true;
    }
    datum* d = m.vp.datums[slot];
    // the record goes with the processor's last reference, so the datum is never reached after it may be freed
    if (--m.vp.datum_holds[slot] == 0) m.vp.datums[slot] = nullptr;
    release_ref(d);
    return true;
}

// Pushes the return address and then the marker, SP rising by 8. PC is already past the call's
// extension words, so it is the address to come back to, and has to be saved before target
// replaces it.
bool call(machine& m, uint32_t target) {
    uint32_t sp = m.reg(VP_SP);
    if (sp < VP_STACK_ADDRESS) return m.fault(vp_stop::push_below_stack, sp);
    // Both words must fit: 0x11904 is the highest SP accepted. The test precedes the stores, so a
    // refused call leaves the stack as it was.
    if (sp > VP_MEMORY_END - 8) return m.fault(vp_stop::stack_full, sp);
    if (!m.store(sp, m.reg(VP_PC)) || !m.store(sp + 4, VP_RETURN_MARKER)) return false;
    m.set_reg(VP_SP, sp + 8);
    m.set_reg(VP_PC, target);
    return true;
}

// Takes the word below SP, SP moving back 4; refuses to read below the stop marker.
bool pop(machine& m, uint32_t& value) {
    uint32_t sp = m.reg(VP_SP) - 4;
    // The marker word lies just below the first stack word. With SP at 0x1110c a pop still reads
    // it and leaves SP at 0x11108; the next pop is refused.
    if (m.reg(VP_SP) < VP_STACK_ADDRESS) return m.fault(vp_stop::below_stop_marker, sp);
    if (!m.load(sp, value)) return false;
    m.set_reg(VP_SP, sp);
    return true;
}

// The popped word decides: a return marker has the return address under it, a stop marker clears
// the running flag, and any other word is dropped while PC goes on to the next instruction.
bool return_op(machine& m) {
    uint32_t w = 0;
    if (!pop(m, w)) return false;
    if (w == VP_RETURN_MARKER) {
        uint32_t back = 0;
        if (!pop(m, back)) return false;
        m.set_reg(VP_PC, back);
    } else if (w == VP_STOP_MARKER) {
        m.vp.running->store(0, std::memory_order_seq_cst);
    }
    return true;
}

// [B] = f([A], [B]).
template <class Fn>
bool arithmetic(machine& m, const operand& a, const operand& b, Fn&& fn) {
    uint32_t x = 0, y = 0;
    // Both words are loaded even when fn ignores one, so a move also needs a readable b. With an
    // immediate as b the result goes to its temporary word.
    if (!need(m, a, 1) || !need(m, b, 2) || !m.load(a.address, x) || !m.load(b.address, y)) return false;
    return m.store(b.address, fn(x, y));
}

bool conditional_jump(machine& m, const operand& a, const operand& b, bool when_nonzero) {
    uint32_t y = 0;
    if (!need(m, a, 1) || !need(m, b, 2) || !m.load(b.address, y)) return false;
    // The word at b is tested, but a's address itself, not the word there, becomes PC.
    if ((y != 0) == when_nonzero) m.set_reg(VP_PC, a.address);
    return true;
}

bool perform(machine& m, int32_t op, const operand& a, const operand& b) {
    switch (op) {
        case OP_MOVE:
            return arithmetic(m, a, b, [](uint32_t x, uint32_t) { return x; });
        case OP_ADD_REF:
        case OP_RELEASE_REF:
            return need(m, a, 1) && reference_op(m, op, a.address);
        case OP_CALL:
            return need(m, a, 1) && call(m, a.address);
        case OP_RETURN:
            return return_op(m);
        case OP_JUMP:
            if (!need(m, a, 1)) return false;
            m.set_reg(VP_PC, a.address);
            return true;
        case OP_JUMP_IF_NONZERO:
            return conditional_jump(m, a, b, true);
        case OP_JUMP_IF_ZERO:
            return conditional_jump(m, a, b, false);
        case OP_ADD:
            return arithmetic(m, a, b, [](uint32_t x, uint32_t y) { return y + x; });
        case OP_SUBTRACT:
            // With 5 at a and 3 at b this stores 2, and the reverse form stores 0xfffffffe, since
            // the arithmetic wraps at 32 bits.
            return arithmetic(m, a, b, [](uint32_t x, uint32_t y) { return x - y; });
        case OP_REVERSE_SUBTRACT:
            return arithmetic(m, a, b, [](uint32_t x, uint32_t y) { return y - x; });
        case OP_BELOW:
            // The comparison is unsigned and asks about b: with 5 at a and 3 at b, below gives 1
            // and above gives 0.
            return arithmetic(m, a, b, [](uint32_t x, uint32_t y) { return y < x ? 1u : 0u; });
        case OP_ABOVE:
            return arithmetic(m, a, b, [](uint32_t x, uint32_t y) { return x < y ? 1u : 0u; });
        default:
            // 3, 5, 6, 7, 12, 18 and up, and the negative numbers: the operands were decoded, nothing else
            return true;
    }
}

bool step(virtual_processor& vp) {
    // The address is taken before next_word moves PC, so a fault names the instruction's first
    // word.
    machine m{vp, vp_register(vp, VP_PC)};
    uint32_t word = 0;
    if (!m.next_word(word)) return false;
    // From the top: 4 bits of mode for a, 4 for b, a signed byte of operation, a byte for each
    // operand. 0x200d0803 has modes 2 and 0, operation 13 and bytes 8 and 3: 8 goes into the first
    // temporary word and is added to r3.
    int32_t mode_a = static_cast<int32_t>(word >> 28);
    int32_t mode_b = static_cast<int32_t>((word >> 24) & 0xf);
    int32_t op = static_cast<int8_t>((word >> 16) & 0xff);
    operand a{}, b{};
    if (!decode(m, mode_a, static_cast<uint8_t>(word >> 8), 0, a)) return false;
    if (!decode(m, mode_b, static_cast<uint8_t>(word), 1, b)) return false;
    return perform(m, op, a, b);
}

}  // namespace

// Keeps the pointer to the flag without setting it; the flag has to outlive the processor's runs.
virtual_processor::virtual_processor(std::atomic<int16_t>* running_flag)
    : memory{}, datums{}, datum_holds{}, running(running_flag), program_address(VP_PROGRAM_ADDRESS),
      stop(vp_stop::none), stop_instruction(0), stop_detail(0) {}

virtual_processor::~virtual_processor() {
    for (int32_t i = 0; i < VP_DATUM_SLOTS; ++i) {
        for (; datums[i] && datum_holds[i] > 0; --datum_holds[i]) release_ref(datums[i]);
    }
}

// Words beyond count keep what the program area held before, and words past the area's capacity
// are dropped.
uint32_t vp_load_program(virtual_processor& vp, const uint32_t* words, size_t count) {
    if (count > static_cast<size_t>(VP_PROGRAM_WORDS)) count = VP_PROGRAM_WORDS;
    for (size_t i = 0; i < count; ++i) vp_write_word(vp, VP_PROGRAM_ADDRESS + 4 * static_cast<uint32_t>(i), words[i]);
    return VP_PROGRAM_ADDRESS;
}

// Takes the first free slot. On 0 the reference stays with the caller; on success the slot starts
// with one hold, the one passed in.
uint32_t vp_attach_datum(virtual_processor& vp, datum* d) {
    for (int32_t i = 0; i < VP_DATUM_SLOTS; ++i) {
        if (vp.datums[i]) continue;
        vp.datums[i] = d;
        vp.datum_holds[i] = 1;
        return VP_DATUM_ADDRESS + VP_DATUM_RECORD_SIZE * static_cast<uint32_t>(i);
    }
    return 0;
}

bool vp_read_word(const virtual_processor& vp, uint32_t address, uint32_t& value) {
    uint32_t offset = address - VP_MEMORY_BASE;
    // unsigned: an address below the base wraps to a large offset
    if (offset > VP_MEMORY_BYTES - 4) return false;
    const uint8_t* p = vp.memory + offset;
    // Built byte by byte, so the result does not depend on the host's byte order or alignment.
    value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
            (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

bool vp_write_word(virtual_processor& vp, uint32_t address, uint32_t value) {
    uint32_t offset = address - VP_MEMORY_BASE;
    if (offset > VP_MEMORY_BYTES - 4) return false;
    uint8_t* p = vp.memory + offset;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}

uint32_t vp_register(const virtual_processor& vp, int32_t r) {
    uint32_t value = 0;
    vp_read_word(vp, register_address(r), value);
    return value;
}

void vp_set_register(virtual_processor& vp, int32_t r, uint32_t value) { vp_write_word(vp, register_address(r), value); }

// The flag is not set here: if it is clear on entry, no instruction runs and the stop is cleared.
int32_t vp_run(virtual_processor& vp, uint32_t program_address, bool stop_flag) {
    vp.program_address = program_address;
    vp.stop = vp_stop::none;
    vp_write_word(vp, VP_STOP_WORD_ADDRESS, stop_flag ? VP_STOP_MARKER : VP_NO_STOP_MARKER);
    vp_set_register(vp, VP_SP, VP_STACK_ADDRESS);
    vp_set_register(vp, VP_PC, program_address);
    // relaxed: the flag only ends the loop; a stop seen one instruction late changes nothing
    while (vp.running->load(std::memory_order_relaxed)) {
        if (!step(vp)) {
            vp.running->store(0, std::memory_order_seq_cst);
            // Returning here keeps the reason step recorded, which the line after the loop would
            // replace.
            return 0;
        }
    }
    vp.stop = vp_stop::cleared;
    return 0;
}

std::string vp_stop_message(const virtual_processor& vp) {
    char reason[160];
    uint32_t d = vp.stop_detail;
    switch (vp.stop) {
        case vp_stop::none:
        case vp_stop::cleared:
            return {};
        case vp_stop::stack_full:
            std::snprintf(reason, sizeof reason, "a push would pass the %dth stack word", VP_STACK_WORDS);
            break;
        case vp_stop::push_below_stack:
            std::snprintf(reason, sizeof reason, "a push with SP 0x%08x, below the first stack word", d);
            break;
        case vp_stop::below_stop_marker:
            std::snprintf(reason, sizeof reason, "a return would go below the stop marker");
            break;
        case vp_stop::outside_memory:
            std::snprintf(reason, sizeof reason, "address 0x%08x is outside its memory", d);
            break;
        case vp_stop::bad_register:
            std::snprintf(reason, sizeof reason, "r%u is not a register", d);
            break;
        case vp_stop::missing_operand:
            std::snprintf(reason, sizeof reason, "the operation needs operand %u, which has no mode", d);
            break;
        case vp_stop::no_datum:
            std::snprintf(reason, sizeof reason, "no datum record at address 0x%08x", d);
            break;
    }
    // the place is counted from the program's start; an instruction fetched from anywhere else is named as is
    char where[32];
    // A program at 0x10000 stopped at 0x10010 is reported as +16, in bytes. Below the start the
    // subtraction wraps, hence the first comparison.
    uint32_t offset = vp.stop_instruction - vp.program_address;
    if (vp.stop_instruction >= vp.program_address && offset < VP_MEMORY_BYTES) {
        std::snprintf(where, sizeof where, "+%u", offset);
    } else {
        std::snprintf(where, sizeof where, "0x%08x", vp.stop_instruction);
    }
    char line[256];
    std::snprintf(line, sizeof line, "Virtual processor stopped at %s: %s\n", where, reason);
    return line;
}

void run_virtual_processor_test() {
    // nothing the processor does uses the program; it is made as for a run and, like a loaded program, lives as
    // long as the process (volatile: the store is kept, so the program stays reachable)
    static program* volatile test_program = nullptr;
    test_program = new_program(DEFLIST_BLOCK_SLOTS, PROGRAM_COMPANY_CAPACITY);
    initpredefworkers(test_program);
    init_datum_pool();
    running.store(1, std::memory_order_seq_cst);
    // the frame is several kilobytes; it lives on the heap like the engine's own records
    auto* vp = new virtual_processor(&running);
    // The true flag puts the stop marker under the stack, so a return with no call outstanding
    // ends the run.
    vp_run(*vp, vp_load_program(*vp, VP_TEST_PROGRAM, sizeof VP_TEST_PROGRAM / sizeof VP_TEST_PROGRAM[0]), true);
    // Prints nothing when the flag ended the run, as the message is then empty.
    std::fputs(vp_stop_message(*vp).c_str(), stdout);
    std::fflush(stdout);
    delete vp;
}
