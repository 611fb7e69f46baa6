# A counting recursion 1,000,000 calls deep: each call waits for the one below it, then adds 1.
import sys


def count(n):
    if n < 1:
        return 0
    return count(n - 1) + 1


n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
# Python calls made from Python code take no C stack, so only the interpreter's own depth limit is in the way.
sys.setrecursionlimit(n + 1000)
print(f"Depth = {count(n)}")
