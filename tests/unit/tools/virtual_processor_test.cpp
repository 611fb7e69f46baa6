// The virtual processor: operand modes, operations, call and return with their markers, and every stop on a fault,
// on small programs assembled here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "model/program.h"
#include "runtime/datum.h"
#include "runtime/pool.h"
#include "tools/virtual_processor.h"

namespace {

// Assembles short programs as 32-bit words, runs them from the program area's start and checks
// registers, memory words, the stop reason and its message. Registers, stack words and datum
// records are set before run(), which keeps them, raises the shared running flag and returns once
// the processor has stopped. PC-relative operands are signed byte distances from the word after
// the instruction, so in an instruction at +0 the byte 8 means +12 and 0xfc means the instruction
// itself. Tests that loop over cases make a new processor for each, since registers and memory
// outlast a run.
constexpr uint32_t P = VP_PROGRAM_ADDRESS;

// One instruction word: the modes of both operands, the operation, the operands' bytes.
constexpr uint32_t ins(uint32_t mode_a, uint32_t mode_b, uint32_t op, uint32_t b1, uint32_t b2) {
    // Packs the fields from the top: 4 bits for each mode, then 8 each for the operation and the
    // two operand bytes. ins(SMALL, R, MOVE, 5, 1) is 0x20000501 and sets r1 to 5. The modes are
    // not masked and have to be 0 to 15.
    return (mode_a << 28) | (mode_b << 24) | ((op & 0xff) << 16) | ((b1 & 0xff) << 8) | (b2 & 0xff);
}
constexpr uint32_t RETURN = ins(7, 7, 8, 0, 0);
// IMM and OFFSET each take one extension word after the instruction, which adds 4 bytes to the
// distances around it. Modes from 8 up have no name here; 8+3 adds r3 to the operand's register.
constexpr uint32_t R = 0, HELD = 1, SMALL = 2, IMM = 3, STACK = 4, OFFSET = 5, REL = 6, NONE = 7;
// Operations that compute a value leave it in operand 2. The tests write add_ref and release_ref
// as the plain numbers 1 and 2.
constexpr uint32_t MOVE = 0, CALL = 4, JUMP = 9, JNZ = 10, JZ = 11, ADD = 13, SUB = 14, RSUB = 15, BELOW = 16,
                   ABOVE = 17;

struct machine_fixture : testing::Test {
    // Declared before the processor that is given its address, so it is built first and destroyed
    // last.
    std::atomic<int16_t> flag{1};
    std::unique_ptr<virtual_processor> vp = std::make_unique<virtual_processor>(&flag);

