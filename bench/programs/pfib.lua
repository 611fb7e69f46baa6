-- Fibonacci of 30 with the two calls of each level independent. Lua has no threads of its own, so it runs them
-- one after the other: the one-thread figure the Drune runs are compared with.
local function fib(n)
  if n < 2 then return n end
  local a = fib(n - 1)
  local b = fib(n - 2)
  return a + b
end

local n = tonumber(arg[1]) or 30
print(("Fib %d = %d"):format(n, fib(n)))
