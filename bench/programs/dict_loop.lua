-- Builds a Dictionary of 100,000 keys with a while loop, the same steps as the Drune loop.
local n = tonumber(arg[1]) or 100000
local d, count = {}, 0
while n >= 1 do
  local k = tostring(n)
  if d[k] == nil then count = count + 1 end
  d[k] = n
  n = n - 1
end
print(("Dictionary length = %d"):format(count))
