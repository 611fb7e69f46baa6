# Builds a List of 100,000 whole numbers (0 to 99,999) by a recursive function that appends to the list it gets
# back from the call below it, as the Drune version does.
import sys


def numbers_below(n):
    if n < 1:
        return []
    m = n - 1
    numbers = numbers_below(m)
    numbers.append(m)
    return numbers


n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
sys.setrecursionlimit(n + 1000)
numbers = numbers_below(n)
print(f"List length = {len(numbers)}, last = {numbers[-1]}")
