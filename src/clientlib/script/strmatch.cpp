// Lua's pattern matching for scripts, with a step budget.
//
// Lua's own matcher backtracks in C without ever returning to the
// interpreter, so one `string.find` with a pathological pattern held a
// script for many times its time cap. This matcher is Lua 5.3's, step for
// step (the same classes, suffixes, captures, %b, %f and back references,
// the same errors), counting its steps: every `kCheckEvery` steps it asks
// the host whether the script still has time, and stops the search with
// the cap's error when it has not. A step that reads many bytes counts
// each of them: a `%b` scanning the rest of the subject, a set read at
// every character it is tried on (its length is the pattern's), a back
// reference compared whole. Counted as one step, each of these could cost
// as much as the whole subject or pattern, thousands of times between two
// checks.
//
// `string.find` and `string.match` are bound here; `string.gmatch` and
// `string.gsub` are Lua functions over this `find` (strmatch.lua below),
// so they share the budget and build their results in Lua's memory, which
// the memory cap counts.
#include "clientlib/script/strmatch.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "clientlib/script/q7script53.h"

namespace {

using lua53::Call;
using lua53::Value;

constexpr int kMaxCaptures = 32;     // LUA_MAXCAPTURES
constexpr int kMaxMatchDepth = 200;  // MAXCCALLS of Lua's matcher
constexpr uint32_t kCheckEvery = 4096;
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;
constexpr char kEsc = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

unsigned char U(char c) { return static_cast<unsigned char>(c); }

struct MatchState {
  const char* srcInit;
  const char* srcEnd;
  const char* pEnd;
  int matchDepth;
  int level;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
  impl53* engine;
  size_t steps;
  bool subjectOnStack;  // the subject is the Lua string of argument 1
};

[[noreturn]] void Fail(const std::string& message) { throw lua53::Error(message); }

// Counts cost steps (one, or the bytes a step reads); every kCheckEvery
// steps the host's time cap is asked.
void Step(MatchState& ms, size_t cost = 1) {
  ms.steps += cost;
  if (ms.steps < kCheckEvery || !ms.engine) return;
  ms.steps = 0;
  q7script& host = ms.engine->Host();
  if (host.IsCancelled()) Fail("pattern matching stopped: the script was stopped");
  if (host.GetMaxTime() != 0 && host.checkTime()) {
    ms.engine->TimeCapReached("pattern matching scriptCancel block");
    Fail("pattern matching stopped at the script's time limit");
  }
}

const char* Match(MatchState& ms, const char* s, const char* p);

int CheckCapture(MatchState& ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms.level || ms.capture[l].len == kCapUnfinished) {
    Fail("invalid capture index %" + std::to_string(l + 1));
  }
  return l;
}

int CaptureToClose(MatchState& ms) {
  for (int level = ms.level - 1; level >= 0; level--) {
    if (ms.capture[level].len == kCapUnfinished) return level;
  }
  Fail("invalid pattern capture");
}

const char* ClassEnd(MatchState& ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (p == ms.pEnd) Fail("malformed pattern (ends with '%')");
      return p + 1;
    case '[': {
      const char* set = p;
      if (*p == '^') p++;
      do {
        if (p == ms.pEnd) Fail("malformed pattern (missing ']')");
        if (*(p++) == kEsc && p < ms.pEnd) p++;
      } while (*p != ']');
      Step(ms, static_cast<size_t>(p - set));
      return p + 1;
    }
    default:
      return p;
  }
}

