/*
 * Lets scripts create, inspect and change the library's errors and error ids through two wrapper
 * classes. An error wrapper reaches its Error through a shared pointer, which is why Share can
 * expose a caller's own error to a script while Copy hands out an independent one. Ids read from
 * an error become separate wrapper objects, which CheckId and CheckIds accept for comparison.
 * doBindings registers both classes and the severity names, and must run before scripts use them.
 */
#include "clientlib/script/libs/q7api/errorlua.h"

#include "clientlib/support/strbuf.h"

namespace {

using lua53::Call;
using lua53::Value;

// Returns the error itself, not a copy, so on a shared wrapper methods such as Set and Clear act
// on the error the C++ caller holds.
Error& Self(Call& c) { return *c.Self<ErrorLuaObject>(1).error; }
ErrorIdLuaObject& IdSelf(Call& c) { return c.Self<ErrorIdLuaObject>(1); }

Value IdValue(const ErrorId& id) {
  auto* obj = new ErrorIdLuaObject;
  obj->code = id.code;
  // A null format is recorded here and never assigned to fmt.
  obj->hasFmt = id.fmt != nullptr;
  if (id.fmt) obj->fmt = id.fmt;
  return Value::Object(obj);
}

// --- ErrorId

void IdNew(Call& c) { c.Return(Value::Object(new ErrorIdLuaObject)); }
void IdCode(Call& c) { c.Return(Value::Integer(IdSelf(c).code)); }
void IdFmt(Call& c) {
  const ErrorIdLuaObject& id = IdSelf(c);
  c.Return(Value::String(id.fmt));
}
// Rebuilds a library id from the stored code so that the getters below use the library's own
// unpacking. The format is left null because these getters are about the code alone.
ErrorId Unpacked(Call& c) { return ErrorId{IdSelf(c).code, nullptr}; }
void IdSubCode(Call& c) { c.Return(Value::Integer(Unpacked(c).SubCode())); }
void IdSubSystem(Call& c) { c.Return(Value::Integer(Unpacked(c).Subsystem())); }
void IdGeneric(Call& c) { c.Return(Value::Integer(Unpacked(c).Generic())); }
void IdArgCount(Call& c) { c.Return(Value::Integer(Unpacked(c).ArgCount())); }
// All four bits, as a script reading the code would compute them.
void IdSeverity(Call& c) { c.Return(Value::Integer(static_cast<uint32_t>(IdSelf(c).code) >> 28)); }
void IdUniqueCode(Call& c) { c.Return(Value::Integer(Unpacked(c).UniqueCode())); }

constexpr lua53::Method kIdMethods[] = {
    {"new", IdNew},           {"code", IdCode},         {"fmt", IdFmt},           {"SubCode", IdSubCode},
    {"SubSystem", IdSubSystem}, {"Generic", IdGeneric}, {"ArgCount", IdArgCount}, {"Severity", IdSeverity},
    {"UniqueCode", IdUniqueCode},
};

// --- Error

std::string Formatted(const Error& e) {
  // An empty error gives an empty string without calling Fmt. Otherwise the text ends in a
  // newline: "question" becomes "question\n".
  if (e.GetSeverity() == E_EMPTY) return "";
  StrBuf buf;
  e.Fmt(buf, EF_NEWLINE);
  return std::string(buf.Text(), static_cast<size_t>(buf.Length()));
}

void ErrClone(Call& c) { c.Return(ErrorLua::Copy(Self(c))); }
void ErrTest(Call& c) { c.Return(Value::Boolean(Self(c).Test() != 0)); }
void ErrFmt(Call& c) { c.Return(Value::String(Formatted(Self(c)))); }
void ErrClear(Call& c) { Self(c).Clear(); }
// This and the next three return integers, unlike Test, which returns a boolean. Lua treats 0 as
// true, so a script has to compare the result with 0.
void ErrIsInfo(Call& c) { c.Return(Value::Integer(Self(c).IsInfo())); }
void ErrIsWarning(Call& c) { c.Return(Value::Integer(Self(c).IsWarning())); }
void ErrIsError(Call& c) { c.Return(Value::Integer(Self(c).IsError())); }
void ErrIsFatal(Call& c) { c.Return(Value::Integer(Self(c).IsFatal())); }
void ErrGetSeverity(Call& c) { c.Return(Value::Integer(Self(c).GetSeverity())); }

void ErrFmtSeverity(Call& c) {
  static const char* const kWords[] = {"empty", "info", "warning", "error", "error"};
  int s = Self(c).GetSeverity();
  // Severities 3 and 4 both read "error", as does a value outside the table. The range test guards
  // the array access, so kWords needs an entry for each value up to E_FATAL.
  c.Return(Value::String(s >= 0 && s <= E_FATAL ? kWords[s] : "error"));
}

void ErrGetGeneric(Call& c) { c.Return(Value::Integer(Self(c).GetGeneric())); }

void ErrSet(Call& c) {
  Error& e = Self(c);
  lua_Integer severity = c.Integer(2);
  std::string_view text = c.String(3);
  // Tested on the full Lua integer, before the cast to int: 4294967297 would otherwise narrow to 1
  // and pass as a valid severity. A refused value leaves the error as it was.
  if (severity < E_EMPTY || severity > E_FATAL) c.ArgError(2, "severity must be 0 to 4");
  // The text is copied into the error before the Lua string can go away.
  std::string fmt(text);
  ErrorId id{ErrorId::Pack(static_cast<int>(severity), 0, 0, 0, 0), fmt.c_str()};
  e.Set(id);
  // id only points at the characters of the local fmt, so Snap has to take the text over before
  // this function returns.
  e.Snap();
}

void ErrGetErrorCount(Call& c) { c.Return(Value::Integer(Self(c).GetErrorCount())); }

void ErrGetId(Call& c) {
  const Error& e = Self(c);
  lua_Integer i = c.Integer(2);
  // Indexes start at 0, not at 1 as is usual in Lua: with two ids, 0 and 1 are valid, while -1 and
  // 2 give nil. The comparison precedes the cast, so a huge index is not narrowed into range.
  const ErrorId* id = i >= 0 && i < e.GetErrorCount() ? e.GetId(static_cast<int>(i)) : nullptr;
  c.Return(id ? IdValue(*id) : Value::Nil());
}

// Returns 1 or 0 for the script to compare. An empty error matches nothing, whatever ids it may
// hold; firstOnly restricts the search to id 0, and an error without ids then gives 0.
int Matches(const Error& e, int unique, bool firstOnly) {
  if (e.GetSeverity() == E_EMPTY) return 0;
  int count = firstOnly ? (e.GetErrorCount() > 0 ? 1 : 0) : e.GetErrorCount();
  for (int i = 0; i < count; ++i) {
    if (e.GetId(i)->UniqueCode() == unique) return 1;
  }
  return 0;
}

void ErrCheckId(Call& c) {
  // Keeps the low 16 bits, which leaves out the severity in the top four. The codes 0x10000005 and
  // 0x30000005 therefore both look for 5.
  int unique = c.Self<ErrorIdLuaObject>(2).code & 0xffff;
  c.Return(Value::Integer(Matches(Self(c), unique, true)));
}

// Differs from CheckId in searching all ids of the error, so it also finds a message that was not
// the first one added.
void ErrCheckIds(Call& c) {
  int unique = c.Self<ErrorIdLuaObject>(2).code & 0xffff;
  c.Return(Value::Integer(Matches(Self(c), unique, false)));
}

void ErrSnap(Call& c) { Self(c).Snap(); }

// The description goes to standard error with the library's other
// diagnostics: standard output may carry a program's machine output.
void ErrDump(Call& c) {
  std::string label(c.String(2));
  Self(c).Dump(label.c_str());
}

// A fresh wrapper already owns an Error; Copy relies on this too when it assigns through the
// pointer.
void ErrNew(Call& c) { c.Return(Value::Object(new ErrorLuaObject)); }

constexpr lua53::Method kErrorMethods[] = {
    {"clone", ErrClone, 1},
    {"Test", ErrTest, 1},
    {"Fmt", ErrFmt, 1},
    {"__tostring", ErrFmt, -1},
    {"Clear", ErrClear, 1},
    {"IsInfo", ErrIsInfo, 1},
    {"IsWarning", ErrIsWarning, 1},
    {"IsError", ErrIsError, 1},
    {"IsFatal", ErrIsFatal, 1},
    {"GetSeverity", ErrGetSeverity, 1},
    {"FmtSeverity", ErrFmtSeverity, 1},
    {"GetGeneric", ErrGetGeneric, 1},
    {"Set", ErrSet, 3},
    {"GetErrorCount", ErrGetErrorCount, 1},
    {"GetId", ErrGetId, 2},
    {"CheckId", ErrCheckId, 2},
    {"CheckIds", ErrCheckIds, 2},
    {"Snap", ErrSnap, 1},
    {"Dump", ErrDump, 2},
    {"new", ErrNew, -1},
};

// Kept apart from kErrorMethods because doBindings installs it in a different table.
constexpr lua53::Method kToString[] = {{"__tostring", ErrFmt}};

// The names become fields of ErrorSeverity, and their values are the ones Set accepts as a
// severity.
constexpr std::pair<const char*, lua_Integer> kSeverities[] = {
    {"E_EMPTY", E_EMPTY}, {"E_INFO", E_INFO}, {"E_WARN", E_WARN}, {"E_FAILED", E_FAILED}, {"E_FATAL", E_FATAL},
};

}  // namespace

