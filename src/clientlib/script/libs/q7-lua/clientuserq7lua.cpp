/*
 * Turns the callbacks a running command makes into stored results, and answers its requests for
 * input from a queue. Text, binary data, tagged records, diffs and messages all end up in one
 * Q7Result, whose getters build Lua tables from the stored data when asked. Input takes the
 * opposite path: entries queued beforehand are popped one by one as the command prompts or asks
 * for a form. The spec manager converts forms in both directions and is given each form definition
 * before it is needed. A fatal message also raises a flag that stays up until the owner takes it.
 */
#include "clientlib/script/libs/q7-lua/clientuserq7lua.h"

#include <lua.hpp>

#include <cstdio>
#include <memory>

#include "clientlib/diff/diff.h"
#include "clientlib/diff/diffflags.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/script/libs/q7-lua/q7luautil.h"
#include "clientlib/script/libs/q7-lua/specmgrq7lua.h"
#include "clientlib/script/libs/q7api/luahandle.h"
#include "clientlib/script/lua53.h"
#include "clientlib/support/spec.h"
#include "clientlib/support/strdict.h"
#include "clientlib/sys/filesys.h"

namespace Q7Lua {

namespace {

// Set on the command's Error when the input queue runs out. Its severity is E_FAILED, so
// AddMessage files it under errors if it is reported.
const ErrorId kNoInput = {ErrorId::Pack(E_FAILED, 0, 0, 0, 0), "No user-input supplied."};

lua53::Value StringArray(const std::vector<std::string>& items) {
  lua53::Fields fields;
  fields.reserve(items.size());
  lua_Integer i = 1;
  for (const std::string& s : items) fields.emplace_back(lua53::Value::Integer(i++), lua53::Value::String(s));
  return lua53::Value::Table(std::move(fields));
}

}  // namespace

// --- Q7Error ---

int Q7Error::MsgId() const {
  // An Error without any id yields a null pointer here, and the script then sees 0.
  const ErrorId* id = error.GetId(0);
  return id ? id->UniqueCode() : 0;
}

std::string Q7Error::ToS() const { return Formatted(error); }

std::string Q7Error::Inspect() const {
  return "[Gen:" + std::to_string(error.GetGeneric()) + "/Sev:" + std::to_string(error.GetSeverity()) +
         "]: " + ToS();
}

namespace {

Q7Error& Msg(lua53::Call& c) { return c.Self<Q7Error>(1); }
void MsgIdBody(lua53::Call& c) { c.Return(lua53::Value::Integer(Msg(c).MsgId())); }
void GenericBody(lua53::Call& c) { c.Return(lua53::Value::Integer(Msg(c).error.GetGeneric())); }
void SeverityBody(lua53::Call& c) { c.Return(lua53::Value::Integer(Msg(c).error.GetSeverity())); }
void InspectBody(lua53::Call& c) { c.Return(lua53::Value::String(Msg(c).Inspect())); }
void ToSBody(lua53::Call& c) { c.Return(lua53::Value::String(Msg(c).ToS())); }

constexpr lua53::Method kMessageMethods[] = {
    {"msgid", MsgIdBody, 1},     {"generic", GenericBody, 1}, {"serverity", SeverityBody, 1},
    {"inspect", InspectBody, 1}, {"to_s", ToSBody, 1},
};

}  // namespace

void Q7Error::doBindings(lua_State* L, int table) {
  // PushClass leaves the class on top of the stack and lua_setfield pops it. The index must
  // therefore be absolute: with -1, the push would make it refer to the class instead of the
  // target table.
  lua53::PushClass(L, lua53::ClassKey<Q7Error>(), {"Message", kMessageMethods, {}});
  lua_setfield(L, table, "Message");
}

// --- Q7Result ---

void Q7Result::Reset() {
  output.clear();
  warnings.clear();
  errors.clear();
  messages.clear();
  track.clear();
}

// Sorts a message by severity: warnings and failures get their own lists, while anything milder
// joins the ordinary output, in order with the command's data.
void Q7Result::AddMessage(const Error& e) {
  std::string text = Formatted(e);
  if (e.GetSeverity() == E_WARN) {
    warnings.push_back(std::move(text));
  } else if (e.GetSeverity() >= E_FAILED) {
    errors.push_back(std::move(text));
  } else {
    AddOutput(std::move(text));
  }
  // Kept whatever the severity, so this list also holds the messages whose text went to output,
  // warnings or errors.
  messages.push_back(e);
}

lua53::Value Q7Result::GetOutput() const {
  lua53::Fields fields;
  fields.reserve(output.size());
  lua_Integer i = 1;
  for (const LuaNode& n : output) fields.emplace_back(lua53::Value::Integer(i++), n.ToValue());
  return lua53::Value::Table(std::move(fields));
}

lua53::Value Q7Result::GetErrors() const { return StringArray(errors); }
lua53::Value Q7Result::GetWarnings() const { return StringArray(warnings); }
lua53::Value Q7Result::GetTrack() const { return StringArray(track); }

lua53::Value Q7Result::GetMessages() const {
  lua53::Fields fields;
  lua_Integer i = 1;
  // Each call wraps fresh copies, so two calls give the script distinct objects.
  for (const Error& e : messages) fields.emplace_back(lua53::Value::Integer(i++), lua53::Value::Object(new Q7Error(e)));
  return lua53::Value::Table(std::move(fields));
}

// --- ClientUserQ7Lua ---

ClientUserQ7Lua::ClientUserQ7Lua(SpecMgrQ7Lua* specs)
    : ClientUser(0, -1), specMgr(specs), results(std::make_unique<Q7Result>()) {
  SetTransfer(new ClientTransferQ7Lua);
}

// Leaves queued input, the track switch and a pending fatal flag as they are.
void ClientUserQ7Lua::Reset() {
  results->Reset();
  alive = 1;
}

void ClientUserQ7Lua::SetInput(InputEntry entry) {
  if (debug > 1) fprintf(stderr, "[Q7] SetInput()\n");
  input.push_back(std::move(entry));
}

// Entries are used in the order they were queued, and each is consumed by one request. An entry
// that is neither text nor table is dropped and the next one tried.
void ClientUserQ7Lua::InputData(StrBuf* buf, Error* e) {
  if (debug > 1) fprintf(stderr, "[Q7] InputData(). Using supplied input\n");
  buf->Clear();
  while (!input.empty()) {
    InputEntry entry = std::move(input.front());
    input.pop_front();
    if (entry.kind == InputEntry::Kind::Text) {
      buf->Set(entry.text.data(), static_cast<int>(entry.text.size()));
      return;
    }
    if (entry.kind != InputEntry::Kind::Table) continue;
    if (StrDict* request = GetVarList()) {
      // The definition that came with the request is registered first, because SpecToString is
      // given only the command name and the table.
      if (StrPtr* def = request->GetVar("specdef")) specMgr->AddSpecDef(Text(cmd), Text(*def));
    }
    specMgr->SpecToString(Text(cmd), entry.table, *buf, e);
    return;
  }
  e->Set(kNoInput);
}

void ClientUserQ7Lua::Prompt(const StrPtr& msg, StrBuf& rsp, int, int, Error* e) {
  if (debug > 1) fprintf(stderr, "[Q7] Prompt(): %s\n", msg.Text());
  InputData(&rsp, e);
}

void ClientUserQ7Lua::HandleError(Error* err) {
  results->AddMessage(*err);
  // The flag is only raised here; a later harmless message does not lower it.
  if (err->CheckIds(MsgClient::Fatal)) fatal = true;
}

void ClientUserQ7Lua::Message(Error* err) { HandleError(err); }

void ClientUserQ7Lua::OutputBinary(const char* data, int length) {
  results->AddOutput(std::string(data, static_cast<size_t>(length)));
}

void ClientUserQ7Lua::OutputText(const char* data, int length) {
  std::string_view text(data, static_cast<size_t>(length));
  // Track lines are recognised by their "--- " prefix, and only when tracking is on. Text of four
  // characters or fewer has nothing after the prefix and stays output.
  if (!track || text.size() <= 4 || text.substr(0, 4) != "--- ") {
    results->AddOutput(std::string(text));
    return;
  }
  size_t lineStart = 4;
  for (size_t i = 4; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i <= lineStart) {
      // An empty line: this is ordinary output after all.
      results->AddOutput(std::string(text));
      results->DeleteTrack();
      return;
    }
    results->AddTrack(std::string(text.substr(lineStart, i - lineStart)));
    // Skips the newline and the next line's four-character prefix. For "--- a\n--- b\n" the first
    // newline is at 5, so the next text starts at 10, which is "b".
    lineStart = i + 5;
  }
}

