// The extension loader: loads the extension files that the connection's
// patterns find, each into a Lua engine of its own as a client extension,
// and runs their hooks.
//
// A hook runs in every loaded extension that defines it, in load order; the
// first answer that is not PASS decides and the later extensions are not
// asked. Every failure of a hook (an error, no integer answer, FAIL, REPLACE
// where it is not allowed) is added to the caller's error with fatal
// severity and answered with FAIL.
//
// A program that offers extensions calls `Install` once before it makes
// connections; nothing else turns them on (a connection still needs
// `EnableExtensions` and a server that allows them).
#pragma once

#include <memory>
#include <vector>

#include "clientlib/client/clientscript.h"

class ExtensionClient;

class ClientScriptLua : public ClientScript {
 public:
  // The API version every extension engine is created with.
  static constexpr int kExtensionApiVersion = 20191;

  explicit ClientScriptLua(Client* client);
  ~ClientScriptLua() override;

  // Makes every connection created from now on use this loader, and
  // registers the client classes and the Q7 object model for Lua.
  static void Install();

  void LoadScripts(bool search, Error* e) override;
  int GetExts() const override { return static_cast<int>(exts.size()); }
  ClientScriptAction Run(const char* hook, const char* name, ClientUser* ui, bool noReplace, Error* e,
                         int* ran = nullptr) override;
  int LoginSSO(StrBuf& data, StrBuf& result, int words, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& vars, Error* e) override;

  std::vector<std::unique_ptr<ExtensionClient>>& GetExtensions() { return exts; }

 private:
  std::vector<std::unique_ptr<ExtensionClient>> exts;
};
