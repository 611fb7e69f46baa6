#!/usr/bin/env python3
"""The fixed limits of the language, each at its largest value (works) and one past it (a clear error naming the
limit), and program files that are empty, cut short, hold a zero byte, are not UTF-8 or begin with a byte order mark.
The programs are generated here; see reliability_case.py for how a row runs."""
import sys

from reliability_case import FIRST_PASS_STATUS, SYNTAX_STATUS, Row, main

MAIN_OK = 'Main(0,0)\n|:\n    Print["ok"]\n:|\n'
TOO_BIG = "Syntax Error: Worker Main is too big: a body holds at most 1024 entries and 2047 wires\n"


def worker(name, inputs, outputs, lines):
    return f"{name}({inputs},{outputs})\n|:\n" + "".join(f"    {line}\n" for line in lines) + ":|\n"


def imports(count):
    files = {f"i{k}.drune": worker(f"W{k}", 0, 1, [f'out(0) <- "from {k}"']) for k in range(count)}
    text = "".join(f"Import i{k}.drune\n" for k in range(count)) + worker("Main", 0, 0, [f"Print[W{count - 1}[]]"])
    return text, files


def expression_inputs(count):
    args = ", ".join(str(k) for k in range(count))
    return worker("Main", 0, 0, [f"Print[W[{args}]]"]) + worker("W", count, 1, [f"out(0) <- +[in(0), in({count - 1})]"])


def expression_outputs(count):
    names = ", ".join(f"a{k}" for k in range(count))
    return (worker("Main", 0, 0, [f"{names} <- W[]", f"Print[a{count - 1}]"]) +
            worker("W", 0, count, [f"out({k}) <- {k}" for k in range(count)]))


def nesting(depth):
    # Print is the outermost level
    return worker("Main", 0, 0, ["Print[" + 'Append["a", ' * (depth - 1) + '"a"' + "]" * depth])


def blocks(count):
    return worker("Main", 0, 0, ["If[Yes] |: " * count + 'Print["deep"]' + " :|" * count])


