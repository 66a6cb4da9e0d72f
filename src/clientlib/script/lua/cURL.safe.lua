-- require "cURL.safe": as "cURL", with failures returned as nil and a message.
return require "cURL.impl.cURL"(require "lcurl.safe")
