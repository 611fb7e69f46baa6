-- Builds a List of 100,000 Whole Numbers with a while loop, the same steps as the Drune loop.
local n = tonumber(arg[1]) or 100000
local l = {}
while n >= 1 do
  l[#l + 1] = n
  n = n - 1
end
print(("List length = %d"):format(#l))
