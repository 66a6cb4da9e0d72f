-- CPU- and allocation-heavy: small tables and strings made, sorted, joined
-- and dropped, and plain arithmetic.
local rows = {}
for i = 1, 400000 do rows[i] = { id = i, name = "item" .. (i * 7919 % 400000) } end
table.sort(rows, function(a, b) return a.name < b.name end)
local parts = {}
for i = 1, #rows, 10 do parts[#parts + 1] = rows[i].name end
local joined = table.concat(parts, ",")
local sum = 0
for i = 1, 20000000 do sum = sum + (i % 7) * 3 end
local words = 0
for _ in joined:gmatch("[^,]+") do words = words + 1 end
assert(words == #parts and sum > 0)