void ErrorLua::doBindings(lua_State* L, int ns) {
  // Made absolute because the pushes below would shift a relative index.
  ns = lua_absindex(L, ns);
  lua53::PushEnumTable(L, kSeverities);
  lua_setfield(L, ns, "ErrorSeverity");
  lua53::PushClass(L, lua53::ClassKey<ErrorIdLuaObject>(), {"ErrorId", kIdMethods, {}});
  lua_setfield(L, ns, "ErrorId");
  lua53::PushClass(L, lua53::ClassKey<ErrorLuaObject>(), {"Error", kErrorMethods, {}});
  lua_setfield(L, ns, "Error");
  // tostring looks in the metatable, not in the class table.
  lua_rawgetp(L, LUA_REGISTRYINDEX, lua53::ClassKey<ErrorLuaObject>());
  lua53::PushFunction(L, kToString);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);
}

// Both sides refer to one Error, so a callback can read what the script set. Shared ownership
// keeps it valid if the script holds on to the object after the callback has returned.
lua53::Value ErrorLua::Share(const std::shared_ptr<Error>& e) {
  auto* obj = new ErrorLuaObject;
  obj->error = e;
  return Value::Object(obj);
}

lua53::Value ErrorLua::Copy(const Error& e) {
  auto* obj = new ErrorLuaObject;
  *obj->error = e;
  // Snap runs on the copy after the assignment, so that its text does not depend on buffers
  // belonging to the original.
  obj->error->Snap();
  return Value::Object(obj);
}

// The pointer is borrowed: the wrapper at argument i keeps its share, so callers must not delete
// it.
Error* ErrorLua::Arg(lua53::Call& c, int i) { return c.Self<ErrorLuaObject>(i).error.get(); }
