// A client-side extension: an extension whose engine also carries the
// table `Orlith.Core.Client` (the hook answers `Action` and the functions
// ClientMsg, ClientError, ClientPrompt and GetVar), and the single-sign-on
// call of the extension's `loginSSO`.
//
// Rules:
// - ClientMsg, ClientError and ClientPrompt reach the user object only
//   while a hook runs; at other times (the file's top-level code, loginSSO)
//   messages are dropped and prompts answer "".
// - GetVar never gives a password or ticket: "ticket" reads nil.
// - loginSSO receives copies of the words and variables, so a script that
//   keeps them refers to nothing of the caller's.
#pragma once

#include <memory>

#include "clientlib/dme/extension.h"

class ExtensionClient : public Extension {
 public:
  class extImpl53client : public Extension::extImpl53 {
   public:
    using extImpl53::extImpl53;
    void doBindings(Error* e) override;
    void DisableExtensionBinding();
  };

  ExtensionClient(SCR_VERSION v, int apiVersion, std::unique_ptr<ExtensionCallerData> ecd, Error* e);

  // Removes EnableExtensions and DisableExtensions from this engine's Lua
  // ClientApi class.
  void DisableExtensionBinding();
  ExtensionCallerDataC* Data() { return static_cast<ExtensionCallerDataC*>(GetECD()); }
};
