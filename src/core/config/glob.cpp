/*
 * Compiles a path pattern into a nondeterministic automaton and runs it over paths. A recursive
 * parser first turns the pattern into nested items, and these become states from last to first, so
 * a state's successor already exists when it is emitted. Automatons of at most 64 states also get
 * precomputed closures, and matching then works on bit masks; larger ones are matched with
 * explicit state lists. Pattern and path are decoded by the same function, so equal characters,
 * and equal stray bytes, compare equal.
 */
#include "core/config/glob.h"

#include <utility>

#include "core/builtins/throw.h"

namespace config {
namespace {

using builtins::Error;
using builtins::Result;

// Deeper brace nesting is refused, which bounds the parser's recursion.
constexpr int kMaxBraceDepth = 32;

// A byte that is not part of valid UTF-8 stands for itself, as a value no
// character can take, so it matches only the same byte.
constexpr uint32_t kInvalidByte = 0x80000000u;

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character at s[i]; returns its length in bytes (at least 1).
size_t decodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell characters below 0x80 in
  // two bytes. The length test comes before byte(1), so nothing past the end is read. C3 A9 gives
  // (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && isCont(byte(1))) {
    *rune = (uint32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && isCont(byte(1)) && isCont(byte(2))) {
    *rune = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && isCont(byte(1)) && isCont(byte(2)) && isCont(byte(3))) {
    *rune = (uint32_t(b0 & 0x07) << 18) | (uint32_t(byte(1) & 0x3F) << 12) | (uint32_t(byte(2) & 0x3F) << 6) |
            (byte(3) & 0x3F);
    return 4;
  }
  *rune = kInvalidByte | b0;
  // Using up one byte lets decoding go on at the next. A lone C3 at the end of the text gives
  // 0x800000C3.
  return 1;
}

}  // namespace

bool Glob::CharClass::Contains(uint32_t rune) const {
  bool in = false;
  for (const Range& r : ranges) {
    if (rune >= r.lo && rune <= r.hi) {
      in = true;
      break;
    }
  }
  // Nothing here leaves out "/", so a negated class such as "[^a]" takes a slash too.
  return in != negated;
}

// Parses a pattern into a sequence of items, then turns the items into the
// states of a Glob, back to front, so every item knows the state after it.
class globCompiler {
 public:
  // The pattern is kept as a view, so its text must outlive the compiler.
  globCompiler(std::string_view pattern, GlobSyntax syntax) : pattern_(pattern), syntax_(syntax) {}

  // Works once per object, since parsing advances pos_ and the finished Glob is moved out.
  Result<Glob> Run() {
    Seq root;
    if (Error err = parseSeq(root, 0)) return err;
    // Emitted first, as the last item of the pattern needs a state to lead to; it therefore has
    // index 0.
    int32_t match = emit({Glob::Op::Match});
    glob_.start_ = compileSeq(root, match);
    // A set of up to 64 states fits one uint64_t. Otherwise closure_ stays empty, which Match
    // takes as the sign to use matchLarge.
    if (glob_.states_.size() <= 64) computeClosures();
    return std::move(glob_);
  }

 private:
  struct Item;
  using Seq = std::vector<Item>;
  enum class Kind {
    Rune,
    AnyButSlash,
    Star,          // [^/]*
    Class,
    DirsPrefix,    // "**/": empty, or whole elements each ending in "/"
    SlashAnyTail,  // "/**" at the end: empty, or "/" and anything
    AnyTail,       // "**" as the whole pattern: anything
    Alternatives,
  };
  // Besides kind, rune counts for Rune, cls (an index into classes_) for Class and alternatives
  // for Alternatives; elsewhere they keep their defaults.
  struct Item {
    Kind kind;
    uint32_t rune = 0;
    int32_t cls = 0;
    std::vector<Seq> alternatives;
  };

  bool extended() const { return syntax_ == GlobSyntax::Extended; }
  bool atEnd() const { return pos_ >= pattern_.size(); }
  char peek() const { return pattern_[pos_]; }

