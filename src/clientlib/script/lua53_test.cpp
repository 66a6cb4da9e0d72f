// The binding layer: Lua errors raised around C++ code never skip a C++
// destructor (the sanitized build reports a skipped one as a leak), and
// classes, enums and containers behave as scripts expect.
#include "clientlib/script/lua53.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/script/scripttest.h"

namespace {

using lua53::Call;
using lua53::Value;
using scripttest::Host;

// Widgets constructed and not yet destroyed. A test that expects 0 at its end sets it to 0 first,
// and a skipped destructor would leave it higher.
int liveWidgets = 0;

struct Widget {
  Widget() { ++liveWidgets; }
  ~Widget() { --liveWidgets; }
  std::string label = "plain";
  int hidden = 0;
};

// A body with heap-owning locals alive when it fails.
void ThrowWithLocals(Call& c) {
  // A thousand characters do not fit inside the string object itself, so a skipped destructor
  // would lose heap memory.
  std::string local(1000, 'x');
  std::vector<std::string> more(10, local);
  auto owned = std::make_unique<Widget>();
  // The count is at least 0, so the condition holds for every call and the body throws while the
  // string, the vector and the widget are alive.
  if (c.Count() >= 0) throw lua53::Error("thrown with " + std::to_string(more.size()) + " locals");
}

// Calls the Lua function given as argument 1, which fails, while C++
// locals are alive; the failure is raised once they are gone.
void CallFailingFunction(Call& c) {
  std::string local(1000, 'y');
  auto owned = std::make_unique<Widget>();
  c.CheckFunction(1);
  lua_State* L = c.State();
  // Calls a copy, so argument 1 stays on the stack.
  lua_pushvalue(L, 1);
  int status = lua53::PCall(L, 0, 0);
  // If the call succeeds, this assertion records a failure and returns from the body without
  // throwing.
  ASSERT_NE(status, LUA_OK);
  std::string message = lua53::ErrorText(L);
  // PCall's handler puts the traceback after the message on new lines, so the text up to the first
  // line break is the message alone.
  throw lua53::Error("callback failed: " + message.substr(0, message.find('\n')));
}

// Results built from C++ values: a long string and a table.
void ManyResults(Call& c) {
  std::string big(static_cast<size_t>(c.Integer(1)), 'z');
  c.Return(Value::String(big));
  lua53::Fields fields;
  fields.emplace_back(Value::String("size"), Value::Integer(static_cast<lua_Integer>(big.size())));
  c.Return(Value::Table(std::move(fields)));
  // Until it is pushed, the widget belongs to the Value in the results, so a failure of an earlier
  // result has to delete it.
  c.Return(Value::Object(new Widget));
}

void ThrowExact(Call&) { throw lua53::ExactError("exact text, 100% as written"); }

void NewWidget(Call& c) { c.Return(Value::Object(new Widget)); }
// The number in the text is the argument count with the object included: w:describe() passes 1
// argument and w:describe('x') passes 2.
void Describe0(Call& c) { c.Return(Value::String("describe/1:" + c.Self<Widget>().label)); }
void Describe1(Call& c) { c.Return(Value::String("describe/2:" + std::string(c.String(2)))); }
void GetLabel(Call& c) { c.Return(Value::String(c.Self<Widget>().label)); }
// A setter gets the object, the key and the new value as arguments 1, 2 and 3.
void SetLabel(Call& c) { c.Self<Widget>().label = std::string(c.String(3)); }
// Reads the global count, not the object, so every widget gives the same answer.
void GetCount(Call& c) { c.Return(Value::Integer(liveWidgets)); }
void SetHidden(Call& c) { c.Self<Widget>().hidden = static_cast<int>(c.Integer(3)); }
void TakeString(Call& c) { c.Return(Value::String(std::string(c.String(1)))); }
void TakeInteger(Call& c) { c.Return(Value::Integer(c.Integer(1))); }
void TakeBoolean(Call& c) { c.Return(Value::Boolean(c.Boolean(1))); }
void Sequence(Call& c) { c.Return(lua53::StringSequence({"a", "b", "c"})); }
void EmptySequence(Call& c) { c.Return(lua53::StringSequence({})); }

// The two describe entries must stay side by side for SetFunctions to join them. "new" keeps the
// default argc of -1 and takes any number of arguments.
constexpr lua53::Method kWidgetMethods[] = {
    {"new", NewWidget},
    {"describe", Describe0, 1},
    {"describe", Describe1, 2},
};
constexpr lua53::Property kWidgetProperties[] = {
    {"label", GetLabel, SetLabel},
    {"count", GetCount, nullptr},
    {"hidden", nullptr, SetHidden},
};
constexpr lua53::Method kFunctions[] = {
    {"throwWithLocals", ThrowWithLocals}, {"callFailing", CallFailingFunction}, {"manyResults", ManyResults},
    {"takeString", TakeString},           {"takeInteger", TakeInteger},         {"takeBoolean", TakeBoolean},
    {"sequence", Sequence},               {"emptySequence", EmptySequence},     {"throwExact", ThrowExact},
};
const std::pair<const char*, lua_Integer> kColours[] = {{"RED", 1}, {"GREEN", 2}};

// Runs under Protected because these calls may raise. The globals table is left on the stack, but
// SetUp asks for no results, so it is dropped.
void Install(lua_State* L, void*) {
  lua_getglobal(L, "_G");
  lua53::SetFunctions(L, -1, kFunctions);
  lua53::PushClass(L, lua53::ClassKey<Widget>(), {"Widget", kWidgetMethods, kWidgetProperties});
  lua_setglobal(L, "Widget");
  lua53::PushEnumTable(L, kColours);
  lua_setglobal(L, "Colour");
}

struct Refusal {
  const char* code;
  const char* message;
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(lua53::Protected(h.L(), Install, nullptr), LUA_OK); }

