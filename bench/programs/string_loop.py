# Builds a String of 100,000 appends of "ab" with a while loop, the same steps as the Drune loop.
# The loop runs inside a function, where CPython keeps its variables fastest.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    s = ""
    while n >= 1:
        s += "ab"
        n -= 1
    print(f"String length = {len(s)}")


main()
