-- Builds a List of 100,000 whole numbers (0 to 99,999) by a recursive function that appends to the table it gets
-- back from the call below it, as the Drune version does.
local function numbers_below(n)
  if n < 1 then return {} end
  local m = n - 1
  local numbers = numbers_below(m)
  numbers[#numbers + 1] = m
  return numbers
end

local n = tonumber(arg[1]) or 100000
local numbers = numbers_below(n)
print(("List length = %d, last = %d"):format(#numbers, numbers[#numbers]))