  // Each code fails inside pcall with an error holding its message.
  void ExpectRefused(std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
      // The code runs in a Lua function of its own, so messages may begin with a position; the
      // check therefore searches for the expected text instead of comparing the whole.
      std::string code = std::string("ok, err = pcall(function() ") + c.code + " end)\nassert(not ok)\nmsg = err";
      ASSERT_EQ(h.Run(code.c_str()), "") << c.code;
      std::string msg = h.Global("msg");
      EXPECT_NE(msg.find(c.message), std::string::npos) << c.code << " gave " << msg;
    }
  }

  Host h;
};

TEST_F(BindingTest, ErrorsFromBodiesWithLiveLocalsLeakNothing) {
  liveWidgets = 0;
  EXPECT_EQ(h.Run("ok, err = pcall(throwWithLocals)\nassert(not ok)\nmsg = err"), "");
  // Called by pcall (a C function), so without a position, as luaL_error.
  EXPECT_EQ(h.Global("msg"), "thrown with 10 locals");
  std::string failure = h.Run("throwWithLocals()");
  EXPECT_NE(failure.find("Lua runtime error:  runtime error: [string \"throwWithLocals()\"]:1: thrown with 10 locals"),
            std::string::npos)
      << failure;
  // Level 0 makes error add no position, and pcall calls callFailing directly, so neither message
  // has a prefix.
  EXPECT_EQ(h.Run("ok, err = pcall(callFailing, function() error('inner', 0) end)\nmsg = err"), "");
  EXPECT_EQ(h.Global("msg"), "callback failed: inner");
  EXPECT_EQ(liveWidgets, 0);
}

TEST_F(BindingTest, ExactErrorsCarryNoPosition) {
  EXPECT_EQ(h.Run("ok, err = pcall(function() throwExact() end)\nmsg = err"), "");
  EXPECT_EQ(h.Global("msg"), "exact text, 100% as written");
}

TEST_F(BindingTest, ResultsThatRunOutOfMemoryLeakNothing) {
  liveWidgets = 0;
  h.host.SetMaxMem(4);
  // The 8 MiB string cannot be pushed under a 4 MiB cap: the push fails
  // after the body has returned, with its results (and an object) alive.
  std::string failure = h.Run("manyResults(8 * 1024 * 1024)");
  // The limit is given in MiB: 4 * 1024 * 1024 is 4194304 bytes.
  EXPECT_EQ(failure, "Script ran over memory limit of 4194304 bytes.");
  // The string is the first result, so the widget behind it is not pushed and dies with its Value.
  // The full collection also covers a widget that Lua had come to own.
  lua_gc(h.L(), LUA_GCCOLLECT, 0);
  EXPECT_EQ(liveWidgets, 0);
}

TEST_F(BindingTest, ResultsArePushedInOrder) {
  // With 3 the string is 'zzz' and the size field 3. Reading the label shows that the object
  // arrived with its metatable.
  EXPECT_EQ(h.Run("s, t, w = manyResults(3)\nassert(s == 'zzz' and t.size == 3 and w.label == 'plain')"), "");
}

TEST_F(BindingTest, ArgumentTypesAreStrict) {
  const Refusal cases[] = {
      {"takeString(5)", "bad argument #1 to 'takeString' (string expected, got number)"},
      {"takeString()", "bad argument #1 to 'takeString' (string expected, got no value)"},
      {"takeInteger('5')", "bad argument #1 to 'takeInteger' (number expected, got string)"},
      {"takeInteger(1.5)", "bad argument #1 to 'takeInteger' (number has no integer representation)"},
      {"takeBoolean(1)", "bad argument #1 to 'takeBoolean' (boolean expected, got number)"},
      {"Widget.describe({})", "bad argument #1 to 'describe' (Widget expected, got table)"},
  };
  ExpectRefused(cases);
  // A float with an exact integer value is accepted, and comes back with the integer subtype.
  EXPECT_EQ(h.Run("assert(takeInteger(2.0) == 2 and math.type(takeInteger(2.0)) == 'integer')"), "");
}

