// Ignore files: which workspace files must never be added to the server.
//
// An ignore file is a text file of rules, one per line. A relative name
// (no "/") applies in the folder of a path and in every folder above it; an
// absolute name is one file that applies everywhere. `Ignore` turns the
// files that apply to a path into one ordered list of map patterns and
// answers whether a file or a folder is rejected, optionally with the file
// and line that decided.
//
// Rule syntax: surrounding spaces are dropped; empty lines and lines
// beginning with "#" are comments; "\#" starts a rule with "#"; a leading
// "!" keeps what the rule matches; a leading "/" anchors the rule at the
// file's folder (otherwise it applies at any depth below it); a trailing
// "/" matches a folder of that name and everything in it; "*" stays within
// one path component, "**" crosses components; a rule holding "*****" or
// "..." never matches.
//
// Order of the effective list: the defaults first (the configuration file
// and ".q7root" anywhere), then per name the files from the deepest folder
// up, and within a file the last line first. The first pattern that matches
// decides, so the defaults cannot be overridden, a deeper file overrides a
// higher one and a later line overrides an earlier one.
//
// Caching: every ignore file is read at most once per object (missing files
// are remembered too). Paths in the same folder reuse the list without any
// file-system access; a new folder costs one existence test per relative
// name for each folder level not seen before. Changing the names or the
// configuration name drops the list, and the names "unset" leave only the
// defaults in force.
//
// What a file can make the object hold is bounded: lines longer than
// kMaxRuleLine bytes and anything past the first kMaxFileBytes of a file
// contribute no rules.
//
// One object is used by one thread.
#pragma once

#include <vector>

#include "clientlib/map/maphalf.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/vararray.h"
#include "clientlib/support/vartree.h"

class Enviro;
class FileSys;

// One pattern of the effective list, or a "#FILE "/"#LINE " marker (which
// never matches a path).
struct IgnoreMap {
  MapHalf h;
  // A negated rule: a match keeps the file.
  bool exclude = false;
};

// Patterns owned elsewhere, in list order.
class IgnorePtrArray : public VVarArray {
 public:
  int Compare(const void* a, const void* b) const override;
  void Destroy(void*) const override {}

  void PutItem(IgnoreMap* m) { Put(m); }
  IgnoreMap* GetItem(int i) const { return static_cast<IgnoreMap*>(Get(i)); }
};

// Patterns this array owns.
class IgnoreArray : public IgnorePtrArray {
 public:
  IgnoreArray() = default;
  ~IgnoreArray() override;
  void Destroy(void* item) const override;

  // Appends a copy.
  void PutItem(const IgnoreMap& m);
  // Appends a new map of the text; a leading "!" is taken off and sets
  // `exclude`.
  void PutPattern(const StrPtr& text);
};

// One ignore file and its parsed entries (empty when it does not exist or
// holds no rules).
struct IgnoreItem {
  StrBuf ignoreFile;
  IgnoreArray* ignoreList = nullptr;
};

// The parsed-file cache, ordered by file path byte for byte (the file system
// tells names that differ in case apart, whatever the case mode).
class IgnoreTable : public VVarTree {
 public:
  ~IgnoreTable() override { Clear(); }
  int Compare(const void* a, const void* b) const override;
  void* Copy(const void* item) const override;
  void Delete(void* item) const override;
  void Dump(void* item, StrBuf& buf) const override;
  using VVarTree::Dump;

  IgnoreItem* GetItem(const StrPtr& path);
  // Finds the item, or inserts an empty one.
  IgnoreItem* PutItem(const StrPtr& path, Error* e);
};

class Ignore {
 public:
  // A longer line is not a rule: no path on any system is that long.
  static constexpr int kMaxRuleLine = 8192;
  // Real ignore files are a few kilobytes; this keeps a huge or endless
  // file (a device, a stray log) from filling memory with patterns.
  static constexpr int kMaxFileBytes = 1 << 20;

  Ignore();
  Ignore(const Ignore&) = delete;
  Ignore& operator=(const Ignore&) = delete;
  virtual ~Ignore();

  // 1 when the file `path` is rejected. `line`, when given, is emptied and
  // receives "<ignore file>:<line number>:<line text>" of the rule that
  // decided, if one did.
  int Reject(const StrPtr& path, const StrPtr& ignoreNames, const char* configName, StrBuf* line = nullptr);
  // The same for the folder `path`: also kept when a negated rule can match
  // something inside it.
  int RejectDir(const StrPtr& path, const StrPtr& ignoreNames, const char* configName, StrBuf* line = nullptr);
  // Appends every entry of the list for `path` (markers included, negated
  // patterns with "!" in front); the count of `out`.
  int List(const StrPtr& path, const StrPtr& ignoreNames, const char* configName, StrArray* out);
  // Appends the absolute names (when `absolute`) and the relative names
  // (when `relative`) of the ignore-file names text; the number appended.
  static int GetIgnoreFiles(const StrPtr& ignoreNames, int absolute, int relative, StrArray& out);
  // The ignore-file names of the settings: Q7IGNORE, else ".q7ignore" and
  // "q7ignore.txt" in every folder and the same two names in the home
  // folder (left out when there is no home folder).
  static void GetNames(Enviro& enviro, StrBuf& names);

 protected:
  // The file-system access of the object, one call per file looked at.
  // Whether something exists at path.
  virtual int FileExists(const StrPtr& path);
  // The file opened for reading as text, or null when it cannot be.
  virtual FileSys* OpenFile(const StrPtr& path);

 private:
  void Build(const StrPtr& path, const StrPtr& ignoreNames, const char* configName);
  void BuildIgnoreFiles(const StrPtr& ignoreNames);
  void InsertDefaults(const StrPtr& configName);
  void ParseFile(const StrPtr& file, const StrPtr& dir, IgnoreArray* list);
  void Insert(StrArray* list, const StrPtr& line, const StrPtr& dir, int lineNumber);
  int RejectCheck(const StrPtr& path, int isDir, StrBuf* line);

  // Whether the list built for `dirDepth` also serves `dir`, probing the
  // folders of `dir` that the list does not cover.
  int SameRulesFor(const StrPtr& dir);
  void FullBuild(const StrPtr& dir);
  IgnoreItem* Load(const StrPtr& file, const StrPtr& dir);
  // Puts list in force (the object owns it).
  void SetList(IgnorePtrArray* list);
  // Whether path names an entry of the folder dirDepth itself.
  int InDirDepth(const StrPtr& path) const;
  void DropList();
  void DumpList() const;

  static constexpr int kMarker = -1;

  IgnoreTable* ignoreTable;
  IgnorePtrArray* ignoreList = nullptr;
  // Per entry of ignoreList: kMarker, or the length of the fixed prefix it
  // shares with the pattern before it.
  std::vector<int> overlaps;
  IgnoreArray* defaultList = nullptr;
  StrBuf dirDepth;
  StrBuf foundDepth;
  StrBuf configName;
  StrArray* ignoreFiles;
  StrBuf ignoreStr;
  int relatives = 0;
  // Whether `ignoreStr` has been set (an empty names text is a value too).
  bool namesKnown = false;
};
