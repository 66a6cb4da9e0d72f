// One two-file comparison, written in one of the diff forms: normal,
// context, unified, RCS edit script, HTML or summary.
//
// Calling order: SetInput, test the error, SetOutput, DiffWithFlags (or one
// form), CloseOutput. File text is never held in memory: every form copies
// element text from the input files by offset.
#pragma once

#include <cstdio>

#include "clientlib/diff/diffan.h"
#include "clientlib/diff/diffflags.h"
#include "clientlib/diff/diffsp.h"

class Error;
class FileSys;

class Diff {
 public:
  Diff();
  ~Diff();
  Diff(const Diff&) = delete;
  Diff& operator=(const Diff&) = delete;

  // Reads both files as sequences and analyses them; a file that cannot be
  // opened or read leaves its error in e and no analysis.
  void SetInput(FileSys* fx, FileSys* fy, const DiffFlags& flags, Error* e);
  void SetOutput(const char* name, Error* e);
  void SetOutput(FILE* f);
  void CloseOutput(Error* e);

  void DiffWithFlags(const DiffFlags& flags);
  void DiffNorm();
  void DiffContext(int c = 0);
  void DiffUnified(int c = 0);
  void DiffRcs();
  void DiffHTML();
  void DiffSummary();
  // Writes the whole of f (open for reading) as deleted, in the unified
  // form. A file that cannot be read is reported in e and nothing is
  // written: it must never look like a file without lines.
  void DiffUnifiedDeleteFile(FileSys* f, Error* e);

  int IsIdentical();
  int GetChunkCnt() const { return chunkCnt; }

  void SetLineType(LineType t) { lineType = t; }
  void SetNewLines(const char* n) { newLines = n; }
  void SetFastMaxD(int m) { fastMaxD = m; }
  // The analysis, for callers that measure how much two files share.
  DiffAnalyze* Analysis() { return diff; }

 private:
  // Writes elements from..to-1 of sp, each after prefix.
  void Walker(const char* prefix, Sequence* sp, LineNo from, LineNo to);
  void Header(const char* fmt, int a, int b);
  // The group of hunks that starts after snake s: its last snake e (the
  // first one longer than 2c, or the last) and the element ranges it shows
  // with c elements of context.
  void Group(Snake* s, int c, Snake*& e, LineNo& sx, LineNo& sy, LineNo& ex, LineNo& ey);
  // One file's section of a context group: its hunks and the context
  // between them, from element `from` up to `to`.
  void ContextSide(bool first, Snake* s, Snake* e, LineNo from, LineNo to);

  Sequence* spx = nullptr;
  Sequence* spy = nullptr;
  FILE* out = nullptr;
  DiffAnalyze* diff = nullptr;
  const DiffFlags* flags = nullptr;
  int closeOut = 0;
  LineType lineType = LineTypeRaw;
  const char* newLines = "\n";
  int fastMaxD = 0;
  int chunkCnt = 0;
  // Which form is being written: only the unified form marks a missing
  // final newline.
  DiffFlags::Type form = DiffFlags::Normal;
};
