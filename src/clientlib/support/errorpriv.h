// The private part of an `Error`, shared by the error object and its wire
// forms; nothing outside error*.cpp includes this header.
#pragma once

#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"

class ErrorPrivate {
 public:
  // Where the texts of `ids` live.
  enum FmtSource { isConst = 0, isFmtBuf = 1, isShared = 2 };

  ErrorPrivate() : whichDict(&errorDict) {}
  ErrorPrivate(const ErrorPrivate&) = delete;
  ErrorPrivate& operator=(const ErrorPrivate&) = delete;

  // No messages, no arguments, own dictionary, static texts.
  void Empty();
  // The offset of the binding position in the last text, or -1.
  int WalkOffset() const;
  // Copies every text into fmtbuf (NUL-separated, in id order) and points the
  // ids and the binding position at the copies.
  void OwnTexts();
  // Appends every variable of from to errorDict.
  void CopyArgsFrom(StrDict& from);
  // Moves arguments held in another dictionary into errorDict.
  void OwnArgs();

  // The argument dictionary: errorDict, or a received message's own.
  StrDict* whichDict;
  BufferDict errorDict;
  int errorCount = 0;
  ErrorId ids[Error::ErrorMax] = {};
  StrBuf fmtbuf;
  int fmtSource = isConst;
  // In the text of the most recently set id: where binding goes on.
  const char* walk = nullptr;
};
