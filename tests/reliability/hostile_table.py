#!/usr/bin/env python3
"""Every length a value can reach, at its largest (it works, or under the test's memory limit ends with the
out-of-memory message) and one past it (a clear error, before any memory is taken); endless and deep program files;
allocation failure; thread counts. See reliability_case.py for how a row runs and how to run the rows at full size."""
import sys

from reliability_case import (FATAL_STATUS, GIB, MIB, OUT_OF_MEMORY, OUT_OF_MEMORY_STATUS, SYNTAX_STATUS, Row,
                              main)

STRING_MAX = 2**31 - 2   # text bytes: the block, closing zero included, has a 32-bit length
LIST_MAX = (2**31 - 1 - 8) // 8   # entries: the block holds the count and then one pointer each
DICT_MAX_NODES = (2**31 - 1 - 24) // 32   # nodes of one Dictionary block: a key takes one node per byte
# what a memory-heavy row may use: one String of 2 GiB and a little more
MEMORY = 3 * GIB
ONE_THREAD = ["-t", "1"]

# In(0) doubled In(1) times.
DOUBLE = """
Double(2,1)
|:
    s <- in(0)
    If[=[in(1), 0]]
    |:
        out(0) <- in(0)
    :| |:
        out(0) <- Double[Append[s, s], -[in(1), 1]]
    :|
:|
"""


def main_worker(*lines):
    return "Main(0,0)\n|:\n" + "".join(f"    {line}\n" for line in lines) + ":|\n" + DOUBLE


def string_of(length, name="s"):
    """Lines that leave a String of `length` bytes (at least 2) in the local `name`."""
    doublings = max(0, (length - 1).bit_length() - 1)
    return [f'big <- Double["ab", {doublings}]', f"{name}, rest <- Slice@String[big, {length}]"]


def too_long(method, length):
    return f"Error: Worker {method} would make a String of {length} bytes, more than the {STRING_MAX} a String can hold\n"


def works_or_out_of_memory(out, status=0):
    return [(out, status), (OUT_OF_MEMORY, OUT_OF_MEMORY_STATUS)]


def import_chain(length):
    files = {}
    for k in range(length):
        text = f"Import c{k + 1}.drune\n" if k + 1 < length else ""
        files[f"c{k}.drune"] = text + f'W{k}(0,1)\n|:\n    out(0) <- "end of {k}"\n:|\n'
    return "Import c0.drune\n" + main_worker(f"Print[W{length - 1}[]]"), files


def send_then_wait(count):
    """A peer that sends count bytes without a line feed, then waits until the program closes the connection."""
    def peer(conn):
        block = b"x" * (1 << 20)
        left = count
        while left > 0:
            sent = conn.send(block[:min(left, len(block))])
            left -= sent
        while conn.recv(65536):
            pass
    return peer


def idle_peer(conn):
    while conn.recv(65536):
        pass


CLIENT = 'New@Net Client["127.0.0.1", Get Input[]]'


def retried_transactions(calls, inputs):
    """calls transactions at once, each of a worker with `inputs` inputs adding in(0) + in(inputs - 1) to one variable:
    they conflict and are retried, and a retry must get every input back."""
    args = ", ".join(str(k) for k in range(1, inputs + 1))
    # a call in a body gives at most 32 inputs; Do@Worker gives a worker as many as its List has entries
    call = f"Add[{args}]" if inputs <= 32 else f'Index[Do@Worker[<String@Worker["Add"], {{{args.replace(" ", "")}}}], 0]'
    return f"""Setup(0,1)
|:
    Init Store["Counter"]
    out(0) <- "ready"
:|
Start(1,1) uses Counter
|:
    Counter::n <- 0
    out(0) <- in(0)
:|
Add({inputs},1) uses Counter
|:
    Counter::n <- +[Counter::n, +[in(0), in({inputs - 1})]]
    out(0) <- in(1)
:|
Fan(1,1)
|:
    If[<[in(0), 2]]
    |:
        out(0) <- {call}
    :| |:
        h <- /[in(0), 2]
        out(0) <- +[Fan[h], Fan[-[in(0), h]]]
    :|
:|
Read(1,1) uses Counter
|:
    out(0) <- Counter::n
:|
Main(0,0)
|:
    Setup[] |:
        Start[~] |:
            Fan[{calls}] |:
                Print[Read[~]]
            :|
        :|
    :|
:|
"""


