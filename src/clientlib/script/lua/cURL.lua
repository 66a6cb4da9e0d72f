-- require "cURL": the Lua face of the lcurl binding, raising errors.
return require "cURL.impl.cURL"(require "lcurl")
