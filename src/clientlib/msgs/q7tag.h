// Q7Tag: the texts that name the protocol's variables, functions, user
// commands and levels (the lines are in q7tag.def). Code that builds or reads
// messages names them through these constants, never through loose literals.
#pragma once

struct Q7Tag {
#define TAG(name, text) static constexpr char name[] = text;
#include "clientlib/msgs/q7tag.def"
#undef TAG

  struct Entry {
    const char* name;
    const char* text;
  };
  // Every constant in table order, for listings and checks.
  static const Entry entries[];
  static const int entryCount;
};