void ClientUserQ7Lua::OutputStat(StrDict* varList) {
  StrPtr* specdef = varList->GetVar("specdef");
  StrPtr* data = varList->GetVar("data");
  StrPtr* formatted = varList->GetVar("specFormatted");
  if (specdef) specMgr->AddSpecDef(Text(cmd), Text(*specdef));
  LuaNode table;
  // Three shapes of record: a definition with raw form text is parsed first, a definition with
  // specFormatted already has its fields in varList, and anything else becomes a plain table.
  if (specdef && data) {
    Error e;
    StrBufDict parsed;
    SpecDataTable dictData(&parsed);
    Spec spec(specdef->Text(), "", &e);
    if (!e.Test()) spec.Parse(data->Text(), &dictData, &e);
    if (e.Test()) {
      HandleError(&e);
      return;
    }
    if (!specMgr->StrDictToSpec(&parsed, Text(*specdef), table)) return;
  } else if (specdef && formatted) {
    if (!specMgr->StrDictToSpec(varList, Text(*specdef), table)) return;
  } else {
    table = specMgr->StrDictToHash(varList);
  }
  results->AddOutput(std::move(table));
}

void ClientUserQ7Lua::Edit(FileSys* f1, Error* e) { q7api::EditOutsideTheCaps(*this, f1, e); }

