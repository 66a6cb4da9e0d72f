// Settings lookup: which value a named setting (Q7PORT, HOME, PWD, ...) has,
// and the user's enviro file of saved settings.
//
// A value comes from the strongest of five sources (lower `ItemType` wins):
// a value forced by the program (`Update`, the command line), a
// configuration file named by Q7CONFIG found by walking up from a directory
// (`Config`), the process environment, the enviro file (Q7ENVIRO, else
// $HOME/.q7enviro), and nothing. Every name asked for is resolved once and
// kept until `Reload`. Values may say "$home", which stands for the home
// directory (except in HOME itself); configuration files may say
// "$configdir", the folder of the file the line is in.
//
// Configuration files are found in the workspace, which other people
// write: they may not set what decides whom the program trusts or what it
// runs as a server connection (see `IsRestrictedInConfig`), and files not
// owned by the user (or root) or writable by others are skipped whole.
// What they may not set is left to the environment and the enviro file,
// and a debug line (category "options") says why a line was ignored.
//
// The enviro file is written whole: a temporary file beside it, then a
// rename. A new file's line ends in CR LF; a rewrite keeps the other lines
// as they were and ends every line in LF. Q7PASSWD is never stored, and a
// listing shows its value as "***".
//
// Invariants:
// - `GetItem` never returns null; an unset item has an empty value.
// - Empty values count as unset for `Get`.
// - An item that resolved to UNSET stays unset until the table is dropped.
#pragma once

#include <memory>
#include <vector>

#include "clientlib/support/strbuf.h"

class Error;
class FileSys;
class StrArray;
struct EnviroItem;

class Enviro {
 public:
  // The source of a value; the lower value wins. SVC, USER and SYS are
  // registries this platform does not have.
  enum ItemType { UPDATE = 0, CONFIG, SVC, ENV, ENVIRO, USER, SYS, UNSET, NEW };

  Enviro();
  // A deep copy of the items and of the configuration file list; the
  // configuration file, enviro file and service name start empty.
  Enviro(const Enviro& from);
  Enviro& operator=(const Enviro&) = delete;
  ~Enviro();

  // The value, or null when it is empty or unset.
  const char* Get(const char* var);
  EnviroItem* GetItem(const char* var);
  ItemType GetType(const char* var);
  // Always 0 here: there are no registries.
  int FromRegistry(const char* var);
  // Forces a value.
  void Update(const char* var, const char* value);

  // Saves a setting in the enviro file; a null value removes every line of
  // it. Q7PASSWD (in any letter case) is never stored. A save that could not
  // be made adds MsgSupp::NoUnixReg; a save that was made but is hidden by
  // an environment variable leaves only the MsgSupp::HidesVar warning. A
  // name holding '=' or a line break, or a value holding a line break, is
  // refused (MsgSupp::EnviroBadSetting) and nothing is written.
  void Set(const char* var, const char* value, Error* e);
  // The rewrite behind Set: 0 when the file was changed, 1 otherwise.
  int SetEnviro(const char* var, const char* value, Error* e);

  // Reads the Q7CONFIG files from dir up to the root (nearest first);
  // nothing happens when Q7CONFIG has no value.
  void Config(const StrPtr& dir);
  void LoadConfig(const StrPtr& dir, int checkSyntax);
  void LoadEnviro(int checkSyntax);
  // Reads one open settings file into the table with type t (CONFIG or
  // ENVIRO).
  void ReadConfig(FileSys* f, Error* e, int checkSyntax, ItemType t);
  // Forgets every value, forced ones too; the next lookup reads the
  // environment and the enviro file again.
  void Reload();
  void Setup();

  // The last configuration file read, or "noconfig".
  const StrPtr& GetConfig();
  const StrArray* GetConfigs() const { return configFiles.get(); }
  void SetEnviroFile(const char* path);
  // Null when there is no enviro file location.
  const StrPtr* GetEnviroFile();

  // HOME with one trailing "/" or "\" removed; result is left alone when
  // HOME has no value. Nonzero when result is not empty.
  int GetHome(StrBuf& result);
  void GetLocale(StrBuf& result, Error* e);

  int BeServer(const StrPtr* name = nullptr, int checkName = 0);
  static const StrPtr* GetCachedServerName();
  const char* ServiceName();
  void OsServer() {}
  void SetCharSet(int) {}
  int GetCharSet() { return 0; }

  // "NAME=value" and the label of its source ("" for forced and unset
  // names); quiet leaves the label out.
  void Format(const char* var, StrBuf* sb, int quiet = 0);
  void Print(const char* var, int quiet = 0);
  // Print for each of the library's own setting names.
  void List(int quiet = 0);
  int FormatVariable(int i, StrBuf* sb);
  int HasVariable(int i);
  static int IsKnown(const char* name);
  void GetVarName(int i, StrBuf& sb);
  void GetVarValue(int i, StrBuf& sb);

  // Whether a configuration file found up the directory tree may not give
  // var this value; why goes into reason.
  static bool IsRestrictedInConfig(const StrPtr& var, const StrPtr& value, StrBuf& reason);
  // Whether a port names a command pipe ("rsh:..." or "jsh:...", or the
  // bare prefix, in any case): connecting runs its text as a program.
  static bool IsCommandPipePort(const StrPtr& value);

 protected:
  // The platform's own source of type t: the process environment for ENV.
  bool ReadItemPlatform(ItemType t, const char* var, EnviroItem* item);

 private:
  class EnviroTable;
  EnviroTable* Table();
  // Reads the file at path into the table when it opens; config files are
  // checked for owner and mode first.
  void ReadSettingsFile(const StrPtr& path, int checkSyntax, ItemType t);

  std::unique_ptr<EnviroTable> symbolTab;
  StrBuf configFile;
  std::unique_ptr<StrArray> configFiles;
  StrBuf enviroFile;
  StrBuf serviceName;
  static const StrPtr* sServiceNameStrP;
};

struct EnviroItem {
  StrBuf var;
  StrBuf value;
  Enviro::ItemType type = Enviro::NEW;
  StrBuf origin;
  int checked = 0;
};
