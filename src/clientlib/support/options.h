// Command-line options in the convention of the server's commands.
//
// Single-letter flags follow "-" (grouped in one word or separate, values
// attached or in the next word); long options are "--name" or
// "--name=value", drawn from one shared table (`list`) and chosen among by
// the option codes a command accepts; "--explain" asks for the help lines
// of a command's options. Parsed options are kept in order as (flag,
// modifier, value) entries whose values are views into the caller's
// argument strings; consumed words are removed from the argument list and
// the number of remaining arguments is checked.
//
// Short-flag specification: each letter is a flag; the character after it
// gives its kind: ":" a value (rest of the word, else the next word), "#" a
// non-negative decimal value, "$" a value that ends option parsing, "+" a
// one-character modifier then a value, "." the rest of the word (possibly
// empty); anything else, no value ("true").
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
struct ErrorId;

class Options {
 public:
  enum { N_OPTS = 256 };

  struct OptionInfo {
    const char* name;
    int optionCode;  // the letter's code (65-122) or 1000 and up
    int shortForm;   // the letter, or 0
    int valueType;   // 0, ':', '#', '?' (optional value) or '$'
    const ErrorId* help;
  };
  // The shared table of long options, ended by a row with a null name.
  static const OptionInfo list[];
  static constexpr int kListCount = 383;

  // Bits of the allowed count of remaining arguments.
  enum {
    kOne = 0x01,
    kTwo = 0x02,
    kThree = 0x04,
    kMore = 0x08,
    kNone = 0x10,
    kDefault = 0x20,  // none remaining becomes one null argument
  };

  Options() = default;
  Options(const Options&) = default;
  Options& operator=(const Options&) = default;

  // longOpts: the accepted option codes, ended by 0.
  void ParseLong(int& argc, StrPtr*& argv, const char* opts, const int* longOpts, int argFlags, const ErrorId& usage,
                 Error* e);
  void Parse(int& argc, StrPtr*& argv, const char* opts, int argFlags, const ErrorId& usage, Error* e);
  void ParseLong(int& argc, char**& argv, const char* opts, const int* longOpts, int argFlags, const ErrorId& usage,
                 Error* e);
  void Parse(int& argc, char**& argv, const char* opts, int argFlags, const ErrorId& usage, Error* e);
  // Records the options anywhere in the list without changing it.
  void ParseTest(int& argc, StrPtr*& argv, const char* opts, const int* longOpts, Error* e);

  // The subopt-th value of opt with modifier flag2, or null.
  StrPtr* GetValue(int opt, char flag2 = 0, int subopt = 0);
  StrPtr* operator[](int opt) { return GetValue(opt, 0, 0); }
  void Discard(int opt, char flag2 = 0, int subopt = 0);
  int Count() const { return optc; }
  int HasOption(int i) const { return i >= 0 && i < optc; }
  void GetOptionName(int i, StrBuf& buf) const;
  void GetOptionValue(int i, StrBuf& buf) const;
  int FormatOption(int i, StrBuf& buf) const;
  int FormatOption(int i, Error* e) const;

  static int FindCode(int code, Error* e);
  static int GetShortForm(int ilist, Error* e);
  static const char* GetLongForm(int ilist, Error* e);

  void Dump(StrBuf* out) const;

 private:
  enum class Step { Next, Stop, Failed };
  // usage is null in ParseTest, which reports no usage.
  Step ShortGroup(const char* group, int& argc, StrPtr*& argv, const char* opts, const int* longOpts,
                  const ErrorId* usage, Error* e, bool test);
  Step LongOption(const char* word, int& argc, StrPtr*& argv, const int* longOpts, const ErrorId* usage, Error* e,
                  bool test);
  bool Add(int flag, char flag2, const StrPtr& value, Error* e);
  int Find(int opt, char flag2, int subopt) const;

  int optc = 0;
  int flags[N_OPTS];
  char flags2[N_OPTS];
  StrRef vals[N_OPTS];
  bool explain = false;
};
