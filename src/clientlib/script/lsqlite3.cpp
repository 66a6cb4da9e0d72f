// The `lsqlite3` module: SQLite databases for scripts.
//
//   lsqlite3.open(path [, flags]) -> db | nil, code, message
//   lsqlite3.open_memory() -> db
//   lsqlite3.version() -> text; result codes and OPEN_* flags as constants
//   db:exec(sql [, fn, udata]) -> code   (fn(udata, n, values, names) per row;
//                                          a non-zero result aborts)
//   db:prepare(sql) -> stmt | nil, code
//   db:nrows(sql) / db:rows(sql) / db:urows(sql) -> iterators of rows as
//     tables by name, as arrays, or as values
//   db:errmsg(), db:errcode(), db:changes(), db:total_changes(),
//   db:last_insert_rowid(), db:isopen(), db:close() -> code
//   stmt:bind(n, value), stmt:bind_values(...), stmt:step(), stmt:reset(),
//   stmt:get_value(i) (from 0), stmt:get_values(), stmt:get_named_values(),
//   stmt:get_names(), stmt:columns(), stmt:nrows()/rows()/urows(),
//   stmt:isopen(), stmt:finalize() -> code
//
// A statement keeps no reference to its database: databases close with
// sqlite3_close_v2, which waits for their last statement.
//
// One call of an SQL function is one step of SQLite's machine, which the
// progress handler does not interrupt: a script's database has the text
// functions of sqltext.h, whose time is linear in their text.
//
// SQLite's memory counts against the script's memory cap: SQLite allocates
// through our functions, which charge each block to the script running on
// the thread (RunningAccount) and refund it to the same account when it is
// freed. A script's database is used only inside an entry into its engine
// (impl53::Enter: a run, a hook lookup, a callback, the finalizers while
// the engine closes), so its blocks are always charged to it. A program that started SQLite before the first script host made
// its allocator final: its memory is then not counted.
//
// Every file SQLite opens for a script (the main database, ATTACH, VACUUM
// INTO, a URI's file, journals, the WAL and its index) goes through the
// one open call of SQLite's file layer, which is replaced: while a script's
// engine is entered on the thread, the file is opened through its opener
// (scriptio.h), which opens without waiting and refuses FIFOs, sockets and
// devices other than the memory devices, procfs secrets and the client's
// secret files. SQLite's own opens for the rest of the program are the
// plain ones.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "clientlib/script/luamodules.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/script/scriptio.h"
#include "clientlib/script/sqltext.h"

namespace {

using lua53::Call;
using lua53::Value;

struct Db {
  sqlite3* db = nullptr;
  // Runs of exec in progress: a close from their row function would leave
  // the connection open for good (a zombie SQLite never frees).
  int executing = 0;
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
};

struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  ~Stmt() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

// --- SQLite's allocator: a header before each block names its account.

struct alignas(16) BlockHeader {
  MemAccount* account;  // null: charged to no script
  sqlite3_int64 size;
};

BlockHeader* HeaderOf(void* p) { return static_cast<BlockHeader*>(p) - 1; }

void* SqlMalloc(int n) {
  if (n <= 0) return nullptr;
  MemAccount* account = RunningAccount();
  if (account && !account->engine) account = nullptr;
  if (account && !account->engine->ChargeMem(static_cast<scriptMem_t>(n))) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + static_cast<size_t>(n)));
  if (!h) {
    if (account) account->engine->RefundMem(static_cast<scriptMem_t>(n));
    return nullptr;
  }
  if (account) account->Retain();
  h->account = account;
  h->size = n;
  return h + 1;
}

void SqlFree(void* p) {
  if (!p) return;
  BlockHeader* h = HeaderOf(p);
  if (MemAccount* account = h->account) {
    if (account->engine) account->engine->RefundMem(static_cast<scriptMem_t>(h->size));
    account->Release();
  }
  std::free(h);
}