  Error malformed(std::string_view why) const {
    return builtins::Throwf("malformed pattern \"{}\": {}", pattern_, why);
  }

  // Must not be called at the end of the pattern, as decodeRune reads the byte at pos_ unchecked.
  uint32_t takeRune() {
    uint32_t rune = 0;
    pos_ += decodeRune(pattern_, pos_, &rune);
    return rune;
  }

  // Reads items up to the end of the pattern or, inside braces, up to the
  // "," or "}" that ends the alternative (left unread).
  Error parseSeq(Seq& seq, int depth) {
    while (!atEnd()) {
      char c = peek();
      // At depth 0 both characters fall through to the plain case, so "a,b" matches itself.
      if (depth > 0 && (c == ',' || c == '}')) return {};
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return malformed("trailing \"\\\"");
        // Whatever follows the backslash becomes a plain character, so "\," does not end an
        // alternative.
        seq.push_back({Kind::Rune, takeRune()});
      } else if (c == '*') {
        parseStars(seq);
      } else if (c == '?') {
        ++pos_;
        seq.push_back({Kind::AnyButSlash});
      } else if (c == '[') {
        if (Error err = parseClass(seq)) return err;
      } else if (c == '{' && extended()) {
        if (Error err = parseBraces(seq, depth + 1)) return err;
      } else {
        seq.push_back({Kind::Rune, takeRune()});
      }
    }
    return {};
  }

  void parseStars(Seq& seq) {
    size_t begin = pos_;
    while (!atEnd() && peek() == '*') ++pos_;
    bool wholeElement = extended() && pos_ - begin >= 2 && (begin == 0 || pattern_[begin - 1] == '/') &&
                        (atEnd() || peek() == '/');
    if (!wholeElement) {
      // A run of any length becomes one Star, since repeating "any characters but /" adds nothing.
      seq.push_back({Kind::Star});
      return;
    }
    if (!atEnd()) {
      ++pos_;  // the "/" belongs to the element run
      seq.push_back({Kind::DirsPrefix});
      return;
    }
    // A final "/**" also matches the folder itself, so its "/" is optional.
    if (!seq.empty() && seq.back().kind == Kind::Rune && seq.back().rune == '/') {
      seq.back() = {Kind::SlashAnyTail};
    } else {
      seq.push_back({Kind::AnyTail});
    }
  }

  Error parseClass(Seq& seq) {
    ++pos_;  // "["
    Glob::CharClass cls;
    if (!atEnd() && (peek() == '^' || (extended() && peek() == '!'))) {
      cls.negated = true;
      ++pos_;
    }
    // The caller makes sure a character is left. Both ends of a range come through here, so either
    // may be escaped.
    auto classRune = [&](uint32_t* rune) -> Error {
      if (peek() == '\\') {
        ++pos_;
        if (atEnd()) return malformed("unclosed \"[\"");
      }
      *rune = takeRune();
      return {};
    };
    while (true) {
      if (atEnd()) return malformed("unclosed \"[\"");
      if (peek() == ']') {
        // A "]" right after the opening closes the class, so a literal one has to be escaped, as
        // in "[\]]".
        if (cls.ranges.empty()) return malformed("empty character class");
        ++pos_;
        break;
      }
      uint32_t lo = 0;
      if (Error err = classRune(&lo)) return err;
      uint32_t hi = lo;
      // "-" makes a range unless it is the last thing in the class.
      if (pos_ + 1 < pattern_.size() && peek() == '-' && pattern_[pos_ + 1] != ']') {
        // The condition has seen a character after the "-", so classRune may peek. For "[a-]" it
        // fails, and "-" becomes a member on the next round.
        ++pos_;
        if (Error err = classRune(&hi)) return err;
        if (hi < lo) return malformed("character range out of order");
      }
      cls.ranges.push_back({lo, hi});
    }
    glob_.classes_.push_back(std::move(cls));
    seq.push_back({Kind::Class, 0, static_cast<int32_t>(glob_.classes_.size() - 1)});
    return {};
  }

  Error parseBraces(Seq& seq, int depth) {
    // An outermost group has depth 1, so 32 nested groups pass and the 33rd is refused.
    if (depth > kMaxBraceDepth) return malformed("braces nested too deeply");
    ++pos_;  // "{"
    Item alternatives{Kind::Alternatives};
    while (true) {
      Seq alternative;
      if (Error err = parseSeq(alternative, depth)) return err;
      alternatives.alternatives.push_back(std::move(alternative));
      if (atEnd()) return malformed("unclosed \"{\"");
      // parseSeq stopped before the end without an error, so this is "," or "}". Empty
      // alternatives are kept, and even "{}" yields one, so the list is never empty; compileItem
      // relies on that when it calls back().
      char stop = pattern_[pos_++];
      if (stop == '}') break;
    }
    seq.push_back(std::move(alternatives));
    return {};
  }

  // Follows the Splits from each state and records the consuming or Match states they lead to.
  // "a*" compiles to Match 0, Split 1, AnyButSlash 2 and Rune 3; Split 1 leads to 2 and 0, so
  // closure_[1] is binary 101, while closure_[3] is just bit 3.
  void computeClosures() {
    const auto& states = glob_.states_;
    glob_.closure_.assign(states.size(), 0);
    std::vector<int32_t> pending;
    for (size_t s = 0; s < states.size(); ++s) {
      uint64_t seen = 0;
      uint64_t reach = 0;
      pending.assign(1, static_cast<int32_t>(s));
      while (!pending.empty()) {
        int32_t t = pending.back();
        pending.pop_back();
        // Branches can meet in one state, as both sides of "{,}" do; each state is expanded once.
        if (seen & (uint64_t{1} << t)) continue;
        seen |= uint64_t{1} << t;
        if (states[t].op == Glob::Op::Split) {
          pending.push_back(states[t].next);
          pending.push_back(states[t].alt);
        } else {
          reach |= uint64_t{1} << t;
        }
      }
      glob_.closure_[s] = reach;
      if (states[s].op == Glob::Op::Match) glob_.matchMask_ |= uint64_t{1} << s;
    }
  }

  // Returns an index and not a reference, because states_ may move when it grows.
  int32_t emit(Glob::State state) {
    glob_.states_.push_back(state);
    return static_cast<int32_t>(glob_.states_.size() - 1);
  }

  // A loop state: a Split that either runs `body` (which returns to it) or
  // goes on to `next`.
  int32_t loop(Glob::Op body, int32_t next) {
    // The split and its body point at each other, so the split starts with next at -1 and is
    // patched once the body has an index.
    int32_t split = emit({Glob::Op::Split, 0, 0, -1, next});
    int32_t step = emit({body, 0, 0, split});
    glob_.states_[split].next = step;
    return split;
  }

  // An empty sequence returns next unchanged, so an empty alternative consumes nothing.
  int32_t compileSeq(const Seq& seq, int32_t next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) next = compileItem(*it, next);
    return next;
  }

  int32_t compileItem(const Item& item, int32_t next) {
    using Op = Glob::Op;
    switch (item.kind) {
      case Kind::Rune:
        return emit({Op::Rune, item.rune, 0, next});
      case Kind::AnyButSlash:
        return emit({Op::AnyButSlash, 0, 0, next});
      case Kind::Class:
        return emit({Op::Class, 0, item.cls, next});
      case Kind::Star:
        return loop(Op::AnyButSlash, next);
      case Kind::AnyTail:
        return loop(Op::Any, next);
      case Kind::SlashAnyTail: {
        int32_t slash = emit({Op::Rune, '/', 0, loop(Op::Any, next)});
        return emit({Op::Split, 0, 0, slash, next});
      }
      case Kind::DirsPrefix: {
        // outer: next, or an element; element: [^/]* then "/" back to outer.
        int32_t outer = emit({Op::Split, 0, 0, -1, next});
        int32_t slash = emit({Op::Rune, '/', 0, outer});
        int32_t element = loop(Op::AnyButSlash, slash);
        glob_.states_[outer].next = element;
        return outer;
      }
      case Kind::Alternatives: {
        // All alternatives lead to the same next. For "{a,b,c}" the head is first c, then a Split
        // of b and c, then a Split of a and that one.
        int32_t head = compileSeq(item.alternatives.back(), next);
        for (size_t i = item.alternatives.size() - 1; i-- > 0;) {
          int32_t start = compileSeq(item.alternatives[i], next);
          head = emit({Op::Split, 0, 0, start, head});
        }
        return head;
      }
    }
    return next;
  }

  std::string_view pattern_;
  GlobSyntax syntax_;
  size_t pos_ = 0;
  Glob glob_;
};

