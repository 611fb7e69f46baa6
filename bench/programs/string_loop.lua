-- Builds a String of 100,000 appends of "ab" with a while loop, the same steps as the Drune loop.
local n = tonumber(arg[1]) or 100000
local s = ""
while n >= 1 do
  s = s .. "ab"
  n = n - 1
end
print(("String length = %d"):format(#s))