    // Loads the words and runs them from the program area's start.
    void run(const std::vector<uint32_t>& words, bool stop_flag = true) {
        vp_load_program(*vp, words.data(), words.size());
        // A run ends with the flag at 0, so it has to be raised again before the next start.
        flag.store(1);
        vp_run(*vp, P, stop_flag);
    }
    uint32_t reg(int32_t r) const { return vp_register(*vp, r); }
    uint32_t word(uint32_t address) const {
        uint32_t v = 0;
        EXPECT_TRUE(vp_read_word(*vp, address, v));
        return v;
    }
};

using virtual_processor_test = machine_fixture;

TEST_F(virtual_processor_test, a_return_onto_the_stop_marker_ends_the_run) {
    run({RETURN});
    EXPECT_EQ(vp->stop, vp_stop::cleared);
    EXPECT_EQ(flag.load(), 0);
    // The return pops the marker, which leaves SP on the word where it lay, just below the first
    // stack word.
    EXPECT_EQ(reg(VP_SP), VP_STOP_WORD_ADDRESS);
    EXPECT_EQ(word(VP_STOP_WORD_ADDRESS), VP_STOP_MARKER);
    EXPECT_EQ(vp_stop_message(*vp), "");
}

TEST_F(virtual_processor_test, without_the_stop_flag_a_second_return_would_go_below_the_marker) {
    // The first return meets a marker that does not stop the run and goes on at +4; the second has
    // nothing more to pop and is refused there.
    run({RETURN, RETURN}, false);
    EXPECT_EQ(word(VP_STOP_WORD_ADDRESS), VP_NO_STOP_MARKER);
    EXPECT_EQ(vp->stop, vp_stop::below_stop_marker);
    EXPECT_EQ(flag.load(), 0);
    EXPECT_EQ(vp_stop_message(*vp), "Virtual processor stopped at +4: a return would go below the stop marker\n");
}

TEST_F(virtual_processor_test, a_call_pushes_the_return_address_and_marker_and_the_return_comes_back_after_it) {
    run({
        ins(REL, NONE, CALL, 8, 0),      // +0: call +12
        ins(SMALL, R, MOVE, 5, 1),       // +4: r1 = 5, after the return
        RETURN,                          // +8: onto the stop marker
        ins(SMALL, R, MOVE, 7, 2),       // +12: r2 = 7
        ins(STACK, R, MOVE, 0xfc, 3),    // +16: r3 = [SP-4], the return marker
        ins(STACK, R, MOVE, 0xf8, 4),    // +20: r4 = [SP-8], the return address
        RETURN,                          // +24
    });
    EXPECT_EQ(vp->stop, vp_stop::cleared);
    EXPECT_EQ(reg(1), 5u);
    EXPECT_EQ(reg(2), 7u);
    EXPECT_EQ(reg(3), VP_RETURN_MARKER);
    EXPECT_EQ(reg(4), P + 4);
    EXPECT_EQ(reg(VP_SP), VP_STOP_WORD_ADDRESS);
}

// Each row moves the word that operand 1 addresses into r20. Data word at +64; r2 = 0x55, r3 = 8.
struct mode_case {
    const char* name;
    std::vector<uint32_t> program;
    uint32_t expected;
};

TEST_F(virtual_processor_test, every_operand_mode_addresses_its_word) {
    const uint32_t data = P + 64;
    const mode_case rows[] = {
        {"0 register", {ins(R, R, MOVE, 2, 20), RETURN}, 0x55},
        {"1 address held in a register", {ins(HELD, R, MOVE, 4, 20), RETURN}, 0xdada},
        {"2 small immediate 0xff is -1", {ins(SMALL, R, MOVE, 0xff, 20), RETURN}, 0xffffffff},
        {"3 extension word", {ins(IMM, R, MOVE, 0, 20), 0x12345678, RETURN}, 0x12345678},
        {"4 stack word", {ins(STACK, R, MOVE, 4, 20), RETURN}, 0x5757},
        {"5 register plus extension word", {ins(OFFSET, R, MOVE, 5, 20), 8, RETURN}, 0xdada},
        {"6 PC relative forwards", {ins(REL, R, MOVE, 60, 20), RETURN}, 0xdada},
        {"8+3 register plus r3", {ins(8 + 3, R, MOVE, 5, 20), RETURN}, 0xdada},
    };
    for (const mode_case& row : rows) {
        SCOPED_TRACE(row.name);
        vp = std::make_unique<virtual_processor>(&flag);
        std::vector<uint32_t> program = row.program;
        // Word 16 lies at byte 64; the zero words before it are not reached, because the program
        // returns first.
        program.resize(16 + 1);
        program[16] = 0xdada;  // the data word at +64
        vp_set_register(*vp, 2, 0x55);
        vp_set_register(*vp, 3, 8);
        // r4 holds the data address itself and r5 lies 8 below it; the missing 8 comes from the
        // extension word in mode 5 and from r3 in mode 8+3.
        vp_set_register(*vp, 4, data);
        vp_set_register(*vp, 5, data - 8);
        // SP starts at the first stack word, so operand byte 4 in stack mode finds this word at SP
        // + 4.
        vp_write_word(*vp, VP_STACK_ADDRESS + 4, 0x5757);
        run(program);
        EXPECT_EQ(vp->stop, vp_stop::cleared) << vp_stop_message(*vp);
        EXPECT_EQ(reg(20), row.expected);
    }
}

TEST_F(virtual_processor_test, pc_relative_0xf0_reaches_16_bytes_before_the_word_after_the_instruction) {
    run({
        ins(REL, NONE, JUMP, 16, 0),   // +0: jump to +20
        RETURN,                        // +4
        0xcafe,                        // +8: the word 16 bytes before +24
        RETURN, RETURN,                // +12, +16
        ins(REL, R, MOVE, 0xf0, 1),    // +20: r1 = [+24 - 16]
        RETURN,                        // +24
    });
    EXPECT_EQ(vp->stop, vp_stop::cleared);
    // 24 - 16 = 8; counted from the instruction's own place at +20, the move would have read the
    // return at +4 instead.
    EXPECT_EQ(reg(1), 0xcafeu);
}

struct operation_case {
    const char* name;
    uint32_t op, a, b, expected_b;
};

TEST_F(virtual_processor_test, operations_on_words_wrap_and_compare_unsigned) {
    // The comparisons write 1 or 0 over operand 2: BELOW asks whether B < A, ABOVE whether B > A.
    // Taken as signed, 0xffffffff would be -1, and the rows that compare it with 1 would give the
    // opposite result.
    const operation_case rows[] = {
        {"move", MOVE, 9, 4, 9},
        {"add wraps", ADD, 0xffffffff, 2, 1},
        {"subtract is A - B", SUB, 5, 7, 0xfffffffe},
        {"reverse subtract is B - A", RSUB, 5, 7, 2},
        {"below: 1 < 0xffffffff", BELOW, 0xffffffff, 1, 1},
        {"above: 0xffffffff < 1 is false", ABOVE, 0xffffffff, 1, 0},
        {"below is false for equal words", BELOW, 3, 3, 0},
        {"above: 1 < 0xffffffff", ABOVE, 1, 0xffffffff, 1},
    };
    for (const operation_case& row : rows) {
        SCOPED_TRACE(row.name);
        vp = std::make_unique<virtual_processor>(&flag);
        vp_set_register(*vp, 1, row.b);
        run({ins(IMM, R, row.op, 0, 1), row.a, RETURN});
        EXPECT_EQ(vp->stop, vp_stop::cleared);
        EXPECT_EQ(reg(1), row.expected_b);
    }
}

TEST_F(virtual_processor_test, jumps_take_the_operand_address_as_target_and_test_operand_2) {
    for (uint32_t op : {JNZ, JZ}) {
        for (uint32_t value : {0u, 1u}) {
            vp = std::make_unique<virtual_processor>(&flag);
            vp_set_register(*vp, 1, value);
            run({
                ins(REL, R, op, 4, 1),        // +0: to +8 when the test holds
                ins(SMALL, R, MOVE, 1, 2),    // +4: r2 = 1 when it does not
                RETURN,                       // +8
            });
            // JNZ jumps on a value other than 0 and JZ on 0, so the jump is taken when both
            // comparisons agree: JZ on 0 gives false == false. A jump passes over the move and
            // leaves r2 at 0.
            bool taken = (op == JNZ) == (value != 0);
            EXPECT_EQ(reg(2), taken ? 0u : 1u) << "operation " << op << " on " << value;
        }
    }
    vp = std::make_unique<virtual_processor>(&flag);
    vp_set_register(*vp, 7, P + 8);
    run({ins(HELD, NONE, JUMP, 7, 0), ins(SMALL, R, MOVE, 1, 2), RETURN});  // to the address held in r7
    EXPECT_EQ(reg(2), 0u);
}

TEST_F(virtual_processor_test, operations_without_effect_take_their_extension_words_and_change_nothing_else) {
    for (uint32_t op : {3u, 5u, 6u, 7u, 12u, 18u, 127u, 0x80u, 0xffu}) {
        SCOPED_TRACE(op);
        vp = std::make_unique<virtual_processor>(&flag);
        // A different value in each register shows which one an operation touched. r31 is left
        // alone because it is SP, which the final return needs.
        for (int32_t r = 0; r < 30; ++r) vp_set_register(*vp, r, 0x1000 + static_cast<uint32_t>(r));
        // both extension words are returns: taken as instructions, they would end the run before r5 is set
        std::vector<uint32_t> program = {ins(IMM, OFFSET, op, 0, 1), RETURN, RETURN, ins(SMALL, R, MOVE, 9, 5), RETURN};
        // Loaded by hand and not through run(), because the copy of memory has to be taken after
        // loading and before the start.
        vp_load_program(*vp, program.data(), program.size());
        std::vector<uint8_t> before(vp->memory, vp->memory + VP_MEMORY_BYTES);
        flag.store(1);
        vp_run(*vp, P, true);
        EXPECT_EQ(vp->stop, vp_stop::cleared);
        EXPECT_EQ(reg(5), 9u);
        for (int32_t r = 0; r < 30; ++r) {
            if (r != 5) {
                EXPECT_EQ(reg(r), 0x1000 + static_cast<uint32_t>(r)) << "r" << r;
            }
        }
        // the program, the datum records and the stack: all as they were
        size_t registers = VP_REGISTER_ADDRESS - P, stack = VP_STACK_ADDRESS - P;
        // The part between the two ranges is left out: it holds the registers, where r5 and SP
        // change.
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(registers), vp->memory));
        EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(stack), before.end(), vp->memory + stack));
    }
}