def rows():
    chain, chain_files = import_chain(5000)
    half = 2**30 - 1   # Put Raw adds the block, closing zero included: 2 * half + 1 bytes
    return [
        # String: Append, Put Raw, Put Byte
        Row("string_append_one_past", main_worker('s <- Double["ab", 29]', "Print[Length[Append[s, s]]]"),
            too_long("Append@String", 2**31), FATAL_STATUS, args=ONE_THREAD, memory=MEMORY),
        Row("string_put_raw_one_past", main_worker(*string_of(half), "Print[Length[Put Raw@String[s, s]]]"),
            too_long("Put Raw@String", 2 * half + 1), FATAL_STATUS, args=ONE_THREAD, memory=MEMORY),
        Row("string_largest",
            main_worker(*string_of(half - 1), "Print[Length[Put Byte@String[Put Raw@String[s, s], 65]]]"),
            outcomes=works_or_out_of_memory(f"{STRING_MAX}\n"), args=ONE_THREAD, memory=MEMORY),
        Row("string_put_byte_one_past",
            main_worker(*string_of(half - 1),
                        "Print[Length[Put Byte@String[Put Byte@String[Put Raw@String[s, s], 65], 66]]]"),
            outcomes=[(too_long("Put Byte@String", STRING_MAX + 1), FATAL_STATUS),
                      (OUT_OF_MEMORY, OUT_OF_MEMORY_STATUS)], args=ONE_THREAD, memory=MEMORY),
        # a line of standard input
        Row("input_line_largest", main_worker("Print[Length[Get Input[]]]"), f"{STRING_MAX}\n",
            files={"in": (STRING_MAX, b"\n")}, stdin="in", args=ONE_THREAD, memory=MEMORY),
        Row("input_line_one_past", main_worker("Print[Length[Get Input[]]]"),
            f"Error: Worker Get Input read a line longer than the {STRING_MAX} bytes a String can hold\n",
            FATAL_STATUS, files={"in": STRING_MAX + 1}, stdin="in", args=ONE_THREAD, memory=MEMORY),
        # List
        Row("list_largest", main_worker(f"Print[Length[Set@List[New@List[], {LIST_MAX - 1}, 1]]]"),
            f"{LIST_MAX}\n", args=ONE_THREAD, memory=MEMORY),
        Row("list_one_past", main_worker(f"Print[Length[Set@List[New@List[], {LIST_MAX}, 1]]]"),
            f"Error: Worker Set@List was given index {LIST_MAX}, too large for a List\n", FATAL_STATUS),
        # Dictionary: a key takes a node per byte
        Row("dictionary_key_16_mib",
            main_worker('k <- Double["ab", 23]', 'v, no <- Index@Dictionary[Set@Dictionary[New@Dictionary[], k, "found"], k]',
                        "Print[v]"), "found\n", args=ONE_THREAD, memory=MEMORY),
        Row("dictionary_key_largest",
            main_worker(*string_of(DICT_MAX_NODES, "k"),
                        'Print[Length@Dictionary[Set@Dictionary[New@Dictionary[], k, "found"]]]'),
            outcomes=works_or_out_of_memory("1\n"), args=ONE_THREAD, memory=MEMORY),
        Row("dictionary_key_one_past",
            main_worker(*string_of(DICT_MAX_NODES + 1, "k"),
                        'Print[Length@Dictionary[Set@Dictionary[New@Dictionary[], k, "found"]]]'),
            f"Error: A Dictionary cannot take a key of {DICT_MAX_NODES + 1} bytes: its nodes would need more than the "
            f"{2**31 - 1} bytes its block can hold\n", FATAL_STATUS, args=ONE_THREAD, memory=GIB),
        # File reads
        Row("file_fixed_read_largest",
            main_worker(f'f, text <- Get FString["big", {STRING_MAX}]', "Print[Length[text]]"),
            outcomes=works_or_out_of_memory(f"{STRING_MAX}\n"), files={"big": STRING_MAX + 5}, args=ONE_THREAD,
            memory=MEMORY),
        Row("file_fixed_read_one_past",
            main_worker(f'f, text <- Get FString["big", {STRING_MAX + 1}]', "Print[Length[text]]"),
            f"Error: Worker Get FString@File was given the count {STRING_MAX + 1}; a count must be 0 to {STRING_MAX}\n",
            FATAL_STATUS, files={"big": STRING_MAX + 5}),
        Row("file_delimited_read_one_past",
            main_worker('f, text, found, none <- Get DString["big", "x"]', "Print[Length[text]]"),
            outcomes=[("Error: Worker Get DString@File found no delimiter in 2147483646 bytes of big, more than a "
                       "String can hold\n", FATAL_STATUS), (OUT_OF_MEMORY, OUT_OF_MEMORY_STATUS)],
            files={"big": STRING_MAX + 5}, args=ONE_THREAD, memory=MEMORY),
        Row("file_length_4_gib", main_worker('Print[Length@File["big"]]'),
            "Error: Worker Length@File cannot use the file big: it is 4 GiB or larger\n", FATAL_STATUS,
            files={"big": 4 * GIB}),
        # network receives
        Row("net_fixed_read_largest",
            main_worker(f"c, data, short <- Get FString[{CLIENT}, {STRING_MAX}]", "Print[Length[data]]"),
            outcomes=works_or_out_of_memory(f"{STRING_MAX}\n") +
            [(f"Error: Worker Get FString@Net Client could not get memory for {STRING_MAX} bytes\n", FATAL_STATUS)],
            peer=send_then_wait(STRING_MAX), args=ONE_THREAD, memory=MEMORY),
        Row("net_fixed_read_one_past",
            main_worker(f"c, data, short <- Get FString[{CLIENT}, {STRING_MAX + 1}]", "Print[Length[data]]"),
            f"Error: Worker Get FString@Net Client was asked for {STRING_MAX + 1} bytes, outside 0 to {STRING_MAX}\n",
            FATAL_STATUS, peer=idle_peer),
        Row("net_delimited_read_one_past",
            main_worker(f"c, data, found, ended <- Get DString[{CLIENT}, 10]", "Print[Length[data]]"),
            outcomes=[(f"Error: Worker Get DString@Net Client found no delimiter in {STRING_MAX} bytes, more than a "
                       "String holds\n", FATAL_STATUS), (OUT_OF_MEMORY, OUT_OF_MEMORY_STATUS)],
            peer=send_then_wait(STRING_MAX + 1), args=ONE_THREAD, memory=MEMORY),
        # a transaction of a worker with as many inputs as a call can give, retried on 8 threads
        Row("retried_transactions_32_inputs", retried_transactions(200, 32), f"{200 * 33}\n", args=["-t", "8"],
            ignore="retrying transaction", timeout=120),
        Row("retried_transactions_40_inputs", retried_transactions(200, 40), f"{200 * 41}\n", args=["-t", "8"],
            ignore="retrying transaction", timeout=120),
        # program files
        Row("program_file_endless", None,
            "Error: The program file /dev/zero is larger than the 268435456 bytes a program file may hold\n"
            "Error: The program could not be loaded\n", 1, args=["/dev/zero"], memory=GIB),
        Row("import_endless", "Import /dev/zero\n" + main_worker('Print["ok"]'),
            "Error: The program file /dev/zero is larger than the 268435456 bytes a program file may hold\n",
            SYNTAX_STATUS, memory=GIB),
        # imports are not parsed by recursion: a long chain needs no deep C stack
        Row("import_chain_5000", chain, "end of 4999\n", files=chain_files, stack=MIB),
        # the heap gives out
        Row("out_of_memory", main_worker('Print[Length[Double["ab", 28]]]'), OUT_OF_MEMORY, OUT_OF_MEMORY_STATUS,
            args=ONE_THREAD, memory=256 * MIB),
        # threads
        Row("threads_most", main_worker('Print["ok"]'), "ok\n", args=["-t", "1024"]),
        Row("threads_too_many", main_worker('Print["ok"]'),
            "Error: -t 30000000 asks for more than the 1024 threads a run may use\n", 1, args=["-t", "30000000"]),
    ]


if __name__ == "__main__":
    sys.exit(main(rows()))