void* SqlRealloc(void* p, int n) {
  if (!p) return SqlMalloc(n);
  if (n <= 0) {
    SqlFree(p);
    return nullptr;
  }
  BlockHeader* h = HeaderOf(p);
  MemAccount* account = h->account;
  impl53* engine = account ? account->engine : nullptr;
  sqlite3_int64 old = h->size;
  if (engine && n > old && !engine->ChargeMem(static_cast<scriptMem_t>(n - old))) return nullptr;
  auto* grown = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + static_cast<size_t>(n)));
  if (!grown) {
    if (engine && n > old) engine->RefundMem(static_cast<scriptMem_t>(n - old));
    return nullptr;
  }
  if (engine && n < old) engine->RefundMem(static_cast<scriptMem_t>(old - n));
  grown->size = n;
  return grown + 1;
}

int SqlSize(void* p) { return p ? static_cast<int>(HeaderOf(p)->size) : 0; }
int SqlRoundup(int n) { return (n + 7) & ~7; }
int SqlInit(void*) { return SQLITE_OK; }
void SqlShutdown(void*) {}

const sqlite3_mem_methods kCountedMemory = {SqlMalloc, SqlFree, SqlRealloc, SqlSize,
                                            SqlRoundup, SqlInit, SqlShutdown, nullptr};

// --- SQLite's open call.

using SystemOpen = int (*)(const char*, int, int);
SystemOpen plainOpen = nullptr;

int OpenForSqlite(const char* path, int flags, int mode) {
  const SecretFiles* secrets = RunningScriptSecrets();
  if (!secrets) return plainOpen(path, flags, mode);
  const char* why = nullptr;
  return OpenForScript(secrets, path, std::strlen(path), flags, static_cast<mode_t>(mode), &why);
}

// The unix file layers ("unix", "unix-dotfile", "unix-excl", ...) share
// one table of system calls: replacing "open" in one replaces it in all.
bool GuardOpens() {
  sqlite3_vfs* unix = sqlite3_vfs_find("unix");
  if (!unix || !unix->xGetSystemCall || !unix->xSetSystemCall) return false;
  plainOpen = reinterpret_cast<SystemOpen>(unix->xGetSystemCall(unix, "open"));
  if (!plainOpen) return false;
  return unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(OpenForSqlite)) == SQLITE_OK;
}

// Interrupts SQLite when the script runs over its time cap.
int Progress(void* p) { return static_cast<impl53*>(p)->MustStop("lsqlite3 progress scriptCancel block") ? 1 : 0; }

// After a call that SQLite interrupted for the cap, the script stops.
void CheckCancelled(Call& c) {
  if (EngineOfState(c.State())->Host().IsCancelled())
    throw lua53::Error("lsqlite3: interrupted: the script was stopped");
}

sqlite3* Open(Db& d) {
  if (!d.db) throw lua53::Error("attempt to use a closed sqlite database");
  return d.db;
}

sqlite3_stmt* Open(Stmt& s) {
  if (!s.stmt) throw lua53::Error("attempt to use a finalized sqlite statement");
  return s.stmt;
}

Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value::Integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return Value::Number(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      return Value::String(data ? std::string(static_cast<const char*>(data), n) : std::string());
    }
    default:
      return Value::Nil();
  }
}

Value Values(sqlite3_stmt* stmt) {
  lua53::Fields fields;
  for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) fields.emplace_back(Value::Integer(i + 1), Column(stmt, i));
  return Value::Table(std::move(fields));
}

Value NamedValues(sqlite3_stmt* stmt) {
  lua53::Fields fields;
  for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
    fields.emplace_back(Value::String(sqlite3_column_name(stmt, i)), Column(stmt, i));
  }
  return Value::Table(std::move(fields));
}

