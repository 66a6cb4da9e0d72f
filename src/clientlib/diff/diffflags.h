// The short option string that selects a diff form, e.g. "u5", "c", "n",
// "hb". Letters pick the form, the element rule and the merge grid; the
// digits anywhere in the string form one context count.
#pragma once

class StrPtr;

class DiffFlags {
 public:
  enum Type { Normal = 0, Context = 1, Unified = 2, Rcs = 3, HTML = 4, Summary = 5 };
  enum Sequence { Line = 0, Word = 1, DashL = 2, DashB = 3, DashW = 4, WClass = 5 };
  enum Grid { Optimal = 0, Guarded = 1, TwoWay = 2, Diff3 = 3, GuardedDiff3 = 4 };

  DiffFlags() = default;
  explicit DiffFlags(const char* f) { Init(f); }

  // A null string leaves every field 0; a string without digits sets the
  // context count to -1 (the forms then use their default of 3).
  void Init(const char* f);
  void Init(const StrPtr* f);

  Type type = Normal;
  Sequence sequence = Line;
  Grid grid = Optimal;
  int contextCount = 0;
};
