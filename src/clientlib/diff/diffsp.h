// A file read as a sequence of elements for the text diff.
//
// An element is a line, a word or a run of one character class, chosen by
// `DiffFlags::Sequence`; some rules ignore line-ending or white-space
// differences. The sequence keeps one 32-bit hash and one file offset per
// element, never the text: equality is decided by hash during the search and
// confirmed byte by byte through the reader, and the printer copies element
// text back from the file by offset.
//
// Invariants:
// - line[k].offset is where element k starts and line[lineCount].offset is
//   just past the last element; line[0] is {0, 0}.
// - The table only grows: no estimate ever gives it fewer entries than it
//   already holds.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clientlib/diff/diffflags.h"
#include "clientlib/sys/filesys.h"

class Error;
class ReadFile;
class Sequence;

using LineNo = int32_t;
using HashVal = uint32_t;

// What the analysis needs of an input.
class VSequence {
 public:
  virtual ~VSequence() = default;
  virtual LineNo Lines() = 0;
  virtual int Equal(LineNo a, VSequence* B, LineNo b) = 0;
  virtual int ProbablyEqual(LineNo a, VSequence* B, LineNo b) = 0;
};

// Reads a file into a sequence and compares two of its elements.
class Sequencer {
 public:
  Sequencer(Sequence* a, ReadFile* s) : A(a), src(s) {}
  virtual ~Sequencer() = default;
  // Element a of A against element b of B, after equal hashes.
  virtual int Equal(LineNo a, Sequence* B, LineNo b) = 0;
  virtual void Load(Error* e) = 0;
  // Elements equal exactly when their bytes are, and the bytes of a run
  // decide where its elements end.
  virtual bool ByteExact() const { return false; }

 protected:
  Sequence* A;
  ReadFile* src;
};

class Sequence : public VSequence {
 public:
  struct VarInfo {
    HashVal hash;
    offL_t offset;
  };

  Sequence(FileSys* f, const DiffFlags& flags, Error* e);
  ~Sequence() override;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  LineNo Lines() override { return lineCount; }
  int ProbablyEqual(LineNo a, VSequence* B, LineNo b) override;
  int Equal(LineNo a, VSequence* B, LineNo b) override;

  // Ends the current element at the reader's position.
  void StoreLine(HashVal h, Error* e);
  // The same, for an element that ends at file offset end.
  void StoreLineAt(HashVal h, offL_t end, Error* e);
  void GrowLineBuf(Error* e);

  // Copies at most len bytes, from the reader's position towards the start
  // of element min(m, Lines()), translating line endings; l becomes that
  // element number once its start is reached. The bytes copied.
  int CopyLines(LineNo& l, LineNo m, char* buf, int len, LineType lt);
  // Writes the text from the reader's position up to the start of element
  // min(to, Lines()); true when nothing was written or the last byte
  // written was LF. The caller seeks first (`SeekLine`).
  bool Dump(FILE* out, LineNo from, LineNo to, LineType lt);

  // Whether len elements from x equal len elements of B from y, decided in
  // one comparison of their bytes; false also when the rule does not allow
  // it (the caller then compares element by element).
  bool EqualRun(LineNo x, Sequence* B, LineNo y, LineNo len);
  void SeekLine(LineNo l);
  offL_t Offset(LineNo l) const { return line[l].offset; }
  HashVal Hash(LineNo l) const { return line[l].hash; }
  const VarInfo* Table() const { return line; }
  ReadFile* Reader() { return readfile; }
  int ReallocCount() const { return reallocCount; }
  LineNo Capacity() const { return lineMax; }

 private:
  VarInfo* line = nullptr;
  LineNo lineCount = 0;
  LineNo lineMax = 0;
  int reallocCount = 0;
  Sequencer* sequencer = nullptr;
  ReadFile* readfile = nullptr;
};