bool MatchClass(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'g': res = std::isgraph(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    case 'z': res = c == 0; break;
    default: return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

bool MatchBracketClass(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (MatchClass(c, U(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (U(*(p - 2)) <= c && c <= U(*p)) return sig;
    } else if (U(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool SingleMatch(MatchState& ms, const char* s, const char* p, const char* ep) {
  if (s >= ms.srcEnd) return false;
  int c = U(*s);
  switch (*p) {
    case '.': return true;
    case kEsc: return MatchClass(c, U(*(p + 1)));
    case '[':
      Step(ms, static_cast<size_t>(ep - p));
      return MatchBracketClass(c, p, ep - 1);
    default: return U(*p) == c;
  }
}

const char* MatchBalance(MatchState& ms, const char* s, const char* p) {
  if (p >= ms.pEnd - 1) Fail("malformed pattern (missing arguments to '%b')");
  if (s >= ms.srcEnd || *s != *p) return nullptr;
  int b = *p, e = *(p + 1), cont = 1;
  while (++s < ms.srcEnd) {
    Step(ms);
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

const char* MaxExpand(MatchState& ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;
  while (SingleMatch(ms, s + i, p, ep)) {
    Step(ms);
    i++;
  }
  for (; i >= 0; i--) {
    if (const char* res = Match(ms, s + i, ep + 1)) return res;
  }
  return nullptr;
}

const char* MinExpand(MatchState& ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* res = Match(ms, s, ep + 1)) return res;
    if (!SingleMatch(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char* StartCapture(MatchState& ms, const char* s, const char* p, ptrdiff_t what) {
  if (ms.level >= kMaxCaptures) Fail("too many captures");
  ms.capture[ms.level].init = s;
  ms.capture[ms.level].len = what;
  ms.level++;
  const char* res = Match(ms, s, p);
  if (!res) ms.level--;
  return res;
}

const char* EndCapture(MatchState& ms, const char* s, const char* p) {
  int l = CaptureToClose(ms);
  ms.capture[l].len = s - ms.capture[l].init;
  const char* res = Match(ms, s, p);
  if (!res) ms.capture[l].len = kCapUnfinished;
  return res;
}

const char* MatchCapture(MatchState& ms, const char* s, int l) {
  l = CheckCapture(ms, l);
  auto len = static_cast<size_t>(ms.capture[l].len);
  Step(ms, len);
  if (static_cast<size_t>(ms.srcEnd - s) >= len && std::memcmp(ms.capture[l].init, s, len) == 0) return s + len;
  return nullptr;
}

// A class with its optional suffix at p.
const char* MatchDefault(MatchState& ms, const char* s, const char* p, bool& again, const char*& next) {
  const char* ep = ClassEnd(ms, p);
  if (!SingleMatch(ms, s, p, ep)) {
    if (*ep == '*' || *ep == '?' || *ep == '-') {
      again = true;
      next = ep + 1;
      return s;
    }
    return nullptr;
  }
  switch (*ep) {
    case '?':
      if (const char* res = Match(ms, s + 1, ep + 1)) return res;
      again = true;
      next = ep + 1;
      return s;
    case '+':
      return MaxExpand(ms, s + 1, p, ep);
    case '*':
      return MaxExpand(ms, s, p, ep);
    case '-':
      return MinExpand(ms, s, p, ep);
    default:
      again = true;
      next = ep;
      return s + 1;
  }
}

const char* Match(MatchState& ms, const char* s, const char* p) {
  if (ms.matchDepth-- == 0) Fail("pattern too complex");
  for (;;) {
    Step(ms);
    if (p == ms.pEnd) break;
    bool again = false;
    const char* next = nullptr;
    switch (*p) {
      case '(':
        s = *(p + 1) == ')' ? StartCapture(ms, s, p + 2, kCapPosition) : StartCapture(ms, s, p + 1, kCapUnfinished);
        break;
      case ')':
        s = EndCapture(ms, s, p + 1);
        break;
      case '$':
        if (p + 1 != ms.pEnd) {
          s = MatchDefault(ms, s, p, again, next);
        } else {
          s = s == ms.srcEnd ? s : nullptr;
        }
        break;
      case kEsc:
        switch (*(p + 1)) {
          case 'b':
            s = MatchBalance(ms, s, p + 2);
            if (s) {
              again = true;
              next = p + 4;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') Fail("missing '[' after '%f' in pattern");
            const char* ep = ClassEnd(ms, p);
            char previous = s == ms.srcInit ? '\0' : *(s - 1);
            char current = s < ms.srcEnd ? *s : '\0';
            if (!MatchBracketClass(U(previous), p, ep - 1) && MatchBracketClass(U(current), p, ep - 1)) {
              again = true;
              next = ep;
            } else {
              s = nullptr;
            }
            break;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            s = MatchCapture(ms, s, U(*(p + 1)));
            if (s) {
              again = true;
              next = p + 2;
            }
            break;
          default:
            s = MatchDefault(ms, s, p, again, next);
        }
        break;
      default:
        s = MatchDefault(ms, s, p, again, next);
    }
    if (!again) break;
    p = next;
  }
  ms.matchDepth++;
  return s;
}

// A piece of the subject, pushed straight into Lua's memory (which the
// memory cap counts) when the results are pushed: the subject is an
// argument of the call and stays on its stack until then. Built here as a
// C++ string first, 32 captures of a large subject were outside the cap.
// A subject converted from a number lives in the call's frame only: its
// few bytes are copied.
Value Piece(const MatchState& ms, const char* from, size_t len) {
  if (!ms.subjectOnStack) return Value::String(std::string(from, len));
  return Value::Custom([from, len](lua_State* L) { lua_pushlstring(L, from, len); });
}

Value OneCapture(MatchState& ms, int i, const char* s, const char* e) {
  if (i >= ms.level) {
    if (i != 0) Fail("invalid capture index %" + std::to_string(i + 1));
    return Piece(ms, s, static_cast<size_t>(e - s));
  }
  ptrdiff_t l = ms.capture[i].len;
  if (l == kCapUnfinished) Fail("unfinished capture");
  if (l == kCapPosition) return Value::Integer(ms.capture[i].init - ms.srcInit + 1);
  return Piece(ms, ms.capture[i].init, static_cast<size_t>(l));
}

// The captures, or the whole match when s is given and there are none.
void ReturnCaptures(Call& c, MatchState& ms, const char* s, const char* e) {
  int levels = ms.level == 0 && s ? 1 : ms.level;
  for (int i = 0; i < levels; i++) c.Return(OneCapture(ms, i, s, e));
}

// The subject or pattern argument: a string, or a number as Lua writes it.
std::string_view StringArg(Call& c, int i, std::string& converted) {
  if (c.Type(i) != LUA_TNUMBER) return c.String(i);
  lua_State* L = c.State();
  char text[64];
  if (lua_isinteger(L, i)) {
    std::snprintf(text, sizeof text, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, i)));
  } else {
    std::snprintf(text, sizeof text, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, i)));
    if (text[std::strspn(text, "-0123456789")] == '\0') std::strcat(text, ".0");
  }
  converted = text;
  return converted;
}

lua_Integer RelativePosition(lua_Integer pos, size_t len) {
  if (pos >= 0) return pos;
  if (0u - static_cast<size_t>(pos) > len) return 0;
  return static_cast<lua_Integer>(len) + pos + 1;
}

bool NoSpecials(std::string_view p) { return p.find_first_of(kSpecials) == std::string_view::npos; }

void FindAux(Call& c, bool find) {
  std::string subjectText, patternText;
  std::string_view s = StringArg(c, 1, subjectText);
  std::string_view p = StringArg(c, 2, patternText);
  lua_Integer init = RelativePosition(c.OptInteger(3, 1), s.size());
  if (init < 1) init = 1;
  if (init > static_cast<lua_Integer>(s.size()) + 1) {
    c.Return(Value::Nil());
    return;
  }
  if (find && (c.Truthy(4) || NoSpecials(p))) {
    // memmem runs in time linear in the subject (a plain search is one C
    // call the time cap cannot stop): std::string_view::find compares the
    // whole pattern at every place it could start.
    const char* from = s.data() + init - 1;
    const void* found = memmem(from, s.size() - static_cast<size_t>(init - 1), p.data(), p.size());
    if (!found) {
      c.Return(Value::Nil());
      return;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(found) - s.data());
    c.Return(Value::Integer(static_cast<lua_Integer>(at) + 1));
    c.Return(Value::Integer(static_cast<lua_Integer>(at + p.size())));
    return;
  }
  bool anchor = !p.empty() && p[0] == '^';
  if (anchor) p.remove_prefix(1);
  MatchState ms{};
  ms.srcInit = s.data();
  ms.srcEnd = s.data() + s.size();
  ms.pEnd = p.data() + p.size();
  ms.engine = EngineOfState(c.State());
  ms.subjectOnStack = c.Type(1) == LUA_TSTRING;
  const char* s1 = s.data() + init - 1;
  do {
    ms.level = 0;
    ms.matchDepth = kMaxMatchDepth;
    if (const char* res = Match(ms, s1, p.data())) {
      if (find) {
        c.Return(Value::Integer(s1 - s.data() + 1));
        c.Return(Value::Integer(res - s.data()));
        ReturnCaptures(c, ms, nullptr, nullptr);
      } else {
        ReturnCaptures(c, ms, s1, res);
      }
      return;
    }
  } while (s1++ < ms.srcEnd && !anchor);
  c.Return(Value::Nil());
}

void Find(Call& c) { FindAux(c, true); }
void MatchFn(Call& c) { FindAux(c, false); }

// Named as Lua names them in its argument errors.
constexpr lua53::Method kFind[] = {{"string.find", Find}};
constexpr lua53::Method kMatch[] = {{"string.match", MatchFn}};

// gmatch and gsub over find; the chunk gets the string table and returns
// the two functions. find's errors are raised again at the caller's
// position, without the place inside this chunk.
constexpr const char* kLuaPart = R"lua(
local string = ...
local find, sub, byte, format = string.find, string.sub, string.byte, string.format
local type, error, pcall, tostring, select = type, error, pcall, tostring, select
local concat, pack, unpack = table.concat, table.pack, table.unpack
local mtype = math.type

local function arg(v, i, name)
  local t = type(v)
  if t == 'string' then return v end
  if t == 'number' then return tostring(v) end
  error(format("bad argument #%d to '%s' (string expected, got %s)", i, name, v == nil and 'no value' or t), 3)
end

local function search(s, p, init)
  local r = pack(pcall(find, s, p, init))
  if not r[1] then error((tostring(r[2]):gsub('^[^\n]-:%d+: ', '', 1)), 3) end
  return r
end

local function gmatch(s, p)
  s, p = arg(s, 1, 'string.gmatch'), arg(p, 2, 'string.gmatch')
  -- gmatch takes no anchor: a leading '^' is an ordinary character.
  if byte(p, 1) == 94 then p = '%' .. p end
  local pos, last = 1, nil
  return function()
    while pos <= #s + 1 do
      local r = search(s, p, pos)
      if r[2] == nil then
        pos = #s + 2
        return nil
      end
      if r[3] ~= last then
        pos, last = r[3] + 1, r[3]
        if r.n == 3 then return sub(s, r[2], r[3]) end
        return unpack(r, 4, r.n)
      end
      pos = r[2] + 1
    end
  end
end

local function replacement(s, st, e, r, repl, kind)
  local whole = sub(s, st, e)
  local ncap = r.n - 3
  if kind == 'string' then
    if not find(repl, '%', 1, true) then return repl end
    local out, i = {}, 1
    while i <= #repl do
      local c = sub(repl, i, i)
      if c ~= '%' then
        out[#out + 1] = c
      else
        i = i + 1
        local d = byte(repl, i)
        if d == 37 then
          out[#out + 1] = '%'
        elseif d and d >= 48 and d <= 57 then
          if d == 48 then
            out[#out + 1] = whole
          else
            local k = d - 48
            if k > ncap then
              if k ~= 1 then error(format('invalid capture index %%%d', k), 3) end
              out[#out + 1] = whole
            else
              out[#out + 1] = tostring(r[k + 3])
            end
          end
        else
          error("invalid use of '%' in replacement string", 3)
        end
      end
      i = i + 1
    end
    return concat(out)
  end
  local value
  if kind == 'table' then
    value = repl[ncap > 0 and r[4] or whole]
  elseif ncap > 0 then
    value = repl(unpack(r, 4, r.n))
  else
    value = repl(whole)
  end
  if not value then return whole end
  local vt = type(value)
  if vt == 'string' then return value end
  if vt == 'number' then return tostring(value) end
  error(format('invalid replacement value (a %s)', vt), 3)
end

local function gsub(s, p, repl, max)
  s, p = arg(s, 1, 'string.gsub'), arg(p, 2, 'string.gsub')
  local kind = type(repl)
  if kind == 'number' then
    repl, kind = tostring(repl), 'string'
  elseif kind ~= 'string' and kind ~= 'table' and kind ~= 'function' then
    error("bad argument #3 to 'string.gsub' (string/function/table expected)", 2)
  end
  if max == nil then
    max = #s + 1
  elseif mtype(max) ~= 'integer' then
    if type(max) ~= 'number' or max ~= max // 1 then
      error(format("bad argument #4 to 'string.gsub' (number%s)", type(max) == 'number' and ' has no integer representation' or ' expected, got ' .. type(max)), 2)
    end
    max = max // 1
  end
  local anchor = byte(p, 1) == 94
  local out, n, src, last = {}, 0, 1, nil
  while n < max do
    -- The first match at or after src: the characters before it are kept.
    local r = search(s, p, src)
    if r[2] == nil then break end
    if r[2] > src then
      out[#out + 1] = sub(s, src, r[2] - 1)
      src = r[2]
    end
    if r[3] ~= last then
      n = n + 1
      out[#out + 1] = replacement(s, r[2], r[3], r, repl, kind)
      src, last = r[3] + 1, r[3]
    elseif src <= #s then
      out[#out + 1] = sub(s, src, src)
      src = src + 1
    else
      break
    end
    if anchor then break end
  end
  out[#out + 1] = sub(s, src)
  return concat(out), n
end

return gmatch, gsub
)lua";

}  // namespace

void InstallStringMatching(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  int string = lua_gettop(L);
  lua53::PushFunction(L, kFind);
  lua_setfield(L, string, "find");
  lua53::PushFunction(L, kMatch);
  lua_setfield(L, string, "match");
  if (luaL_loadbufferx(L, kLuaPart, std::strlen(kLuaPart), "=string", "t") != LUA_OK) lua_error(L);
  lua_pushvalue(L, string);
  lua_call(L, 1, 2);
  lua_setfield(L, string, "gsub");
  lua_setfield(L, string, "gmatch");
  lua_settop(L, string - 1);
}
