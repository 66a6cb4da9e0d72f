// Shell-style patterns over slash-separated paths.
//
// Both syntaxes match the whole path, case-sensitively, character by character
// (UTF-8 decoded):
//   *       any run of characters other than "/", the empty run included
//   ?       one character other than "/"
//   [...]   one character of the class ("/" too, when the class takes it);
//           ranges such as a-z; a leading "^" negates the class
//   \c      the character c itself
// The extended syntax adds:
//   **      as a whole path element, zero or more whole path elements
//           ("a/**/b" matches a/b and a/x/y/b, "a/**" matches a and a/x/y,
//           "**/b" matches b and x/b); anywhere else it acts as "*"
//   {p,q}   either alternative; alternatives may nest and may be empty
//   [!...]  a negated class, as [^...]
//
// A pattern is compiled once into a small automaton and every match walks the
// path once, keeping the set of live states, so matching time is bounded by
// path length x pattern length whatever the pattern (no backtracking).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"

namespace config {

enum class GlobSyntax {
  Basic,     // "glob" ignore rules
  Extended,  // "tavixignore" ignore rules
};

class Glob {
 public:
  // Fails on a malformed pattern (unclosed "[" or "{", an empty class, a
  // trailing "\", braces nested too deeply); such a pattern matches nothing.
  static builtins::Result<Glob> Compile(std::string_view pattern, GlobSyntax syntax);

  bool Match(std::string_view path) const;

 private:
  friend class globCompiler;

  enum class Op : uint8_t {
    Rune,        // consumes `rune`
    AnyButSlash, // consumes any character other than "/"
    Any,         // consumes any character
    Class,       // consumes a character of classes_[arg]
    Split,       // no input: continues at both `next` and `alt`
    Match,
  };
  struct State {
    Op op;
    uint32_t rune = 0;
    int32_t arg = 0;   // class index
    int32_t next = -1;
    int32_t alt = -1;  // second branch of Split
  };
  struct Range {
    uint32_t lo;
    uint32_t hi;
  };
  struct CharClass {
    std::vector<Range> ranges;
    bool negated = false;
    bool Contains(uint32_t rune) const;
  };

  bool takes(const State& state, uint32_t rune) const;
  bool matchSmall(std::string_view path) const;
  bool matchLarge(std::string_view path) const;

  std::vector<State> states_;
  std::vector<CharClass> classes_;
  int32_t start_ = 0;
  // For automatons of at most 64 states (nearly every pattern), state sets
  // are bit masks: closure_[s] holds s, or where a Split at s leads.
  std::vector<uint64_t> closure_;
  uint64_t matchMask_ = 0;
};

}  // namespace config