Result<Glob> Glob::Compile(std::string_view pattern, GlobSyntax syntax) {
  return globCompiler(pattern, syntax).Run();
}

bool Glob::takes(const State& state, uint32_t rune) const {
  switch (state.op) {
    case Op::Rune:
      return state.rune == rune;
    case Op::AnyButSlash:
      return rune != '/';
    case Op::Any:
      return true;
    case Op::Class:
      return classes_[state.arg].Contains(rune);
    case Op::Split:
    case Op::Match:
      // A Match state reached early dies on the next character, which is what makes a pattern
      // cover the whole path.
      return false;
  }
  return false;
}

bool Glob::Match(std::string_view path) const {
  return closure_.empty() ? matchLarge(path) : matchSmall(path);
}

bool Glob::matchSmall(std::string_view path) const {
  // For "a*" on "ab" the set is {3}, then {0, 2} after a and again after b; it contains Match 0,
  // so the path matches.
  uint64_t current = closure_[start_];
  for (size_t i = 0; i < path.size() && current != 0;) {
    uint32_t rune = 0;
    i += decodeRune(path, i, &rune);
    uint64_t following = 0;
    // live & (live - 1) clears the lowest set bit, whose index __builtin_ctzll gives; the loop
    // condition keeps zero, for which that is undefined, away from it.
    for (uint64_t live = current; live != 0; live &= live - 1) {
      const State& state = states_[__builtin_ctzll(live)];
      if (takes(state, rune)) following |= closure_[state.next];
    }
    current = following;
  }
  return (current & matchMask_) != 0;
}

