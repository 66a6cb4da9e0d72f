/*
 * Compiles a pattern into a byte program and runs it over a line by backtracking, or looks for the
 * pattern as a plain substring. The front object picks one of the two engines at compile time and
 * forwards to it, so compile has to come before matching. The compiler parses the pattern twice
 * with the same recursive functions, first to count bytes and then to write them. Nodes are linked
 * by relative offsets, which the matcher follows while it moves a shared input position. A shared
 * failure flag makes the matcher unwind early.
 */
#include "clientlib/support/regex.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

namespace {

// Opcodes of the program nodes.
enum : char {
  OP_END = 0,
  OP_BOL = 1,
  OP_EOL = 2,
  OP_ANY = 3,
  OP_ANYOF = 4,
  OP_ANYBUT = 5,
  OP_BRANCH = 6,
  OP_BACK = 7,
  OP_EXACTLY = 8,
  OP_NOTHING = 9,
  OP_STAR = 10,
  OP_PLUS = 11,
  OP_WORDSTART = 12,
  OP_WORDEND = 13,
  OP_OPEN = 20,   // + group number 1-9
  OP_CLOSE = 30,  // + group number 1-9
};

// Parse flags passed upward.
enum { WORST = 0, HASWIDTH = 1, SIMPLE = 2, SPSTART = 4 };

constexpr unsigned char kMagic = 156;

char OP(const char* p) { return *p; }
// The link is stored high byte first. The casts stop a byte above 127 from turning negative where
// char is signed; bytes 1 and 44 give 256 + 44 = 300.
int NEXT(const char* p) { return ((static_cast<unsigned char>(p[1])) << 8) + static_cast<unsigned char>(p[2]); }
char* OPERAND(char* p) { return p + 3; }

bool IsMult(char c) { return c == '*' || c == '+' || c == '?'; }

bool IsWordChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x80 && isalnum(u)) || c == '_';
}

// Characters that end a literal run.
bool EndsRun(char c) { return strchr("\n$().[^|*+?", c) != nullptr; }

}  // namespace

// RegMatch

RegMatch::~RegMatch() { delete impl; }

void RegMatch::compile(const char* pattern, Error* e) {
  delete impl;
  if (flags & fixed)
    impl = new RegexFixed(flags);
  else
    impl = new Regex(flags);
  impl->compile(pattern, e);
}

int RegMatch::matches(const char* line, Error* e) { return impl->matches(line, e); }

size_t RegMatch::begin() const { return flags & inverse ? 0 : impl->matchBegin(); }

size_t RegMatch::end() const { return flags & inverse ? 0 : impl->matchEnd(); }

const StrBuf& RegMatch::getPattern() const { return impl->getPattern(); }

// RegexFixed

void RegexFixed::compile(const char* p, Error*) { pattern.Set(p ? p : ""); }

int RegexFixed::matches(const char* line, Error*) {
  begin = end = 0;
  bool found = false;
  if (flags & RegMatch::icase) {
    const size_t n = static_cast<size_t>(pattern.Length());
    // The test on n means an empty pattern finds nothing here, while strstr below finds it at
    // offset 0.
    for (const char* at = line; n && *at && !found; ++at) {
      size_t k = 0;
      while (k < n && at[k] &&
             toupper(static_cast<unsigned char>(at[k])) == toupper(static_cast<unsigned char>(pattern.Text()[k])))
        ++k;
      if (k == n) {
        found = true;
        begin = static_cast<size_t>(at - line);
      }
    }
  } else if (const char* at = strstr(line, pattern.Text())) {
    found = true;
    begin = static_cast<size_t>(at - line);
  }
  if (found) end = begin + static_cast<size_t>(pattern.Length());
  return found != ((flags & RegMatch::inverse) != 0);
}

// Regex

Regex::~Regex() { delete reg; }

