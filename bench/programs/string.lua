-- Builds a String by 100,000 appends of "x", by a recursive function that appends to the string it gets back from
-- the call below it, as the Drune version does.
local function repeat_x(n)
  if n < 1 then return "" end
  return repeat_x(n - 1) .. "x"
end

local n = tonumber(arg[1]) or 100000
print(("String length = %d"):format(#repeat_x(n)))
