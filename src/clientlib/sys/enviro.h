// Settings lookup: which value a named setting (Q7PORT, HOME, PWD, ...) has.
//
// A value forced by the program (`Update`) wins over the process
// environment; a name found nowhere is unset. Every name asked for is
// resolved once and kept until `Reload`, so one instance answers the same
// way for its whole life. Values may say "$home", which stands for the home
// directory (except in HOME itself).
//
// Invariants:
// - `GetItem` never returns null; an unset item has an empty value.
// - Empty values count as unset for `Get`.
#pragma once

#include <memory>
#include <vector>

#include "clientlib/support/strbuf.h"

struct EnviroItem;

class Enviro {
 public:
  // The source of a value; the lower value wins.
  enum ItemType { UPDATE = 0, CONFIG, SVC, ENV, ENVIRO, USER, SYS, UNSET, NEW };

  Enviro();
  Enviro(const Enviro& from);
  Enviro& operator=(const Enviro&) = delete;
  ~Enviro();

  // The value, or null when it is empty or unset.
  const char* Get(const char* var);
  EnviroItem* GetItem(const char* var);
  ItemType GetType(const char* var);
  // Forces a value.
  void Update(const char* var, const char* value);
  // Forgets every value that was not forced; the next lookup reads the
  // environment again.
  void Reload();
  // HOME with one trailing "/" or "\" removed; result is left alone when
  // HOME has no value. Nonzero when result is not empty.
  int GetHome(StrBuf& result);

 private:
  EnviroItem* PutItem(const StrPtr& var);
  std::vector<std::unique_ptr<EnviroItem>> items;
};

struct EnviroItem {
  StrBuf var;
  StrBuf value;
  Enviro::ItemType type = Enviro::NEW;
  StrBuf origin;
  int checked = 0;
};