TEST_F(virtual_processor_test, the_running_flag_cleared_from_outside_ends_a_loop) {
    std::thread stopper([this] {
        // The pause lets run() raise the flag first, since its store of 1 would overwrite an
        // earlier 0 and the loop would go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag.store(0);
    });
    run({ins(REL, NONE, JUMP, 0xfc, 0)});  // jumps to itself
    stopper.join();
    EXPECT_EQ(vp->stop, vp_stop::cleared);
}

struct fault_case {
    const char* name;
    std::vector<uint32_t> program;
    vp_stop stop;
    const char* message;
};

TEST_F(virtual_processor_test, faults_stop_the_processor_with_a_message) {
    // The expected messages spell out addresses, so they hold for this layout: SP at the end,
    // 0x1190c, less 2 is 0x1190a.
    static_assert(VP_MEMORY_END == 0x1190c);
    // A call that targets itself pushes two words each time, so 256 calls fill the 512 words and
    // the next is refused. r9 is not set by these programs and holds 0, which is where address 0
    // comes from.
    const fault_case rows[] = {
        {"a push past the 512th word", {ins(REL, NONE, CALL, 0xfc, 0)}, vp_stop::stack_full,
         "Virtual processor stopped at +0: a push would pass the 512th stack word\n"},
        {"a push below the stack", {ins(SMALL, R, MOVE, 0, 31), ins(REL, NONE, CALL, 0, 0)}, vp_stop::push_below_stack,
         "Virtual processor stopped at +4: a push with SP 0x00000000, below the first stack word\n"},
        {"address 0", {ins(HELD, R, MOVE, 9, 1), RETURN}, vp_stop::outside_memory,
         "Virtual processor stopped at +0: address 0x00000000 is outside its memory\n"},
        // SP at the stack's end, then the word at SP - 2, half past it
        {"a word past the stack's end", {ins(IMM, R, ADD, 0, 31), 2048, ins(STACK, R, MOVE, 0xfe, 1)},
         vp_stop::outside_memory, "Virtual processor stopped at +8: address 0x0001190a is outside its memory\n"},
        {"a jump out of memory", {ins(HELD, NONE, JUMP, 9, 0)}, vp_stop::outside_memory,
         "Virtual processor stopped at 0x00000000: address 0x00000000 is outside its memory\n"},
        {"register 32", {ins(R, R, MOVE, 32, 1), RETURN}, vp_stop::bad_register,
         "Virtual processor stopped at +0: r32 is not a register\n"},
        {"a missing operand", {ins(SMALL, NONE, MOVE, 1, 0), RETURN}, vp_stop::missing_operand,
         "Virtual processor stopped at +0: the operation needs operand 2, which has no mode\n"},
        {"add_ref of a program word", {ins(REL, NONE, 1, 0xfc, 0), RETURN}, vp_stop::no_datum,
         "Virtual processor stopped at +0: no datum record at address 0x00010000\n"},
    };
    for (const fault_case& row : rows) {
        SCOPED_TRACE(row.name);
        vp = std::make_unique<virtual_processor>(&flag);
        run(row.program);
        EXPECT_EQ(vp->stop, row.stop);
        EXPECT_EQ(flag.load(), 0);
        EXPECT_EQ(vp_stop_message(*vp), row.message);
    }
}

