# Builds a Dictionary of 100,000 keys with a while loop, the same steps as the Drune loop.
# The loop runs inside a function, where CPython keeps its variables fastest.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    d = {}
    while n >= 1:
        d[str(n)] = n
        n -= 1
    print(f"Dictionary length = {len(d)}")


main()
