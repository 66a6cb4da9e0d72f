-- The cURL module over an lcurl binding (raising or safe): easy handles
-- whose methods are those of the binding, with perform taking options, and
-- the binding's constants.
local utils = require "cURL.utils"

return function(curl)
  local cURL = setmetatable({}, { __index = curl })

  local Easy = {}
  Easy.__index = Easy

  -- A method of the binding's handle; a result that is the handle itself
  -- becomes the wrapper, so calls chain.
  local function forward(name)
    return function(self, ...)
      local handle = rawget(self, "_handle")
      local method = handle[name]
      if method == nil then error("cURL: easy handle has no method '" .. tostring(name) .. "'", 2) end
      local first, second = method(handle, ...)
      if first == handle then return self end
      return first, second
    end
  end

  setmetatable(Easy, {
    __index = function(t, name)
      if type(name) ~= "string" then return nil end
      local f = forward(name)
      rawset(t, name, f)
      return f
    end,
  })

  function Easy:setopt(options, value)
    local handle = rawget(self, "_handle")
    if type(options) == "table" and options.httpheader then
      options.httpheader = utils.headers(options.httpheader)
    end
    local ok, err = handle:setopt(options, value)
    if ok == handle then return self end
    return ok, err
  end

  function Easy:perform(options)
    if options then
      local ok, err = self:setopt(options)
      if ok ~= self then return ok, err end
    end
    return forward("perform")(self)
  end

  function Easy:handle() return rawget(self, "_handle") end

  function cURL.easy(options)
    local handle, err = curl.easy()
    if not handle then return nil, err end
    local easy = setmetatable({ _handle = handle }, Easy)
    if options then
      local ok, e = easy:setopt(options)
      if ok ~= easy then return ok, e end
    end
    return easy
  end

  cURL.easy_init = cURL.easy
  cURL.utils = utils
  return cURL
end