TEST_F(virtual_processor_test, add_ref_and_release_ref_count_the_datum_of_a_record_and_ignore_address_0) {
    init_datum_pool();
    static company numbers{};  // a datum of kind 2 needs nothing of its company
    datum* d = new_datum(&numbers, UNION_INTEGERS, 0);
    add_ref(d);  // the test's own reference; the processor takes over the other
    uint32_t record = vp_attach_datum(*vp, d);
    vp_set_register(*vp, 2, record);
    run({ins(HELD, NONE, 1, 2, 0), ins(HELD, NONE, 1, 2, 0), ins(HELD, NONE, 2, 2, 0), ins(HELD, NONE, 1, 9, 0),
         ins(HELD, NONE, 2, 9, 0), RETURN});
    EXPECT_EQ(vp->stop, vp_stop::cleared);
    // Two references before the run, two added and one released make 3; the two operations through
    // r9, which holds 0, count nothing.
    EXPECT_EQ(d->ref_count.load(), 3);
    vp.reset();  // the processor gives back the two references it holds
    EXPECT_EQ(d->ref_count.load(), 1);
    release_ref(d);
}

TEST_F(virtual_processor_test, a_record_whose_last_reference_went_holds_no_datum) {
    init_datum_pool();
    static company numbers{};
    uint32_t record = vp_attach_datum(*vp, new_datum(&numbers, UNION_INTEGERS, 0));
    vp_set_register(*vp, 2, record);
    // The processor holds the sole reference. The release at +0 drops it and empties the record,
    // so the one at +4 finds no datum there.
    run({ins(HELD, NONE, 2, 2, 0), ins(HELD, NONE, 2, 2, 0), RETURN});
    EXPECT_EQ(vp->stop, vp_stop::no_datum);
    EXPECT_EQ(vp_stop_message(*vp), "Virtual processor stopped at +4: no datum record at address 0x00011000\n");
}

TEST_F(virtual_processor_test, the_built_in_program_recurses_until_the_stack_is_full) {
    // no operation sets r0, so the routine never takes its base case: each level holds a return address, a
    // marker and two words of its own, 128 levels fill the stack, and the next call cannot push
    run(std::vector<uint32_t>(VP_TEST_PROGRAM, VP_TEST_PROGRAM + 41));
    EXPECT_EQ(vp->stop, vp_stop::stack_full);
    // 128 levels of 4 words are 512 words, or 2048 bytes, so SP stands exactly at the end of
    // memory.
    EXPECT_EQ(reg(VP_SP), VP_MEMORY_END);
    EXPECT_EQ(word(VP_STACK_ADDRESS), P + 16);        // the start code's call comes back to +16
    // One level takes 16 bytes, so this is the second level's return address, the word after the
    // call at +100 that the message names.
    EXPECT_EQ(word(VP_STACK_ADDRESS + 16), P + 104);  // the routine's first call to +104
    EXPECT_EQ(vp_stop_message(*vp), "Virtual processor stopped at +100: a push would pass the 512th stack word\n");

    testing::internal::CaptureStdout();
    run_virtual_processor_test();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Virtual processor stopped at +100: a push would pass the 512th stack word\n");
}

}  // namespace