TEST_F(BindingTest, ClassesHavePropertiesOverloadsAndCollection) {
  liveWidgets = 0;
  EXPECT_EQ(h.Run("w = Widget.new()\nassert(w.label == 'plain')\nw.label = 'named'\nassert(w.label == 'named')\n"
                  "assert(w:describe() == 'describe/1:named')\nassert(w:describe('x') == 'describe/2:x')\n"
                  "assert(w.count == 1)\nw.hidden = 3\nassert(w.nothing == nil)"),
            "");
  // The last case passes three arguments, counting w, while the overloads take 1 or 2 and there is
  // no catch-all.
  const Refusal refused[] = {
      {"w.count = 2", "cannot write to a readonly property 'count'"},
      {"local x = w.hidden", "cannot read from a writeonly property 'hidden'"},
      {"w.nothing = 1", "cannot set member 'nothing'"},
      {"w:describe(1, 2)", "wrong number of arguments to 'describe'"},
  };
  ExpectRefused(refused);
  // The class table stays open: later layers add and remove members.
  EXPECT_EQ(h.Run("Widget.extra = function(self) return 'extra' end\nassert(w:extra() == 'extra')\n"
                  "Widget.extra = nil\nassert(w.extra == nil)"),
            "");
  // No running call holds the widget any more, so its finalizer deletes it during this collection.
  EXPECT_EQ(h.Run("w = nil\ncollectgarbage()"), "");
  EXPECT_EQ(liveWidgets, 0);
}

TEST_F(BindingTest, EnumTablesAreReadOnlyAndIterateEmpty) {
  EXPECT_EQ(h.Run("assert(Colour.GREEN == 2)\nlocal n = 0\nfor _ in pairs(Colour) do n = n + 1 end\nassert(n == 0)\n"
                  "local ok, err = pcall(function() Colour.RED = 7 end)\nassert(not ok and "
                  "err:find('attempt to modify a read%-only table'))\nassert(Colour.RED == 1)\n"
                  "assert(getmetatable(Colour) == false)"),
            "");
}

TEST_F(BindingTest, StringSequencesIndexCountAndIterate) {
  // ipairs stops at the nil that index 4 gives, while pairs goes through the sequence's own
  // `__pairs`. Both must visit the same items in the same order.
  EXPECT_EQ(h.Run("local s = sequence()\nassert(#s == 3 and s[1] == 'a' and s[3] == 'c' and s[4] == nil and s[0] == nil)\n"
                  "local seen = {}\nfor i, v in ipairs(s) do seen[#seen + 1] = i .. v end\n"
                  "assert(table.concat(seen, ',') == '1a,2b,3c')\nseen = {}\n"
                  "for i, v in pairs(s) do seen[#seen + 1] = i .. v end\nassert(table.concat(seen, ',') == '1a,2b,3c')\n"
                  "local e = emptySequence()\nassert(#e == 0)\nfor _ in ipairs(e) do error('not empty') end"),
            "");
}

// A Gate holds a plain function pointer with no context, so the test switches it through this
// global.
bool gateClosed = false;

bool TestGate(lua_State*, std::string& why) {
  // Set on every call, but Dispatch uses it only when the answer is true.
  why = "the gate is closed";
  return gateClosed;
}

constexpr lua53::Gate kTestGate{TestGate};

// A closed gate refuses every bound function (functions, constructors,
// methods, properties) before its body runs, with its text as it stands;
// an open one lets them all run.
TEST_F(BindingTest, AClosedGateRefusesEveryBoundFunctionBeforeItsBody) {
  // Storing the gate may allocate and so raise, hence the protected call.
  ASSERT_EQ(lua53::Protected(h.L(), [](lua_State* L, void*) { lua53::SetGate(L, &kTestGate); }, nullptr), LUA_OK);
  // Made while the gate is open, so the method and property cases below have an object to work on.
  ASSERT_EQ(h.Run("w = Widget.new()"), "");
  int widgets = liveWidgets;
  gateClosed = true;
  for (const char* code : {"takeString('x')", "Widget.new()", "w:describe()", "return w.label", "w.label = 'x'",
                           "throwWithLocals()"}) {
    std::string run = std::string("ok, err = pcall(function() ") + code + " end)\nassert(not ok)\nmsg = err";
    ASSERT_EQ(h.Run(run.c_str()), "") << code;
    // Compared in full, since the refusal must carry no position even though a Lua function makes
    // the call.
    EXPECT_EQ(h.Global("msg"), "the gate is closed") << code;
  }
  // An unchanged count shows that the refused constructor made no widget.
  EXPECT_EQ(liveWidgets, widgets);
  gateClosed = false;
  // The label is still 'plain', so the refused assignment did not reach the setter.
  EXPECT_EQ(h.Run("assert(takeString('x') == 'x' and w.label == 'plain')"), "");
}

}  // namespace
