/*
 * Turns argument words into an ordered list of flag, modifier and value entries, and looks those
 * entries up again. ParseLong takes words from the front and hands each to LongOption or
 * ShortGroup, which may consume a following word as the value, store entries through Add and
 * report by a Step whether to go on, stop or fail. The other Parse forms lead into that one loop;
 * ParseTest has its own, which scans every word and leaves the caller's list alone. Parsing
 * doesn't empty the list first, so repeated calls on one object add to it.
 */
#include "clientlib/support/options.h"

#include <climits>
#include <cstring>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"

namespace {

// The value of options that take none. Entries hold views, so this text has to outlive every
// Options object that refers to it.
const StrRef kTrue("true");

// A non-negative decimal integer that fits an int (larger values are
// refused rather than wrapped by the command that reads them).
bool IsCount(const StrPtr& value) {
  // Ten digits are enough for INT_MAX and keep v far from overflowing: 2147483647 passes,
  // 2147483648 fails the last comparison, and eleven digits are refused even with leading zeros.
  if (value.Length() == 0 || value.Length() > 10) return false;
  long long v = 0;
  for (int i = 0; i < value.Length(); ++i) {
    char c = value.Text()[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= INT_MAX;
}

// The kind of flag letter f in the specification, or -1 when opts lacks it.
int KindOf(const char* opts, char f) {
  // The kind characters are not flags themselves, so "-:" is unknown. The test for zero comes
  // first because strchr would find the terminator.
  if (!f || strchr(":#$+.", f)) return -1;
  const char* at = strchr(opts, f);
  if (!at) return -1;
  char next = at[1];
  // For "a.z" this gives '.' for a and 0 for z; a letter at the end of the specification has no
  // character after it and is also 0.
  return next && strchr(":#$+.", next) ? next : 0;
}

// The length is compared as well because name may run on into "=value", and so that a mere prefix
// of a table name doesn't match.
const Options::OptionInfo* ByCodeAndName(const int* longOpts, const char* name, size_t length) {
  for (const int* code = longOpts; code && *code; ++code)
    for (const Options::OptionInfo* o = Options::list; o->name; ++o)
      if (o->optionCode == *code && strlen(o->name) == length && strncmp(o->name, name, length) == 0) return o;
  return nullptr;
}

const Options::OptionInfo* ByCodeAndLetter(const int* longOpts, char letter) {
  for (const int* code = longOpts; code && *code; ++code)
    for (const Options::OptionInfo* o = Options::list; o->name; ++o)
      if (o->optionCode == *code && o->shortForm == letter) return o;
  return nullptr;
}

void SetHelp(Error* e, const ErrorId& usage, const Options::OptionInfo* o) {
  e->Set(usage);
  if (o && o->help) e->Set(*o->help);
}

// Takes the next word as a value; false when there is none.
bool NextWord(int& argc, StrPtr*& argv, StrRef& value) {
  if (argc <= 0) return false;
  value.Set(argv[0]);
  --argc;
  ++argv;
  return true;
}

}  // namespace

// Refuses the entry after the 256th and keeps those already stored.
bool Options::Add(int flag, char flag2, const StrPtr& value, Error* e) {
  if (optc >= N_OPTS) {
    e->Set(MsgSupp::TooMany);
    return false;
  }
  flags[optc] = flag;
  flags2[optc] = flag2;
  vals[optc].Set(value);
  ++optc;
  return true;
}

Options::Step Options::ShortGroup(const char* group, int& argc, StrPtr*& argv, const char* opts,
                                  const int* longOpts, const ErrorId* usage, Error* e, bool test) {
  // In explain mode the word is not parsed: its first letter alone selects the help line, no value
  // is taken and parsing ends. Without a matching row the usage is given, and the word is called
  // invalid only if the command accepts long options.
  if (explain && !test) {
    if (const OptionInfo* o = ByCodeAndLetter(longOpts, group[0])) {
      SetHelp(e, *usage, o);
    } else {
      if (usage) e->Set(*usage);
      if (longOpts && *longOpts) e->Set(MsgSupp::Invalid) << group;
    }
    return Step::Stop;
  }
  for (const char* p = group; *p;) {
    char letter = *p++;
    int kind = KindOf(opts, letter);
    if (kind < 0) {
      // A test run doesn't know the whole command, so a letter missing from opts is passed over
      // and the rest of the word is still examined.
      if (test) continue;
      e->Set(MsgSupp::Invalid) << (p - 1);
      if (usage) e->Set(*usage);
      return Step::Failed;
    }
    char letterText[2] = {letter, 0};
    if (kind == 0) {
      if (!Add(letter, 0, kTrue, e)) return Step::Failed;
      continue;
    }
    if (kind == '.') {
      // p is already past the letter, so this is the rest of the word, empty if nothing follows;
      // the next word is not touched.
      if (!Add(letter, 0, StrRef(p), e)) return Step::Failed;
      return Step::Next;
    }
    char modifier = 0;
    // The modifier has to be in the same word, but its value may follow: "-Ox val" and "-Oxval"
    // both store flag O, modifier x, value "val".
    if (kind == '+') {
      modifier = *p;
      if (!modifier) {
        e->Set(MsgSupp::Needs2Arg) << letterText;
        if (usage) e->Set(*usage);
        return Step::Failed;
      }
      ++p;
    }
    StrRef value;
    // Text left in the word wins over the next word, so "-m5" and "-m 5" are the same. In a test
    // run a '$' option with nothing attached keeps an empty value and takes no word.
    if (*p)
      value.Set(p);
    else if (!(test && kind == '$') && !NextWord(argc, argv, value)) {
      e->Set(MsgSupp::NeedsArg) << letterText;
      if (usage) e->Set(*usage);
      return Step::Failed;
    }
    if (kind == '#' && !IsCount(value)) {
      e->Set(MsgSupp::NeedsNonNegArg) << letterText;
      if (usage) e->Set(*usage);
      return Step::Failed;
    }
    if (!Add(letter, modifier, value, e)) return Step::Failed;
    // A value uses up the word. After a '$' option the remaining words belong to the command, even
    // those that begin with a dash.
    return kind == '$' && !test ? Step::Stop : Step::Next;
  }
  return Step::Next;
}

Options::Step Options::LongOption(const char* word, int& argc, StrPtr*& argv, const int* longOpts,
                                  const ErrorId* usage, Error* e, bool test) {
  const char* eq = strchr(word, '=');
  size_t nameLength = eq ? static_cast<size_t>(eq - word) : strlen(word);
  StrBuf dashed("-");
  dashed.Append(word, static_cast<int>(nameLength));
  // Handled before the table lookup, so it works for commands that accept no long options. It only
  // switches the mode; the words after it decide which help is given.
  if (!test && nameLength == 7 && strncmp(word, "explain", 7) == 0) {
    explain = true;
    return Step::Next;
  }
  const OptionInfo* o = ByCodeAndName(longOpts, word, nameLength);
  if (!o) {
    if (test) return Step::Next;
    e->Set(MsgSupp::Invalid) << dashed;
    e->Set(*usage);
    return Step::Failed;
  }
  if (explain && !test) {
    SetHelp(e, *usage, o);
    return Step::Stop;
  }
  // An option with a letter is stored under that letter, so "--client=ws" and "-c ws" are read
  // back alike; the others are stored under their code.
  int flag = o->shortForm ? o->shortForm : o->optionCode;
  StrRef value;
  switch (o->valueType) {
    case ':':
    case '#':
    case '$':
      // "--name=" counts as a value, an empty one; only the '#' kind goes on to refuse it.
      if (eq)
        value.Set(eq + 1);
      else if (!(test && o->valueType == '$') && !NextWord(argc, argv, value)) {
        e->Set(MsgSupp::NeedsArg) << dashed;
        if (usage) e->Set(*usage);
        return Step::Failed;
      }
      if (o->valueType == '#' && !IsCount(value)) {
        e->Set(MsgSupp::NeedsNonNegArg) << dashed;
        if (usage) e->Set(*usage);
        return Step::Failed;
      }
      break;
    // An optional value must be attached with "=". The next word is left in the list, as it could
    // be an argument, and the stored value is empty.
    case '?':
      if (eq) value.Set(eq + 1);
      break;
    default:
      if (eq) {
        e->Set(MsgSupp::ExtraArg);
        if (usage) e->Set(*usage);
        return Step::Failed;
      }
      value.Set(kTrue);
  }
  if (!Add(flag, 0, value, e)) return Step::Failed;
  return o->valueType == '$' && !test ? Step::Stop : Step::Next;
}

void Options::ParseLong(int& argc, StrPtr*& argv, const char* opts, const int* longOpts, int argFlags,
                        const ErrorId& usage, Error* e) {
  explain = false;
  Step step = Step::Next;
  // Stops at the first word that doesn't begin with a dash and at a lone "-", which both stay in
  // the list as arguments.
  while (step == Step::Next && argc > 0 && argv[0].Text()[0] == '-' && argv[0].Text()[1]) {
    const char* word = argv[0].Text();
    --argc;
    ++argv;
    bool explaining = explain;
    step = word[1] == '-' ? LongOption(word + 2, argc, argv, longOpts, &usage, e, false)
                          : ShortGroup(word + 1, argc, argv, opts, longOpts, &usage, e, false);
    // An option named in explain mode leaves its help as the result.
    if (explaining && step == Step::Stop) return;
  }
  if (step == Step::Failed) return;
  if (explain) {
    // No option was named after "--explain", so the usage and the help of every accepted code are
    // given, one table row for each code, and the remaining arguments are not counted.
    e->Set(usage);
    for (const int* code = longOpts; code && *code; ++code)
      for (const OptionInfo* o = list; o->name; ++o)
        if (o->optionCode == *code) {
          if (o->help) e->Set(*o->help);
          break;
        }
    return;
  }
  const int n = argc;
  bool accepted = (n == 0 && (argFlags & kNone)) || (n == 1 && (argFlags & kOne)) || (n == 2 && (argFlags & kTwo)) ||
                  (n == 3 && (argFlags & kThree)) || (n >= 4 && (argFlags & kMore));
  if (accepted) return;
  // The caller sees one argument but a null list, so it must test argv before reading argv[0].
  if (n == 0 && (argFlags & kDefault)) {
    argc = 1;
    argv = nullptr;
    return;
  }
  // With kNone set the command can run without arguments, so the ones present are called extra;
  // otherwise the count is called wrong.
  e->Set((argFlags & kNone) ? MsgSupp::ExtraArg : MsgSupp::WrongArg);
  e->Set(usage);
}

void Options::Parse(int& argc, StrPtr*& argv, const char* opts, int argFlags, const ErrorId& usage, Error* e) {
  ParseLong(argc, argv, opts, nullptr, argFlags, usage, e);
}

// Wraps the strings in views, parses those and carries the result back. The vectors end with this
// call, but stored values point at the caller's characters, which must outlive the entries.
void Options::ParseLong(int& argc, char**& argv, const char* opts, const int* longOpts, int argFlags,
                        const ErrorId& usage, Error* e) {
  std::vector<StrRef> views(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) views[static_cast<size_t>(i)].Set(argv[i]);
  std::vector<StrPtr> words(views.begin(), views.end());
  StrPtr* first = words.data();
  StrPtr* at = first;
  int count = argc;
  ParseLong(count, at, opts, longOpts, argFlags, usage, e);
  // There is no offset to compute from a null list, so the kDefault result is passed on as it is.
  if (!at) {
    argc = count;
    argv = nullptr;
    return;
  }
  // The number of words consumed moves the caller's array: after "-n -i fp rest" it advances by 3
  // and argc is 1.
  argv += at - first;
  argc = count;
}

void Options::Parse(int& argc, char**& argv, const char* opts, int argFlags, const ErrorId& usage, Error* e) {
  ParseLong(argc, argv, opts, nullptr, argFlags, usage, e);
}

// Works on copies of the count and the list. Unknown options and plain words are skipped, but a
// known option with a missing or bad value still sets an error and ends the scan.
void Options::ParseTest(int& argc, StrPtr*& argv, const char* opts, const int* longOpts, Error* e) {
  int left = argc;
  StrPtr* at = argv;
  while (left > 0) {
    const char* word = at[0].Text();
    --left;
    ++at;
    if (word[0] != '-' || !word[1]) continue;
    Step step = word[1] == '-' ? LongOption(word + 2, left, at, longOpts, nullptr, e, true)
                               : ShortGroup(word + 1, left, at, opts, longOpts, nullptr, e, true);
    if (step == Step::Failed) return;
  }
}

int Options::Find(int opt, char flag2, int subopt) const {
  // The countdown happens only on entries that match both flag and modifier: after "-i a -i b",
  // subopt 1 passes index 0 and returns index 1.
  for (int i = 0; i < optc; ++i)
    if (flags[i] == opt && flags2[i] == flag2 && subopt-- == 0) return i;
  return -1;
}

// The pointer leads into the entry array, so a later Discard can put another entry's value behind
// it.
StrPtr* Options::GetValue(int opt, char flag2, int subopt) {
  int i = Find(opt, flag2, subopt);
  return i < 0 ? nullptr : &vals[i];
}

void Options::Discard(int opt, char flag2, int subopt) {
  int i = Find(opt, flag2, subopt);
  if (i < 0) return;
  // Closes the gap by moving later entries down, which keeps their order and so the meaning of
  // subopt.
  for (int j = i + 1; j < optc; ++j) {
    flags[j - 1] = flags[j];
    flags2[j - 1] = flags2[j];
    vals[j - 1] = vals[j];
  }
  --optc;
}

void Options::GetOptionName(int i, StrBuf& buf) const {
  buf.Clear();
  if (!HasOption(i)) return;
  buf.Extend(static_cast<char>(flags[i]));
  if (flags2[i]) buf.Extend(flags2[i]);
  buf.Terminate();
}

void Options::GetOptionValue(int i, StrBuf& buf) const {
  buf.Clear();
  if (HasOption(i)) buf.Set(vals[i]);
}

// Appends to buf, where GetOptionName and GetOptionValue clear it first. An index out of range
// adds nothing and returns 0.
int Options::FormatOption(int i, StrBuf& buf) const {
  if (!HasOption(i)) return 0;
  buf.Append("-");
  buf.Extend(static_cast<char>(flags[i]));
  if (flags2[i]) buf.Extend(flags2[i]);
  buf.Append(" ");
  buf.Append(&vals[i]);
  return 1;
}

int Options::FormatOption(int i, Error* e) const {
  if (!HasOption(i)) return 0;
  char letter[2] = {static_cast<char>(flags[i]), 0};
  char modifier[2] = {flags2[i], 0};
  e->Set(MsgSupp::OptionData) << letter << modifier << vals[i];
  return 1;
}

int Options::FindCode(int code, Error* e) {
  for (int i = 0; list[i].name; ++i)
    if (list[i].optionCode == code) return i;
  e->Set(MsgSupp::CodeNotFound) << code;
  return -1;
}

int Options::GetShortForm(int ilist, Error* e) {
  // An index equal to kListCount is let through: it is the end row, for which GetLongForm returns
  // its null name without an error.
  if (ilist < 0 || ilist > kListCount) {
    e->Set(MsgSupp::BadListIndex) << ilist;
    return -1;
  }
  return list[ilist].shortForm;
}

const char* Options::GetLongForm(int ilist, Error* e) {
  if (ilist < 0 || ilist > kListCount) {
    e->Set(MsgSupp::BadListIndex) << ilist;
    return nullptr;
  }
  return list[ilist].name;
}

void Options::Dump(StrBuf* out) const {
  StrBuf line;
  for (int i = 0; i < optc; ++i) {
    line.Clear();
    // Flag and modifier are printed as numbers, so i appears as 105 and no modifier as 0.
    line << "Flag " << flags[i] << " Flags2 " << static_cast<int>(flags2[i]) << " Val " << vals[i] << "\n";
    if (out)
      out->Append(&line);
    else
      q7debug.printf("%s", line.Text());
  }
}
