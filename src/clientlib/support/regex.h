// Matching lines against patterns.
//
// `RegMatch` is the front object: with the `fixed` flag it searches for the
// pattern as a plain substring (`RegexFixed`); otherwise it compiles the
// pattern with the library's own backtracking engine (`V8Regex`, through
// `Regex`). The engine's syntax: branches separated by "|" or a newline,
// groups "(...)" (at most 9), "*", "+", "?", "^", "$", ".", classes
// "[...]" and "[^...]" without escapes, word boundaries "\<" and "\>", and
// backslash escapes inside literal runs; "{" and "}" are literal.
//
// Backtracking can take exponential time on some pattern and line pairs, so
// every match runs under a step budget and a recursion limit: a match that
// exceeds them fails with an error instead of running for minutes or
// overflowing the stack.
#pragma once

#include <cstddef>

#include "clientlib/support/strbuf.h"

class Error;
class RegexBase;

class RegMatch {
 public:
  enum regex_flags {
    fixed = 1,  // plain substring search
    grep = 2,   // grep, egrep and perl all select the engine
    egrep = 4,
    perl = 8,
    inverse = 16,  // a line matches when the pattern is not found
    icase = 32,    // ignore ASCII case
  };

  explicit RegMatch(int flags = grep) : flags(static_cast<regex_flags>(flags)) {}
  RegMatch(const RegMatch&) = delete;
  RegMatch& operator=(const RegMatch&) = delete;
  ~RegMatch();

  // A failure is reported in e; do not match after a failed compile.
  void compile(const char* pattern, Error* e);
  // 1 when the line matches under the flags.
  int matches(const char* line, Error* e);
  // Offsets of the last match in the line (0 with inverse).
  size_t begin() const;
  size_t end() const;
  const StrBuf& getPattern() const;

 private:
  RegexBase* impl = nullptr;
  regex_flags flags;
};

class RegexBase {
 public:
  explicit RegexBase(RegMatch::regex_flags f) : flags(f) {}
  virtual ~RegexBase() = default;
  virtual void compile(const char* pattern, Error* e) = 0;
  virtual int matches(const char* line, Error* e) = 0;
  virtual size_t matchBegin() const = 0;
  virtual size_t matchEnd() const = 0;
  const StrBuf& getPattern() const { return pattern; }

 protected:
  StrBuf pattern;
  RegMatch::regex_flags flags;
};

class RegexFixed : public RegexBase {
 public:
  using RegexBase::RegexBase;
  void compile(const char* pattern, Error* e) override;
  int matches(const char* line, Error* e) override;
  size_t matchBegin() const override { return begin; }
  size_t matchEnd() const override { return end; }

 private:
  size_t begin = 0;
  size_t end = 0;
};

// The compiled program: node bytes after the check byte, and the bounds of
// the last match (index 0) and of groups 1 to 9.
struct regexp {
  static constexpr int NSUBEXP = 10;
  const char* startp[NSUBEXP];
  const char* endp[NSUBEXP];
  char regstart;  // every match starts with this character (or NUL)
  char reganch;   // anchored at the start of the text
  char* regmust;  // a literal every match contains (or null)
  int regmlen;
  char program[1];
};

class V8Regex {
 public:
  // Work allowed per match call: node steps and repeated characters.
  static constexpr long kStepBudget = 20000000;
  // Nested calls allowed while running the program.
  static constexpr int kDepthLimit = 10000;
  // Stack the nested calls may take, however large the compiler makes a
  // call's frame (instrumented builds make it several times larger): well
  // inside the stack of any thread the library runs on.
  static constexpr long kStackBudget = 2L << 20;

  V8Regex() = default;
  V8Regex(const V8Regex&) = delete;
  V8Regex& operator=(const V8Regex&) = delete;
  ~V8Regex();

  void compile(const char* exp, Error* e);
  int match(const char* text, Error* e);
  const char* matchBegin() const { return prog ? prog->startp[0] : nullptr; }
  const char* matchEnd() const { return prog ? prog->endp[0] : nullptr; }
  // Bounds of group n (1 to 9) of the last match, null when it did not take
  // part.
  const char* groupBegin(int n) const { return prog ? prog->startp[n] : nullptr; }
  const char* groupEnd(int n) const { return prog ? prog->endp[n] : nullptr; }

 private:
  char* reg(int paren, int* flagp);
  char* regbranch(int* flagp);
  char* regpiece(int* flagp);
  char* regatom(int* flagp);
  char* regliteral(int* flagp);
  char* regnode(char op);
  void regc(char b);
  void reginsert(char op, char* opnd);
  void regtail(char* p, char* val);
  void regoptail(char* p, char* val);
  char* regnext(char* p);
  int regtry(const char* string);
  int regmatch(char* p);
  int regrepeat(char* p);
  // Reports text through error; returns null for the callers' convenience.
  char* fail(const char* text);

  regexp* prog = nullptr;
  Error* error = nullptr;
  bool failed = false;

  const char* regparse = nullptr;
  int regnpar = 0;
  char regdummy = 0;
  char* regcode = nullptr;
  long regsize = 0;

  const char* reginput = nullptr;
  const char* regbol = nullptr;
  const char** regstartp = nullptr;
  const char** regendp = nullptr;
  long steps = 0;
  int depth = 0;
  // The frame of the match call the nesting started from.
  const char* stackBase = nullptr;
};

class Regex : public RegexBase {
 public:
  using RegexBase::RegexBase;
  ~Regex() override;
  void compile(const char* pattern, Error* e) override;
  int matches(const char* line, Error* e) override;
  size_t matchBegin() const override;
  size_t matchEnd() const override;

 private:
  V8Regex* reg = nullptr;
  const char* lastMatchedLine = nullptr;
  StrBuf upperLine;
};
