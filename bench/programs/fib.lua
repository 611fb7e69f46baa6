-- Recursive Fibonacci of 27: each call adds the results of its two calls below.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

local n = tonumber(arg[1]) or 27
print(("Fib %d = %d"):format(n, fib(n)))