bool Glob::matchLarge(std::string_view path) const {
  // Live states as a list plus a mark per state, so each state enters a list
  // at most once per input position.
  std::vector<int32_t> current;
  std::vector<int32_t> following;
  std::vector<int32_t> pending;
  std::vector<uint32_t> mark(states_.size(), 0);
  uint32_t generation = 1;

  auto add = [&](std::vector<int32_t>& list, int32_t first) {
    pending.push_back(first);
    while (!pending.empty()) {
      int32_t s = pending.back();
      pending.pop_back();
      if (mark[s] == generation) continue;
      mark[s] = generation;
      const State& state = states_[s];
      if (state.op == Op::Split) {
        pending.push_back(state.alt);
        pending.push_back(state.next);
      } else {
        list.push_back(s);
      }
    }
  };

  add(current, start_);
  for (size_t i = 0; i < path.size() && !current.empty();) {
    uint32_t rune = 0;
    i += decodeRune(path, i, &rune);
    // Makes all marks stale at once without clearing the vector. It has to come before the first
    // add for this character, or states marked for the previous one would be skipped.
    ++generation;
    following.clear();
    for (int32_t s : current) {
      if (takes(states_[s], rune)) add(following, states_[s].next);
    }
    current.swap(following);
  }
  for (int32_t s : current) {
    if (states_[s].op == Op::Match) return true;
  }
  return false;
}

}  // namespace config
