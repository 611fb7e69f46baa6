# Fibonacci of 30 with the two calls of each level independent. CPython runs them one after the other: threads
# would share one interpreter lock, so this is the one-thread figure the Drune runs are compared with.
import sys


def fib(n):
    if n < 2:
        return n
    a = fib(n - 1)
    b = fib(n - 2)
    return a + b


n = int(sys.argv[1]) if len(sys.argv) > 1 else 30
print(f"Fib {n} = {fib(n)}")
