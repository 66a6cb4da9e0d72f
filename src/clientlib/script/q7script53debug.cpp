// Script debug tracing: a line-by-line trace of a script's Lua functions.
//
// The trace file ".q7-debug-tracing.txt" in the folder given to SetDebug is
// only ever appended to, so traces of successive runs follow one another.
// Every record starts with the prefix "<seconds>.<nanoseconds> <pid> <id> ":
//
//   start        prefix "Start of script"
//   file change  prefix <source path>
//   source line  prefix "%5d " <">>> " per call level, at least one> " " <line text>
//   end          prefix "End of script" and one empty line
//
// Only functions written in Lua are traced, never main chunks or the
// compiled-in modules ("@Internal/..."). A source line is the line of the
// file as first read (the cache is never refreshed), or "unknown" for a
// chunk that did not come from a file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clientlib/msgs/msgscript.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/support/datetime.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/pathsys.h"

namespace {

const char kTraceFile[] = ".q7-debug-tracing.txt";

StrBuf PidText() {
  StrBuf pid;
  pid << static_cast<long>(getpid());
  return pid;
}

}  // namespace

impl53::Debug::Debug() : pid(PidText()) { lines.max_load_factor(1.0f); }

impl53::Debug::~Debug() {
  if (!log) return;
  Error ignored;
  buf.Clear();
  LogHeader(buf);
  buf << "End of script\n\n";
  log->Write(buf.Text(), buf.Length(), &ignored);
  log->Close(&ignored);
}

void impl53::Debug::LogHeader(StrBuf& out) {
  DateTimeHighPrecision now = DateTimeHighPrecision::Now();
  nowSeconds = now.Seconds();
  nowNanos = now.Nanos();
  out << static_cast<long long>(nowSeconds) << "." << nowNanos << " " << pid << " ";
  if (id) out << *id;
  out << " ";
}

void impl53::Debug::SetDebug(q7script::DEBUG t, const StrBuf* traceId, const StrBuf& dir, Error* e) {
  type = t;
  id = traceId;
  if (type != q7script::DEBUG::TRACING) return;
  std::unique_ptr<PathSys> path = PathSys::CreateUPtr();
  path->SetLocal(dir, StrRef(kTraceFile));
  log.reset(FileSys::Create(FST_ATEXT));
  log->Set(*path);
  log->Open(FOM_RW, e);
  buf.Clear();
  LogHeader(buf);
  buf << "Start of script\n";
  log->Write(buf.Text(), buf.Length(), e);
}

const std::vector<std::string>* impl53::Debug::SourceLines(const std::string& path, Error* e) {
  auto found = lines.find(path);
  if (found != lines.end()) return &found->second;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    std::string text = "q7script::impl53::Debug::TraceCB() could not open source file '" + path +
                       "': " + std::strerror(errno);
    e->Set(MsgScript::GenericFatal) << text.c_str();
    return nullptr;
  }
  std::vector<std::string> fileLines;
  std::string line;
  for (int ch; (ch = std::fgetc(f)) != EOF;) {
    if (ch == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      fileLines.push_back(std::move(line));
      line.clear();
    } else {
      line += static_cast<char>(ch);
    }
  }
  if (!line.empty()) fileLines.push_back(std::move(line));
  std::fclose(f);
  return &lines.emplace(path, std::move(fileLines)).first->second;
}

bool impl53::Debug::TraceCB(lua_State* L, lua_Debug* ar, Error* e) {
  if (!lua_getinfo(L, "nSl", ar)) return true;
  if (std::strcmp(ar->what, "Lua") != 0) return true;
  const char* source = ar->source ? ar->source : "";
  if (source[0] && std::strncmp(source + 1, "Internal/", 9) == 0) return true;
  std::string path = source[0] ? source + 1 : "";

  const std::vector<std::string>* fileLines = nullptr;
  if (source[0] == '@') {
    fileLines = SourceLines(path, e);
    if (!fileLines) return false;
  } else {
    auto found = lines.find(path);
    if (found != lines.end()) fileLines = &found->second;
  }

  int lineNo;
  switch (ar->event) {
    case LUA_HOOKCALL:
    case LUA_HOOKTAILCALL:
      lineNo = ar->linedefined;
      ++level;
      break;
    case LUA_HOOKRET:
      // The return is shown at the callee's level, which then ends.
      lineNo = ar->lastlinedefined;
      break;
    case LUA_HOOKLINE:
      lineNo = ar->currentline;
      break;
    default:
      return true;
  }
  if (lineNo == -1) {
    if (ar->event == LUA_HOOKRET && level > 0) --level;
    return true;
  }

  buf.Clear();
  if (path != lastFile) {
    lastFile = path;
    LogHeader(buf);
    buf << path.c_str() << "\n";
  }
  LogHeader(buf);
  char number[32];
  std::snprintf(number, sizeof number, "%5d ", lineNo);
  buf << number;
  if (level < 1) level = 1;
  for (int i = 0; i < level; ++i) buf << ">>> ";
  buf << " ";
  if (fileLines && lineNo >= 1 && static_cast<size_t>(lineNo) <= fileLines->size()) {
    buf << (*fileLines)[lineNo - 1].c_str();
  } else {
    buf << "unknown";
  }
  buf << "\n";
  if (ar->event == LUA_HOOKRET) --level;
  if (log) log->Write(buf.Text(), buf.Length(), e);
  return !e->Test();
}