void Regex::compile(const char* p, Error* e) {
  pattern.Set(p ? p : "");
  // Case is ignored by upper-casing both sides: the pattern here, each line in matches. A class
  // such as [a-c] becomes [A-C] too, and getPattern then returns the changed text.
  if (flags & RegMatch::icase)
    for (char* c = pattern.Text(); *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  delete reg;
  reg = new V8Regex;
  lastMatchedLine = nullptr;
  // A null pattern is passed on as null, not as the empty text stored above, so that the engine
  // reports it as an error.
  reg->compile(p ? pattern.Text() : nullptr, e);
}

int Regex::matches(const char* line, Error* e) {
  const char* text = line;
  if (line && (flags & RegMatch::icase)) {
    upperLine.Set(line);
    for (char* c = upperLine.Text(); *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    text = upperLine.Text();
  }
  // Offsets are later taken from the buffer actually searched. Upper-casing replaces byte for
  // byte, so an offset in upperLine also fits the caller's line.
  lastMatchedLine = text;
  int found = reg->match(text, e);
  return (flags & RegMatch::inverse) ? !found : found;
}

size_t Regex::matchBegin() const {
  if (!lastMatchedLine || !reg->matchBegin()) return 0;
  return static_cast<size_t>(reg->matchBegin() - lastMatchedLine);
}

size_t Regex::matchEnd() const {
  if (!lastMatchedLine || !reg->matchEnd()) return 0;
  return static_cast<size_t>(reg->matchEnd() - lastMatchedLine);
}

// V8Regex: compilation

V8Regex::~V8Regex() { free(prog); }

char* V8Regex::fail(const char* text) {
  if (!failed && error) error->Set(MsgSupp::RegexError) << text;
  failed = true;
  return nullptr;
}

void V8Regex::compile(const char* exp, Error* e) {
  error = e;
  failed = false;
  // The old program goes before anything can fail, so after a failed compile prog is null and
  // match reports an error instead of running a stale pattern.
  free(prog);
  prog = nullptr;
  if (!exp) {
    fail("NULL argument");
    return;
  }

  // Sizing pass.
  int flags;
  regparse = exp;
  regnpar = 1;
  regsize = 0;
  // Pointing regcode at regdummy marks the sizing pass: the emitting functions then add to regsize
  // and write nothing.
  regcode = &regdummy;
  regc(static_cast<char>(kMagic));
  if (!reg(0, &flags)) return;
  // Links between nodes hold two bytes, so the program size has to stay within what they can
  // express.
  if (regsize >= 32767) {
    fail("regexp too big");
    return;
  }
  regexp* r = static_cast<regexp*>(malloc(sizeof(regexp) + static_cast<size_t>(regsize)));
  if (!r) {
    fail("out of space");
    return;
  }
  memset(r, 0, sizeof(regexp));

  // Emitting pass.
  regparse = exp;
  regnpar = 1;
  regcode = r->program;
  regc(static_cast<char>(kMagic));
  if (!reg(0, &flags)) {
    free(r);
    return;
  }

  // What every match must start with or contain.
  r->regstart = 0;
  r->reganch = 0;
  r->regmust = nullptr;
  r->regmlen = 0;
  char* scan = r->program + 1;
  // Holds when there is a single top-level alternative. With a|b the first branch links to the
  // second, and no shortcut is set.
  if (OP(regnext(scan)) == OP_END) {
    scan = OPERAND(scan);
    if (OP(scan) == OP_EXACTLY)
      r->regstart = *OPERAND(scan);
    else if (OP(scan) == OP_BOL)
      r->reganch = 1;
    // Set when the pattern starts with a * or ? piece. For x*abc the chain is STAR, EXACTLY abc,
    // END, so regmust becomes abc with length 3. The walk follows links and skips the operands of
    // repeats and branches, so optional text is not picked up.
    if (flags & SPSTART) {
      char* longest = nullptr;
      size_t len = 0;
      for (; scan; scan = regnext(scan)) {
        if (OP(scan) == OP_EXACTLY && strlen(OPERAND(scan)) >= len) {
          longest = OPERAND(scan);
          len = strlen(OPERAND(scan));
        }
      }
      r->regmust = longest;
      r->regmlen = static_cast<int>(len);
    }
  }
  prog = r;
}

// Parses a list of alternatives, the whole pattern or the inside of a group. Each BRANCH links to
// the next alternative, and the last one to a common closing node.
char* V8Regex::reg(int paren, int* flagp) {
  *flagp = HASWIDTH;
  char* ret = nullptr;
  int parno = 0;
  if (paren) {
    if (regnpar >= regexp::NSUBEXP) return fail("too many ()");
    parno = regnpar++;
    ret = regnode(static_cast<char>(OP_OPEN + parno));
  }
  int flags;
  char* br = regbranch(&flags);
  if (!br) return nullptr;
  if (ret)
    regtail(ret, br);
  else
    ret = br;
  // One alternative that can be empty clears the flag for the whole list, and a * or + after the
  // group is then refused.
  if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
  *flagp |= flags & SPSTART;
  while (*regparse == '|' || *regparse == '\n') {
    ++regparse;
    br = regbranch(&flags);
    if (!br) return nullptr;
    regtail(ret, br);
    if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
  }
  char* ender = regnode(paren ? static_cast<char>(OP_CLOSE + parno) : static_cast<char>(OP_END));
  regtail(ret, ender);
  // The operand of each BRANCH must also run on into the closing node: for a|b both literals end
  // up linked to END. A leading OPEN is passed over, as regoptail acts on BRANCH nodes alone.
  for (br = ret; br; br = regnext(br)) regoptail(br, ender);
  if (paren) {
    if (*regparse++ != ')') return fail("unmatched ()");
  } else if (*regparse != '\0') {
    return fail(*regparse == ')' ? "unmatched ()" : "junk on end");
  }
  return ret;
}

char* V8Regex::regbranch(int* flagp) {
  *flagp = WORST;
  char* ret = regnode(OP_BRANCH);
  char* chain = nullptr;
  while (*regparse != '\0' && *regparse != ')' && *regparse != '\n' && *regparse != '|') {
    int flags;
    char* latest = regpiece(&flags);
    if (!latest) return nullptr;
    *flagp |= flags & HASWIDTH;
    if (!chain)
      *flagp |= flags & SPSTART;
    else
      regtail(chain, latest);
    chain = latest;
  }
  if (!chain) regnode(OP_NOTHING);
  return ret;
}

char* V8Regex::regpiece(int* flagp) {
  int flags;
  char* ret = regatom(&flags);
  if (!ret) return nullptr;
  char op = *regparse;
  if (!IsMult(op)) {
    *flagp = flags;
    return ret;
  }
  // A loop round something that can match nothing could go round without consuming input, so (a*)*
  // is refused. With ? there is no loop, so (a*)? is allowed.
  if (!(flags & HASWIDTH) && op != '?') return fail("*+ operand could be empty");
  *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);
  if (op == '*' && (flags & SIMPLE)) {
    reginsert(OP_STAR, ret);
  } else if (op == '*') {
    // x* as (x, loop back | nothing)
    reginsert(OP_BRANCH, ret);
    // The operand runs into BACK, and the next line links BACK to the BRANCH at ret, which closes
    // the loop.
    regoptail(ret, regnode(OP_BACK));
    regoptail(ret, ret);
    regtail(ret, regnode(OP_BRANCH));
    // This node directly follows the second BRANCH, so it is both that branch's operand and the
    // way out of the loop.
    regtail(ret, regnode(OP_NOTHING));
  } else if (op == '+' && (flags & SIMPLE)) {
    reginsert(OP_PLUS, ret);
  } else if (op == '+') {
    // x+ as x, (loop back | nothing)
    char* next = regnode(OP_BRANCH);
    regtail(ret, next);
    // BACK is emitted right after next and so becomes its operand: after one x, the first choice
    // is to go back for another.
    regtail(regnode(OP_BACK), ret);
    regtail(next, regnode(OP_BRANCH));
    regtail(ret, regnode(OP_NOTHING));
  } else {
    // x? as (x | nothing)
    reginsert(OP_BRANCH, ret);
    regtail(ret, regnode(OP_BRANCH));
    char* next = regnode(OP_NOTHING);
    regtail(ret, next);
    regoptail(ret, next);
  }
  ++regparse;
  if (IsMult(*regparse)) return fail("nested *?+");
  return ret;
}

char* V8Regex::regatom(int* flagp) {
  *flagp = WORST;
  char* ret;
  switch (*regparse++) {
    case '^':
      return regnode(OP_BOL);
    case '$':
      return regnode(OP_EOL);
    case '.':
      *flagp |= HASWIDTH | SIMPLE;
      return regnode(OP_ANY);
    case '[': {
      if (*regparse == '^') {
        ret = regnode(OP_ANYBUT);
        ++regparse;
      } else {
        ret = regnode(OP_ANYOF);
      }
      if (*regparse == ']' || *regparse == '-') regc(*regparse++);
      while (*regparse != '\0' && *regparse != ']') {
        if (*regparse != '-') {
          regc(*regparse++);
          continue;
        }
        ++regparse;
        if (*regparse == ']' || *regparse == '\0') {
          regc('-');
          continue;
        }
        // The lower end was already emitted as a plain character, so the range starts one above
        // it. For a-c, a is in place and b and c are added; a-a adds none; z-a gives 123 > 98 and
        // is refused.
        int from = static_cast<unsigned char>(regparse[-2]) + 1;
        int to = static_cast<unsigned char>(regparse[0]);
        if (from > to + 1) return fail("invalid [] range");
        for (; from <= to; ++from) regc(static_cast<char>(from));
        ++regparse;
      }
      regc('\0');
      if (*regparse != ']') return fail("unmatched []");
      ++regparse;
      *flagp |= HASWIDTH | SIMPLE;
      return ret;
    }
    case '(': {
      int flags;
      ret = reg(1, &flags);
      if (!ret) return nullptr;
      *flagp |= flags & (HASWIDTH | SPSTART);
      return ret;
    }
    case '\0':
    case '|':
    case '\n':
    case ')':
      return fail("internal urp");
    case '?':
    case '+':
    case '*':
      return fail("?+* follows nothing");
    case '\\':
      switch (*regparse) {
        case '\0':
          return fail("trailing \\");
        case '<':
          ++regparse;
          return regnode(OP_WORDSTART);
        case '>':
          ++regparse;
          return regnode(OP_WORDEND);
        default:
          break;
      }
      break;
    default:
      break;
  }
  --regparse;
  return regliteral(flagp);
}

// A literal run from regparse; a backslash takes the next character
// literally, except before "<", ">" or the end, which end the run.
char* V8Regex::regliteral(int* flagp) {
  const char* p = regparse;
  const char* lastStart = p;
  int count = 0;
  for (;;) {
    if (*p == '\0') break;
    if (*p == '\\') {
      if (p[1] == '<' || p[1] == '>' || p[1] == '\0') break;
      lastStart = p;
      p += 2;
    } else {
      if (count > 0 && EndsRun(*p)) break;
      lastStart = p;
      ++p;
    }
    ++count;
  }
  // An operator after the run applies to its last character alone.
  if (count > 1 && IsMult(*p)) {
    // For abc* this cuts the run to ab, and the next piece parses c with its star. For an escaped
    // character lastStart points at the backslash, so the pair stays together.
    p = lastStart;
    --count;
  }
  char* ret = regnode(OP_EXACTLY);
  for (const char* s = regparse; s < p; ++s) {
    if (*s == '\\') ++s;
    regc(*s);
  }
  regc('\0');
  regparse = p;
  *flagp |= HASWIDTH;
  if (count == 1) *flagp |= SIMPLE;
  return ret;
}

char* V8Regex::regnode(char op) {
  char* ret = regcode;
  if (ret == &regdummy) {
    regsize += 3;
    return ret;
  }
  ret[0] = op;
  ret[1] = 0;
  ret[2] = 0;
  regcode = ret + 3;
  return ret;
}

void V8Regex::regc(char b) {
  if (regcode != &regdummy)
    *regcode++ = b;
  else
    ++regsize;
}

// Puts a node in front of the operand emitted last. Links are relative, so those inside the moved
// bytes stay right. Earlier nodes must not yet link past opnd; regbranch keeps to this by linking
// a piece after regpiece returns.
void V8Regex::reginsert(char op, char* opnd) {
  if (regcode == &regdummy) {
    regsize += 3;
    return;
  }
  memmove(opnd + 3, opnd, static_cast<size_t>(regcode - opnd));
  regcode += 3;
  opnd[0] = op;
  opnd[1] = 0;
  opnd[2] = 0;
}

// Walks to the end of the chain that starts at p and links its last node to val. BACK stores its
// distance backwards, so the stored value is positive in both directions, and regnext picks the
// direction by opcode.
void V8Regex::regtail(char* p, char* val) {
  if (p == &regdummy) return;
  char* scan = p;
  for (char* next; (next = regnext(scan));) scan = next;
  long offset = OP(scan) == OP_BACK ? scan - val : val - scan;
  scan[1] = static_cast<char>((offset >> 8) & 0xFF);
  scan[2] = static_cast<char>(offset & 0xFF);
}

void V8Regex::regoptail(char* p, char* val) {
  if (!p || p == &regdummy || OP(p) != OP_BRANCH) return;
  regtail(OPERAND(p), val);
}

char* V8Regex::regnext(char* p) {
  if (p == &regdummy) return nullptr;
  int offset = NEXT(p);
  if (offset == 0) return nullptr;
  return OP(p) == OP_BACK ? p - offset : p + offset;
}

// V8Regex: matching

int V8Regex::match(const char* text, Error* e) {
  error = e;
  failed = false;
  if (!prog || !text) {
    fail("Null parameter");
    return 0;
  }
  if (static_cast<unsigned char>(prog->program[0]) != kMagic) {
    fail("corrupted program");
    return 0;
  }
  if (prog->regmust) {
    const char* s = text;
    while ((s = strchr(s, prog->regmust[0]))) {
      if (strncmp(s, prog->regmust, static_cast<size_t>(prog->regmlen)) == 0) break;
      ++s;
    }
    if (!s) return 0;
  }
  regbol = text;
  steps = 0;
  depth = 0;
  stackBase = static_cast<const char*>(__builtin_frame_address(0));
  if (prog->reganch) return regtry(text);
  const char* s = text;
  if (prog->regstart) {
    while ((s = strchr(s, prog->regstart))) {
      if (regtry(s)) return 1;
      // Once a limit is hit no later start is tried. The step count runs on over all starts, so
      // the budget covers the whole call.
      if (failed) return 0;
      ++s;
    }
    return 0;
  }
  // The position of the terminator is tried too, so an empty match at the end is found: $ matches
  // abc at offset 3.
  do {
    if (regtry(s)) return 1;
    if (failed) return 0;
  } while (*s++ != '\0');
  return 0;
}

int V8Regex::regtry(const char* string) {
  reginput = string;
  regstartp = prog->startp;
  regendp = prog->endp;
  // Bounds are cleared for each start, because regmatch fills only empty slots.
  for (int i = 0; i < regexp::NSUBEXP; ++i) {
    prog->startp[i] = nullptr;
    prog->endp[i] = nullptr;
  }
  if (!regmatch(prog->program + 1)) return 0;
  prog->startp[0] = string;
  prog->endp[0] = reginput;
  return 1;
}

// Runs nodes from p until END and leaves reginput after the match. Plain nodes are handled in the
// loop. A node with a choice to make or a bound to record calls this method for all that follows,
// so a result of 1 means the whole rest matched.
int V8Regex::regmatch(char* p) {
  // Bounded work: a pathological pattern and line fail instead of running
  // for minutes or exhausting the stack.
  struct Depth {
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
    int& depth;
  } nested(depth);
  if (failed) return 0;
  const char* frame = static_cast<const char*>(__builtin_frame_address(0));
  if (depth > kDepthLimit || (stackBase && stackBase - frame > kStackBudget)) {
    fail("pattern too complex for this text (recursion limit reached)");
    return 0;
  }
  char* scan = p;
  while (scan) {
    if (++steps > kStepBudget) {
      fail("pattern too complex for this text (step limit reached)");
      return 0;
    }
    char* next = regnext(scan);
    char op = OP(scan);
    switch (op) {
      case OP_BOL:
        if (reginput != regbol) return 0;
        break;
      case OP_EOL:
        if (*reginput != '\0') return 0;
        break;
      case OP_WORDSTART:
        if (!IsWordChar(*reginput)) return 0;
        if (reginput > regbol && IsWordChar(reginput[-1])) return 0;
        break;
      case OP_WORDEND:
        if (IsWordChar(*reginput)) return 0;
        break;
      case OP_ANY:
        if (*reginput == '\0') return 0;
        ++reginput;
        break;
      case OP_EXACTLY: {
        const char* opnd = OPERAND(scan);
        if (*opnd != *reginput) return 0;
        size_t len = strlen(opnd);
        if (len > 1 && strncmp(opnd, reginput, len) != 0) return 0;
        reginput += len;
        break;
      }
      case OP_ANYOF:
        // strchr also finds the terminator of the set, so the end of the text has to be ruled out
        // first.
        if (*reginput == '\0' || !strchr(OPERAND(scan), *reginput)) return 0;
        ++reginput;
        break;
      case OP_ANYBUT:
        if (*reginput == '\0' || strchr(OPERAND(scan), *reginput)) return 0;
        ++reginput;
        break;
      case OP_NOTHING:
      case OP_BACK:
        break;
      case OP_BRANCH: {
        if (OP(next) != OP_BRANCH) {
          next = OPERAND(scan);  // no choice
          break;
        }
        do {
          const char* save = reginput;
          // Each alternative runs with the rest of the pattern behind it. If that fails, the input
          // goes back and the next alternative is tried: for (a|ab)(c|bcd) on abcd, a is taken, c
          // fails on b, and bcd then matches.
          if (regmatch(OPERAND(scan))) return 1;
          if (failed) return 0;
          reginput = save;
          scan = regnext(scan);
        } while (scan && OP(scan) == OP_BRANCH);
        return 0;
      }
      case OP_STAR:
      case OP_PLUS: {
        // When a literal follows, its first character filters the run lengths worth trying,
        // longest first. For b*c on bbbc the run takes three b, the next character is c, and the
        // recursive call is made at once.
        char nextch = OP(next) == OP_EXACTLY ? *OPERAND(next) : '\0';
        int min = op == OP_STAR ? 0 : 1;
        const char* save = reginput;
        int no = regrepeat(OPERAND(scan));
        if (failed) return 0;
        while (no >= min) {
          if (nextch == '\0' || *reginput == nextch) {
            if (regmatch(next)) return 1;
            if (failed) return 0;
          }
          --no;
          reginput = save + no;
        }
        return 0;
      }
      case OP_END:
        return 1;
      default:
        if (op > OP_OPEN && op < OP_OPEN + regexp::NSUBEXP) {
          int no = op - OP_OPEN;
          const char* save = reginput;
          // Bounds are written on the way back, after the rest has matched, so failed attempts
          // leave none. In a repeated group the last round returns first and fills the slot:
          // (a|b)* on ab gives group 1 the bounds 1 and 2.
          if (!regmatch(next)) return 0;
          if (!regstartp[no]) regstartp[no] = save;
          return 1;
        }
        if (op > OP_CLOSE && op < OP_CLOSE + regexp::NSUBEXP) {
          int no = op - OP_CLOSE;
          const char* save = reginput;
          if (!regmatch(next)) return 0;
          if (!regendp[no]) regendp[no] = save;
          return 1;
        }
        fail("memory corruption");
        return 0;
    }
    scan = next;
  }
  fail("corrupted pointers");
  return 0;
}

int V8Regex::regrepeat(char* p) {
  const char* scan = reginput;
  const char* opnd = OPERAND(p);
  switch (OP(p)) {
    case OP_ANY:
      scan += strlen(scan);
      break;
    case OP_EXACTLY:
      while (*opnd == *scan) ++scan;
      break;
    case OP_ANYOF:
      while (*scan != '\0' && strchr(opnd, *scan)) ++scan;
      break;
    case OP_ANYBUT:
      while (*scan != '\0' && !strchr(opnd, *scan)) ++scan;
      break;
    default:
      fail("internal foulup");
      return 0;
  }
  int count = static_cast<int>(scan - reginput);
  // Long runs are charged to the budget too; the limit itself is checked at the next node.
  steps += count;
  reginput = scan;
  return count;
}