int Bind(Call& c, sqlite3_stmt* stmt, int n, int arg) {
  switch (c.Type(arg)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return sqlite3_bind_null(stmt, n);
    case LUA_TBOOLEAN:
      return sqlite3_bind_int(stmt, n, c.Boolean(arg) ? 1 : 0);
    case LUA_TNUMBER:
      if (lua_isinteger(c.State(), arg)) return sqlite3_bind_int64(stmt, n, lua_tointeger(c.State(), arg));
      return sqlite3_bind_double(stmt, n, c.Number(arg));
    case LUA_TSTRING: {
      std::string_view s = c.String(arg);
      return sqlite3_bind_text64(stmt, n, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
      c.ArgError(arg, std::string("cannot bind a ") + lua_typename(c.State(), c.Type(arg)));
  }
}

// --- Module functions.

void OpenDb(Call& c, const char* path, int flags) {
  auto d = std::make_unique<Db>();
  int rc = sqlite3_open_v2(path, &d->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    c.Return(Value::Nil());
    c.Return(Value::Integer(rc));
    c.Return(Value::String(d->db ? sqlite3_errmsg(d->db) : sqlite3_errstr(rc)));
    return;
  }
  sqlite3_progress_handler(d->db, 1000, Progress, EngineOfState(c.State()));
  rc = BoundTextSteps(d->db, Progress, EngineOfState(c.State()));
  if (rc != SQLITE_OK) {
    c.Return(Value::Nil());
    c.Return(Value::Integer(rc));
    c.Return(Value::String(sqlite3_errstr(rc)));
    return;
  }
  c.Return(Value::Object(d.release()));
}

void ModOpen(Call& c) {
  std::string path(c.String(1));
  if (path.find('\0') != std::string::npos) {
    c.Return(Value::Nil());
    c.Return(Value::Integer(SQLITE_CANTOPEN));
    c.Return(Value::String("not open to scripts: a name holding a NUL"));
    return;
  }
  auto flags = c.OptInteger(2, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  OpenDb(c, path.c_str(), static_cast<int>(flags));
}

void ModOpenMemory(Call& c) { OpenDb(c, ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

void ModSqliteVersion(Call& c) { c.Return(Value::String(sqlite3_libversion())); }

// --- Databases.

struct ExecRow {
  int n;
  char** values;
  char** names;
  bool abort;
};

// One row for exec's function: the function and its data are at 1 and 2.
void CallRowFunction(lua_State* L, void* p) {
  auto& row = *static_cast<ExecRow*>(p);
  lua_pushinteger(L, row.n);
  lua_createtable(L, row.n, 0);
  lua_createtable(L, row.n, 0);
  for (int i = 0; i < row.n; ++i) {
    if (row.values[i]) {
      lua_pushstring(L, row.values[i]);
      lua_rawseti(L, -3, i + 1);
    }
    lua_pushstring(L, row.names[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_call(L, 4, 1);
  row.abort = lua_type(L, -1) == LUA_TNUMBER && lua_tointeger(L, -1) != 0;
}

struct ExecRun {
  lua_State* L;
  std::string error;
};

int OnExecRow(void* p, int n, char** values, char** names) {
  auto& run = *static_cast<ExecRun*>(p);
  ExecRow row{n, values, names, false};
  lua_State* L = run.L;
  int top = lua_gettop(L);
  lua_pushvalue(L, 3);
  lua_pushvalue(L, 4);
  int status = EnterEngine(L, CallRowFunction, &row, 0, 2);
  if (status != LUA_OK) run.error = lua53::ErrorText(L);
  lua_settop(L, top);
  return status != LUA_OK || row.abort ? 1 : 0;
}

void DbExec(Call& c) {
  sqlite3* db = Open(c.Self<Db>());
  std::string sql(c.String(2));
  ExecRun run{c.State(), {}};
  int rc;
  if (c.IsNoneOrNil(3)) {
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  } else {
    c.CheckFunction(3);
    lua_settop(c.State(), 4);
    Db& d = c.Self<Db>();
    ++d.executing;
    rc = sqlite3_exec(db, sql.c_str(), OnExecRow, &run, nullptr);
    --d.executing;
  }
  CheckCancelled(c);
  if (!run.error.empty()) throw lua53::Error(run.error);
  c.Return(Value::Integer(rc));
}

void DbPrepare(Call& c) {
  sqlite3* db = Open(c.Self<Db>());
  std::string_view sql = c.String(2);
  auto s = std::make_unique<Stmt>();
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s->stmt, nullptr);
  if (rc != SQLITE_OK || !s->stmt) {
    c.Return(Value::Nil());
    c.Return(Value::Integer(rc != SQLITE_OK ? rc : SQLITE_MISUSE));
    return;
  }
  c.Return(Value::Object(s.release()));
}

enum class RowForm { Named, Array, Unpacked };

// One step of a row iterator over the statement at 1; ends (and finalizes
// a statement the iterator made) when the rows are done.
void StepRow(Call& c, RowForm form) {
  auto& s = c.Self<Stmt>();
  if (!s.stmt) return;
  int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s.stmt);
    return;
  }
  if (rc != SQLITE_ROW) {
    std::string message = sqlite3_errmsg(sqlite3_db_handle(s.stmt));
    sqlite3_reset(s.stmt);
    CheckCancelled(c);
    throw lua53::Error("lsqlite3: " + message);
  }
  switch (form) {
    case RowForm::Named:
      c.Return(NamedValues(s.stmt));
      return;
    case RowForm::Array:
      c.Return(Values(s.stmt));
      return;
    case RowForm::Unpacked:
      for (int i = 0, n = sqlite3_column_count(s.stmt); i < n; ++i) c.Return(Column(s.stmt, i));
      return;
  }
}

void NamedStep(Call& c) { StepRow(c, RowForm::Named); }
void ArrayStep(Call& c) { StepRow(c, RowForm::Array); }
void UnpackedStep(Call& c) { StepRow(c, RowForm::Unpacked); }

constexpr lua53::Method kNamedStep[] = {{"nrows", NamedStep}};
constexpr lua53::Method kArrayStep[] = {{"rows", ArrayStep}};
constexpr lua53::Method kUnpackedStep[] = {{"urows", UnpackedStep}};

Value Iterator(RowForm form) {
  return Value::Custom([form](lua_State* L) {
    lua53::PushFunction(L, form == RowForm::Named ? std::span<const lua53::Method>(kNamedStep)
                           : form == RowForm::Array ? std::span<const lua53::Method>(kArrayStep)
                                                    : std::span<const lua53::Method>(kUnpackedStep));
  });
}

void DbRows(Call& c, RowForm form) {
  sqlite3* db = Open(c.Self<Db>());
  std::string_view sql = c.String(2);
  auto s = std::make_unique<Stmt>();
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s->stmt, nullptr);
  if (rc != SQLITE_OK || !s->stmt) throw lua53::Error(std::string("lsqlite3: ") + sqlite3_errmsg(db));
  c.Return(Iterator(form));
  c.Return(Value::Object(s.release()));
}

void DbNrows(Call& c) { DbRows(c, RowForm::Named); }
void DbRowsArray(Call& c) { DbRows(c, RowForm::Array); }
void DbUrows(Call& c) { DbRows(c, RowForm::Unpacked); }

void DbErrmsg(Call& c) { c.Return(Value::String(sqlite3_errmsg(Open(c.Self<Db>())))); }
void DbErrcode(Call& c) { c.Return(Value::Integer(sqlite3_errcode(Open(c.Self<Db>())))); }
void DbChanges(Call& c) { c.Return(Value::Integer(sqlite3_changes(Open(c.Self<Db>())))); }
void DbTotalChanges(Call& c) { c.Return(Value::Integer(sqlite3_total_changes(Open(c.Self<Db>())))); }
void DbLastRowid(Call& c) { c.Return(Value::Integer(sqlite3_last_insert_rowid(Open(c.Self<Db>())))); }
void DbIsOpen(Call& c) { c.Return(Value::Boolean(c.Self<Db>().db != nullptr)); }

void DbClose(Call& c) {
  auto& d = c.Self<Db>();
  if (d.executing != 0) throw lua53::Error("lsqlite3: the database cannot be closed inside its own exec");
  int rc = d.db ? sqlite3_close_v2(d.db) : SQLITE_OK;
  d.db = nullptr;
  c.Return(Value::Integer(rc));
}

// --- Statements.

void StmtBind(Call& c) {
  sqlite3_stmt* stmt = Open(c.Self<Stmt>());
  c.Return(Value::Integer(Bind(c, stmt, static_cast<int>(c.Integer(2)), 3)));
}

void StmtBindValues(Call& c) {
  sqlite3_stmt* stmt = Open(c.Self<Stmt>());
  int n = c.Count() - 1;
  if (n != sqlite3_bind_parameter_count(stmt)) {
    c.ArgError(2, "incorrect number of parameters to bind (" + std::to_string(sqlite3_bind_parameter_count(stmt)) +
                      " expected, " + std::to_string(n) + " given)");
  }
  for (int i = 1; i <= n; ++i) {
    int rc = Bind(c, stmt, i, i + 1);
    if (rc != SQLITE_OK) {
      c.Return(Value::Integer(rc));
      return;
    }
  }
  c.Return(Value::Integer(SQLITE_OK));
}

void StmtStep(Call& c) {
  int rc = sqlite3_step(Open(c.Self<Stmt>()));
  CheckCancelled(c);
  c.Return(Value::Integer(rc));
}

void StmtReset(Call& c) { c.Return(Value::Integer(sqlite3_reset(Open(c.Self<Stmt>())))); }
void StmtColumns(Call& c) { c.Return(Value::Integer(sqlite3_column_count(Open(c.Self<Stmt>())))); }
void StmtGetValues(Call& c) { c.Return(Values(Open(c.Self<Stmt>()))); }
void StmtGetNamedValues(Call& c) { c.Return(NamedValues(Open(c.Self<Stmt>()))); }

void StmtGetValue(Call& c) {
  sqlite3_stmt* stmt = Open(c.Self<Stmt>());
  lua_Integer i = c.Integer(2);
  if (i < 0 || i >= sqlite3_column_count(stmt)) c.ArgError(2, "index out of range");
  c.Return(Column(stmt, static_cast<int>(i)));
}

void StmtGetNames(Call& c) {
  sqlite3_stmt* stmt = Open(c.Self<Stmt>());
  lua53::Fields names;
  for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
    names.emplace_back(Value::Integer(i + 1), Value::String(sqlite3_column_name(stmt, i)));
  }
  c.Return(Value::Table(std::move(names)));
}

void StmtRows(Call& c, RowForm form) {
  Open(c.Self<Stmt>());
  c.Return(Iterator(form));
  c.Return(Value::Slot(1));
}

void StmtNrows(Call& c) { StmtRows(c, RowForm::Named); }
void StmtRowsArray(Call& c) { StmtRows(c, RowForm::Array); }
void StmtUrows(Call& c) { StmtRows(c, RowForm::Unpacked); }
void StmtIsOpen(Call& c) { c.Return(Value::Boolean(c.Self<Stmt>().stmt != nullptr)); }

void StmtFinalize(Call& c) {
  auto& s = c.Self<Stmt>();
  int rc = s.stmt ? sqlite3_finalize(s.stmt) : SQLITE_OK;
  s.stmt = nullptr;
  c.Return(Value::Integer(rc));
}

constexpr lua53::Method kDbMethods[] = {
    {"exec", DbExec},
    {"prepare", DbPrepare},
    {"nrows", DbNrows},
    {"rows", DbRowsArray},
    {"urows", DbUrows},
    {"errmsg", DbErrmsg},
    {"error_message", DbErrmsg},
    {"errcode", DbErrcode},
    {"error_code", DbErrcode},
    {"changes", DbChanges},
    {"total_changes", DbTotalChanges},
    {"last_insert_rowid", DbLastRowid},
    {"isopen", DbIsOpen},
    {"close", DbClose},
};

constexpr lua53::Method kStmtMethods[] = {
    {"bind", StmtBind},
    {"bind_values", StmtBindValues},
    {"step", StmtStep},
    {"reset", StmtReset},
    {"columns", StmtColumns},
    {"get_value", StmtGetValue},
    {"get_values", StmtGetValues},
    {"get_named_values", StmtGetNamedValues},
    {"get_names", StmtGetNames},
    {"nrows", StmtNrows},
    {"rows", StmtRowsArray},
    {"urows", StmtUrows},
    {"isopen", StmtIsOpen},
    {"finalize", StmtFinalize},
};

constexpr lua53::Method kSqliteModule[] = {
    {"open", ModOpen},
    {"open_memory", ModOpenMemory},
    {"version", ModSqliteVersion},
};

const std::pair<const char*, lua_Integer> kConstants[] = {
    {"OK", SQLITE_OK},
    {"ERROR", SQLITE_ERROR},
    {"INTERNAL", SQLITE_INTERNAL},
    {"PERM", SQLITE_PERM},
    {"ABORT", SQLITE_ABORT},
    {"BUSY", SQLITE_BUSY},
    {"LOCKED", SQLITE_LOCKED},
    {"NOMEM", SQLITE_NOMEM},
    {"READONLY", SQLITE_READONLY},
    {"INTERRUPT", SQLITE_INTERRUPT},
    {"IOERR", SQLITE_IOERR},
    {"CORRUPT", SQLITE_CORRUPT},
    {"NOTFOUND", SQLITE_NOTFOUND},
    {"FULL", SQLITE_FULL},
    {"CANTOPEN", SQLITE_CANTOPEN},
    {"PROTOCOL", SQLITE_PROTOCOL},
    {"EMPTY", SQLITE_EMPTY},
    {"SCHEMA", SQLITE_SCHEMA},
    {"TOOBIG", SQLITE_TOOBIG},
    {"CONSTRAINT", SQLITE_CONSTRAINT},
    {"MISMATCH", SQLITE_MISMATCH},
    {"MISUSE", SQLITE_MISUSE},
    {"NOLFS", SQLITE_NOLFS},
    {"FORMAT", SQLITE_FORMAT},
    {"RANGE", SQLITE_RANGE},
    {"NOTADB", SQLITE_NOTADB},
    {"ROW", SQLITE_ROW},
    {"DONE", SQLITE_DONE},
    {"OPEN_READONLY", SQLITE_OPEN_READONLY},
    {"OPEN_READWRITE", SQLITE_OPEN_READWRITE},
    {"OPEN_CREATE", SQLITE_OPEN_CREATE},
    {"OPEN_URI", SQLITE_OPEN_URI},
    {"OPEN_MEMORY", SQLITE_OPEN_MEMORY},
    {"OPEN_NOMUTEX", SQLITE_OPEN_NOMUTEX},
    {"OPEN_FULLMUTEX", SQLITE_OPEN_FULLMUTEX},
    {"OPEN_SHAREDCACHE", SQLITE_OPEN_SHAREDCACHE},
    {"OPEN_PRIVATECACHE", SQLITE_OPEN_PRIVATECACHE},
};

}  // namespace

int luaopen_lsqlite3(lua_State* L) {
  // Before SQLite starts (its first open): refused once it has started.
  static const bool counted = sqlite3_config(SQLITE_CONFIG_MALLOC, &kCountedMemory) == SQLITE_OK;
  (void)counted;
  // After the allocator: finding a file layer starts SQLite.
  static const bool guarded = GuardOpens();
  if (!guarded) return luaL_error(L, "lsqlite3: cannot guard SQLite's file opens");
  lua53::PushClass(L, lua53::ClassKey<Db>(), {"sqlite database", kDbMethods, {}});
  lua_pop(L, 1);
  lua53::PushClass(L, lua53::ClassKey<Stmt>(), {"sqlite statement", kStmtMethods, {}});
  lua_pop(L, 1);
  lua_newtable(L);
  lua53::SetFunctions(L, -1, kSqliteModule);
  for (const auto& [name, value] : kConstants) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, name);
  }
  return 1;
}
