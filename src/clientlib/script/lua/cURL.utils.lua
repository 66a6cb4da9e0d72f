-- Small helpers of the cURL modules.
local utils = {}

function utils.is_callable(f)
  if type(f) == "function" then return true end
  local mt = getmetatable(f)
  return type(mt) == "table" and type(mt.__call) == "function"
end

-- The pieces of s between the separator sep (a plain string).
function utils.split(s, sep)
  local parts, first = {}, 1
  while true do
    local at = string.find(s, sep, first, true)
    if not at then
      parts[#parts + 1] = string.sub(s, first)
      return parts
    end
    parts[#parts + 1] = string.sub(s, first, at - 1)
    first = at + #sep
  end
end

-- A list of "Name: value" header lines from a table of names to values
-- (a list is returned as it is).
function utils.headers(t)
  if t[1] ~= nil then return t end
  local lines = {}
  for name, value in pairs(t) do lines[#lines + 1] = name .. ": " .. tostring(value) end
  table.sort(lines)
  return lines
end

return utils
