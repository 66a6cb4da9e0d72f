// An extension: one script file in a script engine of its own, with the
// data and callbacks its host hands it.
//
// `Extension` is a script host (q7script) with an engine-specific binding
// step and a call of a named global function whose first result comes back
// typed: a map of text for a table, bool, int64_t (only a Lua integer: 3.0
// and 2.5 give nothing; never cut to a narrower type, where 2^32 + 1 would
// read as 1), text for a string, and nothing for anything else.
//
// The caller data belongs to the extension and is destroyed first, then
// the implementation, then the engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clientlib/script/q7script.h"

class Client;
class ClientUser;
class StrBuf;

class ExtensionCallerData {
 public:
  virtual ~ExtensionCallerData() = default;

  std::function<void(const std::string&)> SetClientMsg = [](const std::string&) {};
  std::function<bool(const std::string&, long, long)> ProgressSet = [](const std::string&, long, long) {
    return true;
  };
  std::function<std::pair<const bool, std::string>(const std::string&, std::function<bool(const std::string&)>)>
      ClientEditData = [](const std::string&, std::function<bool(const std::string&)>) {
        return std::pair<const bool, std::string>(true, "");
      };
  std::function<bool(long)> ProgressIncrement = [](long) { return true; };
  std::function<std::pair<bool, std::string>(const std::string&)> ClientOutputText = [](const std::string&) {
    return std::pair<bool, std::string>(true, "Success");
  };
  std::function<std::pair<bool, std::string>(int, const std::string&)> ReportError = [](int, const std::string&) {
    return std::pair<bool, std::string>(true, "Success");
  };
  std::function<std::pair<bool, std::string>(const std::map<std::string, std::string>&)> FstatInfo =
      [](const std::map<std::string, std::string>&) { return std::pair<bool, std::string>(true, "Success"); };
  std::function<bool(const std::string&, const std::string&, int)> CheckPermission =
      [](const std::string&, const std::string&, int) { return false; };
  std::function<void()> SetExtExecError = [] {};
};

// The caller data of a client extension.
class ExtensionCallerDataC : public ExtensionCallerData {
 public:
  using LoginSSOFn = std::function<int(StrBuf& data, StrBuf& result, int words,
                                       const std::vector<std::string>& args,
                                       const std::unordered_map<std::string, std::string>& vars, Error* e)>;

  // The user command of the current or last hook run.
  std::string func;
  // The extension file; it names the extension in every message.
  std::string sourcePath;
  Client* client = nullptr;
  // Set only while one hook runs.
  ClientUser* ui = nullptr;
  LoginSSOFn loginSSO;
};

class Extension : public q7script {
 public:
  class extImpl {
   public:
    explicit extImpl(Extension& p) : parent(p) {}
    virtual ~extImpl() = default;
    virtual void doBindings(Error* e) = 0;
    virtual q7_any RunCallBack(const char* name, Error* e) = 0;

   protected:
    Extension& parent;
  };

  class extImpl53 : public extImpl {
   public:
    using extImpl::extImpl;
    void doBindings(Error*) override {}
    q7_any RunCallBack(const char* name, Error* e) override;
  };

  Extension(SCR_VERSION v, int apiVersion, std::unique_ptr<ExtensionCallerData> ecd, Error* e);
  ~Extension() override;

  virtual void doBindings(Error* e);
  bool LoadFile(const char* file, Error* e) { return doFile(file, e); }
  // Runs the text of the file at path, read by the caller from a checked
  // descriptor, as LoadFile runs the file: a byte-order mark and a first
  // line starting with '#' are skipped, messages name the path.
  bool LoadCode(std::string code, const std::string& path, Error* e);
  ExtensionCallerData* GetECD() { return ecd.get(); }
  q7_any RunCallBack(const char* name, Error* e);

 protected:
  std::unique_ptr<extImpl> rhePimpl;
  std::unique_ptr<ExtensionCallerData> ecd;
};
