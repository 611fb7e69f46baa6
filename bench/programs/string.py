# Builds a String by 100,000 appends of "x", by a recursive function that appends to the string it gets back from
# the call below it, as the Drune version does.
import sys


def repeat_x(n):
    if n < 1:
        return ""
    return repeat_x(n - 1) + "x"


n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
sys.setrecursionlimit(n + 1000)
print(f"String length = {len(repeat_x(n))}")
