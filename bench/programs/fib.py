# Recursive Fibonacci of 27: each call adds the results of its two calls below.
import sys


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


n = int(sys.argv[1]) if len(sys.argv) > 1 else 27
print(f"Fib {n} = {fib(n)}")
