-- A counting recursion 1,000,000 calls deep: each call waits for the one below it, then adds 1.
-- One Lua stack holds only about 200,000 of these frames, so every SEGMENT levels the recursion goes on in a
-- fresh coroutine, which has a stack of its own. Every frame stays alive until the bottom is reached, as in the
-- Drune and Python versions.
local SEGMENT = 100000
local count

local function count_on_new_stack(n)
  return coroutine.wrap(count)(n)
end

count = function(n)
  if n < 1 then return 0 end
  if n % SEGMENT == 0 then return count_on_new_stack(n - 1) + 1 end
  return count(n - 1) + 1
end

local n = tonumber(arg[1]) or 1000000
print(("Depth = %d"):format(count(n)))
