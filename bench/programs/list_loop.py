# Builds a List of 100,000 Whole Numbers with a while loop, the same steps as the Drune loop.
# The loop runs inside a function, where CPython keeps its variables fastest.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    l = []
    while n >= 1:
        l.append(n)
        n -= 1
    print(f"List length = {len(l)}")


main()