void ClientUserQ7Lua::Diff(FileSys* f1, FileSys* f2, int, char* diffFlags, Error* e) {
  if (!f1->IsTextual() || !f2->IsTextual()) {
    if (f1->Compare(f2, e)) results->AddOutput("(... files differ ...)");
    return;
  }
  std::unique_ptr<FileSys> left(FileSys::Create(FST_BINARY));
  std::unique_ptr<FileSys> right(FileSys::Create(FST_BINARY));
  left->SetSame(*f1);
  right->SetSame(*f2);
  // The diff goes to an anonymous temporary file: no name in a shared
  // folder that someone else could prepare or read.
  FILE* out = tmpfile();
  if (!out) {
    e->Sys("tmpfile", "");
  } else {
    DiffFlags flags(diffFlags);
    ::Diff diff;
    diff.SetInput(left.get(), right.get(), flags, e);
    if (!e->Test()) {
      diff.SetOutput(out);
      diff.DiffWithFlags(flags);
      fflush(out);
      // The same stream is written and then read, so it must be flushed and repositioned in
      // between.
      rewind(out);
      std::string line;
      for (int c; (c = fgetc(out)) != EOF;) {
        if (c != '\n') {
          line += static_cast<char>(c);
          continue;
        }
        results->AddOutput(std::move(line));
        // The string was moved from, so clear() gives it a known empty state before the next line
        // is built.
        line.clear();
      }
      // Keeps a last line that has no newline: "a\nb" gives two entries, "a" and "b".
      if (!line.empty()) results->AddOutput(std::move(line));
    }
    fclose(out);
  }
  // Reached by a failed temporary file as well as by a failed comparison or diff input, so each is
  // also recorded in the result.
  if (e->Test()) HandleError(e);
}

int ClientUserQ7Lua::Resolve(ClientMerge*, Error*) {
  if (debug > 1) fprintf(stderr, "[Q7] Resolve()\n");
  return 0;
}

int ClientUserQ7Lua::Resolve(ClientResolveA*, int, Error*) {
  if (debug > 1) fprintf(stderr, "[Q7] Resolve(Action)\n");
  return 0;
}

ClientProgress* ClientUserQ7Lua::CreateProgress(int) {
  if (debug > 1) fprintf(stderr, "[Q7] CreateProgress()\n");
  return nullptr;
}

int ClientUserQ7Lua::ProgressIndicator() {
  if (debug > 1) fprintf(stderr, "[Q7] ProgressIndicator()\n");
  return 0;
}

}  // namespace Q7Lua