def entries(count):
    # a local line is 2 entries (its constant and the local); the Print line 2 or, with Length, 3
    last = 'Print["ok"]' if count % 2 == 0 else 'Print[Length["ok"]]'
    used = 2 if count % 2 == 0 else 3
    return worker("Main", 0, 0, [f"x{k} <- {k}" for k in range((count - used) // 2)] + [last])


def wires(count):
    # «a <- 1» and Print["ok"] are one wire each, a call of S on 31 copies of a 31, a call of T on a one
    s_calls, t_calls = 65, count - 2 - 65 * 31
    lines = ["a <- 1", 'Print["ok"]'] + ["S[" + ", ".join(["a"] * 31) + "]"] * s_calls + ["T[a]"] * t_calls
    return (worker("Main", 0, 0, lines) + worker("S", 31, 1, ["out(0) <- in(0)"]) +
            worker("T", 1, 1, ["out(0) <- in(0)"]))


def companies(user_companies):
    text = "".join(f"Company C{k}\n|:\n    Whole Number x\n:|\n" for k in range(user_companies))
    return text + MAIN_OK


def local_name(length):
    name = "v" * length
    # a second local of the same length whose name differs only in its last character is a value of its own
    other = name[:-1] + "w"
    return worker("Main", 0, 0, [f'{name} <- "first "', f'{other} <- "second"', f"Print[Append[{name}, {other}]]"])


def company_name(length):
    return f"Company {'C' * length}\n|:\n    Whole Number x\n:|\n" + MAIN_OK


def fan_out(consumers):
    # one value wired to many calls at once: the calls made ready together span several sections of the ring
    return worker("Main", 0, 0, ['a <- "x"', 'Print["ok"]'] + ["Length[a]"] * consumers)


def input_number(number):
    return worker("Main", 0, 0, ["Print[W[5]]"]) + worker("W", 1, 1, [f"out(0) <- in({number})"])


def long_name_error(kind, name):
    shown = name[:40] + "..."
    if kind == "company":
        return f"Error: The name of Company {shown} is {len(name)} characters long; a name holds at most 255\n"
    return f"Syntax Error: The name {shown} in worker Main is {len(name)} characters long; a name holds at most 255\n"


def rows():
    imports_32, files_32 = imports(32)
    imports_33, files_33 = imports(33)
    return [
        Row("imports_32", imports_32, "from 31\n", files=files_32),
        Row("imports_33", imports_33, "Error: You cannot have more than 32 import statements in the same file\n",
            SYNTAX_STATUS, files=files_33),
        Row("expression_inputs_32", expression_inputs(32), "31\n"),
        Row("expression_inputs_33", expression_inputs(33),
            "Syntax Error: An expression in worker Main has more than 32 inputs\n", SYNTAX_STATUS),
        Row("expression_outputs_32", expression_outputs(32), "31\n"),
        Row("expression_outputs_33", expression_outputs(33),
            "Syntax Error: An expression in worker Main has more than 32 output targets\n", SYNTAX_STATUS),
        Row("nesting_64", nesting(64), "a" * 64 + "\n"),
        Row("nesting_65", nesting(65), "Syntax Error: Inputs in worker Main are nested more than 64 deep\n",
            SYNTAX_STATUS),
        Row("blocks_32", blocks(32), "deep\n"),
        Row("blocks_33", blocks(33), "Syntax Error: Worker Main nests more than 32 blocks\n", SYNTAX_STATUS),
        Row("body_entries_1024", entries(1024), "ok\n"),
        Row("body_entries_1025", entries(1025), TOO_BIG, SYNTAX_STATUS),
        Row("body_wires_2047", wires(2047), "ok\n"),
        Row("body_wires_2048", wires(2048), TOO_BIG, SYNTAX_STATUS),
        # the console build has 12 builtin companies of its 40
        Row("companies_40", companies(28), "ok\n"),
        Row("companies_41", companies(29),
            "Error: Company C28 cannot be created: a program holds at most 40 companies\n", SYNTAX_STATUS),
        Row("local_name_255", local_name(255), "first second\n"),
        Row("local_name_256", local_name(256), long_name_error("local", "v" * 256), SYNTAX_STATUS),
        Row("company_name_255", company_name(255), "ok\n"),
        Row("company_name_256", company_name(256), long_name_error("company", "C" * 256), SYNTAX_STATUS),
        # 512 constants are ready at the start: one full section of the ring
        Row("ring_512_one_thread", entries(1024), "ok\n", args=["-t", "1"]),
        Row("ring_1020_fan_out_one_thread", fan_out(1020), "ok\n", args=["-t", "1"]),
        Row("ring_1020_fan_out", fan_out(1020), "ok\n"),
        Row("input_number_beyond_32_bits", input_number(4294967297),
            "Syntax Error: in(4294967297) in worker W names an input or output number above 65534\n", SYNTAX_STATUS),
        Row("input_number_beyond_64_bits", input_number(99999999999999999999),
            "Syntax Error: in(99999999999999999999) in worker W names an input or output number above 65534\n",
            SYNTAX_STATUS),
        # program files
        Row("empty_file", "", "Error: The program has no worker named Main\n", SYNTAX_STATUS),
        Row("truncated_file", 'Main(0,0)\n|:\n    Print["ab',
            "Error: Current parse state is String(3) in first pass but there are no more characters to parse.\n",
            FIRST_PASS_STATUS),
        Row("zero_byte_in_string_constant", b'Main(0,0)\n|:\n    Print["a\0b"]\n:|\n',
            "Error: The program file p.drune holds a zero byte on line 3; program text cannot hold one\n",
            SYNTAX_STATUS),
        Row("zero_byte_in_import", "Import z.drune\n" + MAIN_OK,
            "Error: The program file z.drune holds a zero byte on line 1; program text cannot hold one\n",
            SYNTAX_STATUS, files={"z.drune": b"// \0\n"}),
        Row("not_utf8", b'Main(0,0)\n|:\n    Print[\xff\xfe[]]\n:|\n\xff\xfe(0,1)\n|:\n    out(0) <- "caf\xe9 \xc3\x28"\n:|\n',
            "caf\xe9 \xc3\x28\n"),
        Row("byte_order_mark", b"\xef\xbb\xbf" + MAIN_OK.encode(), "ok\n"),
        Row("byte_order_mark_in_import", "Import b.drune\n" + worker("Main", 0, 0, ["Print[B[]]"]), "from b\n",
            files={"b.drune": b"\xef\xbb\xbf" + worker("B", 0, 1, ['out(0) <- "from b"']).encode()}),
        Row("byte_order_mark_alone", b"\xef\xbb\xbf", "Error: The program has no worker named Main\n", SYNTAX_STATUS),
    ]


if __name__ == "__main__":
    sys.exit(main(rows()))
