// The `lcurl` and `lcurl.safe` modules: HTTP through libcurl's easy handles.
//
//   lcurl.easy([options]) -> easy       options: {url = ..., httpheader = {...}, ...}
//   easy:setopt(OPT_x, value) / easy:setopt{name = value, ...} / easy:setopt_<name>(value)
//   easy:perform() -> easy               (the body goes to the write function)
//   easy:getinfo(INFO_x) / easy:getinfo_<name>()
//   easy:escape(text), easy:unescape(text), easy:reset(), easy:close()
//   lcurl.version() -> text; OPT_* and INFO_* constants
//
// A failed perform raises "[CURL-EASY][<name>] <text> (<code>)"; the objects
// of `lcurl.safe` return nil and that text instead. Without a write
// function the body is dropped: standard output carries the program's
// machine output. A transfer never outlasts the host's time cap: the time
// left becomes the transfer's timeout, and only http and https are spoken
// (also after a redirect), the protocols whose waits that timeout ends.
//
// Of the options, only `cainfo` names a file. libcurl would open it during
// the transfer, after the connection and outside the transfer's timeout,
// so it is opened here instead, when the option is set, through the
// script's opener (scriptio.h: a regular file or a memory device, no
// procfs secret, no secret file of the client); its text, at most
// kMaxCaFile bytes, becomes the transfer's CA bundle in place of the
// default paths, as a file given to libcurl would. No other option that
// names a file (capath, sslcert, sslkey, crlfile, cookiefile, netrc, ...)
// is offered.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "clientlib/script/luamodules.h"
#include "clientlib/script/q7script53.h"
#include "clientlib/script/scriptio.h"

namespace {

using lua53::Call;
using lua53::Value;

enum class Kind { Text, Long, List, Writer, CaFile };

// A CA bundle holds a few hundred certificates: some hundred kilobytes.
constexpr size_t kMaxCaFile = 4u << 20;

struct Option {
  const char* name;
  CURLoption opt;
  Kind kind;
};

const Option kOptions[] = {
    {"url", CURLOPT_URL, Kind::Text},
    {"writefunction", CURLOPT_WRITEFUNCTION, Kind::Writer},
    {"httpheader", CURLOPT_HTTPHEADER, Kind::List},
    {"postfields", CURLOPT_COPYPOSTFIELDS, Kind::Text},
    {"post", CURLOPT_POST, Kind::Long},
    {"nobody", CURLOPT_NOBODY, Kind::Long},
    {"customrequest", CURLOPT_CUSTOMREQUEST, Kind::Text},
    {"followlocation", CURLOPT_FOLLOWLOCATION, Kind::Long},
    {"maxredirs", CURLOPT_MAXREDIRS, Kind::Long},
    {"timeout", CURLOPT_TIMEOUT, Kind::Long},
    {"timeout_ms", CURLOPT_TIMEOUT_MS, Kind::Long},
    {"connecttimeout", CURLOPT_CONNECTTIMEOUT, Kind::Long},
    {"useragent", CURLOPT_USERAGENT, Kind::Text},
    {"username", CURLOPT_USERNAME, Kind::Text},
    {"password", CURLOPT_PASSWORD, Kind::Text},
    {"userpwd", CURLOPT_USERPWD, Kind::Text},
    {"ssl_verifypeer", CURLOPT_SSL_VERIFYPEER, Kind::Long},
    {"ssl_verifyhost", CURLOPT_SSL_VERIFYHOST, Kind::Long},
    {"cainfo", CURLOPT_CAINFO, Kind::CaFile},
    {"verbose", CURLOPT_VERBOSE, Kind::Long},
    {"failonerror", CURLOPT_FAILONERROR, Kind::Long},
    {"upload", CURLOPT_UPLOAD, Kind::Long},
    {"accept_encoding", CURLOPT_ACCEPT_ENCODING, Kind::Text},
};

enum class InfoKind { Text, Long, Double, Offset };

struct Info {
  const char* name;
  CURLINFO info;
  InfoKind kind;
};

const Info kInfos[] = {
    {"response_code", CURLINFO_RESPONSE_CODE, InfoKind::Long},
    {"effective_url", CURLINFO_EFFECTIVE_URL, InfoKind::Text},
    {"content_type", CURLINFO_CONTENT_TYPE, InfoKind::Text},
    {"total_time", CURLINFO_TOTAL_TIME, InfoKind::Double},
    {"redirect_count", CURLINFO_REDIRECT_COUNT, InfoKind::Long},
    {"size_download", CURLINFO_SIZE_DOWNLOAD_T, InfoKind::Offset},
    {"primary_ip", CURLINFO_PRIMARY_IP, InfoKind::Text},
};

struct Easy {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  bool safe = false;
  long userTimeoutMs = 0;
  lua_State* main = nullptr;  // owner of the write function's reference
  int writer = LUA_NOREF;
  // True while libcurl runs a transfer of the handle: its callbacks may not
  // free, reset, re-run or reconfigure the handle under it.
  bool performing = false;

  ~Easy() { Release(); }
  void Release() {
    if (curl) curl_easy_cleanup(curl);
    curl = nullptr;
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    if (main && writer != LUA_NOREF) luaL_unref(main, LUA_REGISTRYINDEX, writer);
    writer = LUA_NOREF;
  }
};

CURL* Handle(Easy& e) {
  if (!e.curl) throw lua53::Error("attempt to use a closed curl easy handle");
  return e.curl;
}

// The handle of a call that changes it, refused inside its own transfer.
CURL* IdleHandle(Call& c, Easy& e) {
  if (e.performing) {
    throw lua53::Error(std::string("lcurl: ") + c.Name() + " cannot be called inside a callback of the handle's own transfer");
  }
  return Handle(e);
}

const Option* FindOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

const Option* FindOption(CURLoption opt) {
  for (const Option& o : kOptions) {
    if (opt == o.opt) return &o;
  }
  return nullptr;
}

// The text of the CA file a script named, read through its opener.
std::string ReadCaFile(lua_State* L, std::string_view name) {
  std::string shown(name.data(), strnlen(name.data(), name.size()));
  const char* why = nullptr;
  int fd = OpenForScript(&EngineOfState(L)->Secrets(), name.data(), name.size(), O_RDONLY, 0, &why);
  if (fd < 0) throw lua53::Error("[CURL-EASY][SETOPT] cainfo " + shown + ": " + (why ? why : std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxCaFile) {
      int err = errno;
      close(fd);
      if (n < 0) throw lua53::Error("[CURL-EASY][SETOPT] cainfo " + shown + ": " + std::strerror(err));
      if (n > 0) throw lua53::Error("[CURL-EASY][SETOPT] cainfo " + shown + ": larger than a CA bundle can be");
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

void StoreWriter(lua_State* L, void* p) {
  *static_cast<int*>(p) = luaL_ref(L, LUA_REGISTRYINDEX);
}

// Sets one option from the value at index arg.
void SetOption(Call& c, Easy& e, const Option& o, int arg) {
  lua_State* L = c.State();
  CURL* curl = IdleHandle(c, e);
  CURLcode rc = CURLE_OK;
  switch (o.kind) {
    case Kind::Text: {
      std::string value(c.String(arg));
      rc = curl_easy_setopt(curl, o.opt, value.c_str());
      break;
    }
    case Kind::CaFile: {
      std::string bundle = ReadCaFile(L, c.String(arg));
      curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
      rc = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
      // The bundle replaces the default paths, as a file given to libcurl does.
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      break;
    }
    case Kind::Long: {
      long value = c.Type(arg) == LUA_TBOOLEAN ? (c.Boolean(arg) ? 1 : 0) : static_cast<long>(c.Integer(arg));
      if (o.opt == CURLOPT_TIMEOUT) e.userTimeoutMs = value * 1000;
      if (o.opt == CURLOPT_TIMEOUT_MS) e.userTimeoutMs = value;
      rc = curl_easy_setopt(curl, o.opt, value);
      break;
    }
    case Kind::List: {
      c.CheckTable(arg);
      curl_slist* list = nullptr;
      for (lua_Integer i = 1; lua_rawgeti(L, arg, i) == LUA_TSTRING; ++i) {
        curl_slist* grown = curl_slist_append(list, lua_tostring(L, -1));
        lua_pop(L, 1);
        if (!grown) {
          curl_slist_free_all(list);
          throw std::bad_alloc();
        }
        list = grown;
      }
      lua_pop(L, 1);
      rc = curl_easy_setopt(curl, o.opt, list);
      if (e.headers) curl_slist_free_all(e.headers);
      e.headers = list;
      break;
    }
    case Kind::Writer: {
      c.CheckFunction(arg);
      int ref = LUA_NOREF;
      lua_pushvalue(L, arg);
      if (lua53::Protected(L, StoreWriter, &ref, 0, 1) != LUA_OK) throw lua53::Error(lua53::ErrorText(L));
      if (e.writer != LUA_NOREF) luaL_unref(e.main, LUA_REGISTRYINDEX, e.writer);
      e.writer = ref;
      return;
    }
  }
  if (rc != CURLE_OK) throw lua53::Error(std::string("[CURL-EASY][SETOPT] ") + curl_easy_strerror(rc));
}

// A table of name = value pairs at index arg.
void SetOptions(Call& c, Easy& e, int arg) {
  lua_State* L = c.State();
  c.CheckTable(arg);
  lua_pushnil(L);
  while (lua_next(L, arg)) {
    const Option* o = lua_type(L, -2) == LUA_TSTRING ? FindOption(std::string_view(lua_tostring(L, -2))) : nullptr;
    if (!o) c.ArgError(arg, "unsupported option '" + std::string(lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "?") + "'");
    SetOption(c, e, *o, lua_gettop(L));
    lua_pop(L, 1);
  }
}

struct WriteCall {
  lua_State* L;
  int writer;
  const char* data;
  size_t size;
  bool keepGoing;
};

void CallWriter(lua_State* L, void* p) {
  auto& w = *static_cast<WriteCall*>(p);
  lua_rawgeti(L, LUA_REGISTRYINDEX, w.writer);
  lua_pushlstring(L, w.data, w.size);
  lua_call(L, 1, 1);
  // Nothing or true goes on; false, or a count other than the size, stops.
  int t = lua_type(L, -1);
  if (t == LUA_TBOOLEAN) {
    w.keepGoing = lua_toboolean(L, -1) != 0;
  } else if (t == LUA_TNUMBER) {
    w.keepGoing = static_cast<size_t>(lua_tointeger(L, -1)) == w.size;
  } else {
    w.keepGoing = true;
  }
}

struct Transfer {
  lua_State* L;
  int writer;
  std::string error;
};

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t total = size * n;
  if (t.writer == LUA_NOREF) return total;
  WriteCall w{t.L, t.writer, data, total, true};
  int top = lua_gettop(t.L);
  int status = EnterEngine(t.L, CallWriter, &w);
  if (status != LUA_OK) t.error = lua53::ErrorText(t.L);
  lua_settop(t.L, top);
  return status == LUA_OK && w.keepGoing ? total : 0;
}

std::string CurlErrorText(CURLcode rc) {
  return std::string("[CURL-EASY][") + std::to_string(rc) + "] " + curl_easy_strerror(rc) + " (" +
         std::to_string(rc) + ")";
}

void Perform(Call& c) {
  auto& e = c.Self<Easy>();
  CURL* curl = IdleHandle(c, e);
  impl53* engine = EngineOfState(c.State());
  q7script& host = engine->Host();
  int64_t left = host.RemainingMs();
  // A stopped script starts no transfer (the binding gate refuses it
  // first; this holds for a call that stopped it on its way here).
  if (left == 0) throw lua53::ExactError(engine->StopText());
  // Whether the transfer's timeout is the time left under the cap: its
  // expiry is then the cap's trip, whatever the clocks' rounding says.
  bool capLimited = false;
  if (left > 0) {
    capLimited = !(e.userTimeoutMs > 0 && e.userTimeoutMs < left);
    long limit = capLimited ? static_cast<long>(left) : e.userTimeoutMs;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
  }
  // Only the network protocols, whose waits the timeout bounds: a file://
  // read (of /dev/zero, or of a FIFO nobody writes) never checks it.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Transfer t{c.State(), e.writer, {}};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  e.performing = true;
  CURLcode rc = curl_easy_perform(curl);
  e.performing = false;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (left > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, e.userTimeoutMs);
  if (rc == CURLE_OPERATION_TIMEDOUT && left > 0 && (host.checkTime() || capLimited)) {
    engine->TimeCapReached("lcurl perform scriptCancel block");
    throw lua53::Error("lcurl: the transfer ran over the script's time limit");
  }
  // An error of the write function is the script's own: it goes on as it is.
  if (!t.error.empty()) throw lua53::Error(t.error);
  if (rc != CURLE_OK) {
    if (!e.safe) throw lua53::Error(CurlErrorText(rc));
    c.Return(Value::Nil());
    c.Return(Value::String(CurlErrorText(rc)));
    return;
  }
  c.Return(Value::Slot(1));
}

void GetInfo(Call& c, const Info& info) {
  CURL* curl = Handle(c.Self<Easy>());
  switch (info.kind) {
    case InfoKind::Long: {
      long v = 0;
      curl_easy_getinfo(curl, info.info, &v);
      c.Return(Value::Integer(v));
      return;
    }
    case InfoKind::Double: {
      double v = 0;
      curl_easy_getinfo(curl, info.info, &v);
      c.Return(Value::Number(v));
      return;
    }
    case InfoKind::Offset: {
      curl_off_t v = 0;
      curl_easy_getinfo(curl, info.info, &v);
      c.Return(Value::Integer(v));
      return;
    }
    case InfoKind::Text: {
      const char* v = nullptr;
      curl_easy_getinfo(curl, info.info, &v);
      c.Return(v ? Value::String(v) : Value::Nil());
      return;
    }
  }
}

void EasyGetinfo(Call& c) {
  lua_Integer which = c.Integer(2);
  for (const Info& info : kInfos) {
    if (info.info == which) return GetInfo(c, info);
  }
  c.ArgError(2, "unknown info");
}

// setopt_<name> and getinfo_<name>: the option is found by the method's
// own name.
void EasySetoptNamed(Call& c) {
  const Option* o = FindOption(std::string_view(c.Name()).substr(7));
  SetOption(c, c.Self<Easy>(), *o, 2);
  c.Return(Value::Slot(1));
}

void EasyGetinfoNamed(Call& c) {
  std::string_view name = std::string_view(c.Name()).substr(8);
  for (const Info& info : kInfos) {
    if (name == info.name) return GetInfo(c, info);
  }
}

void EasySetopt(Call& c) {
  auto& e = c.Self<Easy>();
  if (c.Type(2) == LUA_TTABLE) {
    SetOptions(c, e, 2);
  } else {
    const Option* o = FindOption(static_cast<CURLoption>(c.Integer(2)));
    if (!o) c.ArgError(2, "unsupported option");
    SetOption(c, e, *o, 3);
  }
  c.Return(Value::Slot(1));
}

void EasyEscape(Call& c) {
  CURL* curl = Handle(c.Self<Easy>());
  std::string_view text = c.String(2);
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  c.Return(Value::String(std::move(out)));
}

void EasyUnescape(Call& c) {
  CURL* curl = Handle(c.Self<Easy>());
  std::string_view text = c.String(2);
  int n = 0;
  char* raw = curl_easy_unescape(curl, text.data(), static_cast<int>(text.size()), &n);
  if (!raw) throw std::bad_alloc();
  std::string out(raw, n);
  curl_free(raw);
  c.Return(Value::String(std::move(out)));
}

void EasyReset(Call& c) {
  auto& e = c.Self<Easy>();
  curl_easy_reset(IdleHandle(c, e));
  e.userTimeoutMs = 0;
  c.Return(Value::Slot(1));
}

void EasyClose(Call& c) {
  auto& e = c.Self<Easy>();
  if (e.curl) IdleHandle(c, e);
  e.Release();
}

void NewEasy(Call& c, bool safe) {
  auto e = std::make_unique<Easy>();
  e->curl = curl_easy_init();
  if (!e->curl) throw lua53::Error("lcurl: cannot create an easy handle");
  e->safe = safe;
  lua_State* L = c.State();
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  e->main = lua_tothread(L, -1);
  lua_pop(L, 1);
  curl_easy_setopt(e->curl, CURLOPT_NOSIGNAL, 1L);
  if (!c.IsNoneOrNil(1)) SetOptions(c, *e, 1);
  c.Return(Value::Object(e.release()));
}

void ModEasy(Call& c) { NewEasy(c, false); }
void ModEasySafe(Call& c) { NewEasy(c, true); }
void ModVersion(Call& c) { c.Return(Value::String(curl_version())); }

constexpr lua53::Method kEasyMethods[] = {
    {"perform", Perform},
    {"setopt", EasySetopt},
    {"getinfo", EasyGetinfo},
    {"escape", EasyEscape},
    {"unescape", EasyUnescape},
    {"reset", EasyReset},
    {"close", EasyClose},
    {"setopt_url", EasySetoptNamed},
    {"setopt_writefunction", EasySetoptNamed},
    {"setopt_httpheader", EasySetoptNamed},
    {"setopt_postfields", EasySetoptNamed},
    {"setopt_post", EasySetoptNamed},
    {"setopt_nobody", EasySetoptNamed},
    {"setopt_customrequest", EasySetoptNamed},
    {"setopt_followlocation", EasySetoptNamed},
    {"setopt_maxredirs", EasySetoptNamed},
    {"setopt_timeout", EasySetoptNamed},
    {"setopt_timeout_ms", EasySetoptNamed},
    {"setopt_connecttimeout", EasySetoptNamed},
    {"setopt_useragent", EasySetoptNamed},
    {"setopt_username", EasySetoptNamed},
    {"setopt_password", EasySetoptNamed},
    {"setopt_userpwd", EasySetoptNamed},
    {"setopt_ssl_verifypeer", EasySetoptNamed},
    {"setopt_ssl_verifyhost", EasySetoptNamed},
    {"setopt_cainfo", EasySetoptNamed},
    {"setopt_verbose", EasySetoptNamed},
    {"setopt_failonerror", EasySetoptNamed},
    {"setopt_upload", EasySetoptNamed},
    {"setopt_accept_encoding", EasySetoptNamed},
    {"getinfo_response_code", EasyGetinfoNamed},
    {"getinfo_effective_url", EasyGetinfoNamed},
    {"getinfo_content_type", EasyGetinfoNamed},
    {"getinfo_total_time", EasyGetinfoNamed},
    {"getinfo_redirect_count", EasyGetinfoNamed},
    {"getinfo_size_download", EasyGetinfoNamed},
    {"getinfo_primary_ip", EasyGetinfoNamed},
};

constexpr lua53::Method kModule[] = {{"easy", ModEasy}, {"version", ModVersion}};
constexpr lua53::Method kSafeModule[] = {{"easy", ModEasySafe}, {"version", ModVersion}};

void Upper(char* out, const char* prefix, const char* name) {
  std::strcpy(out, prefix);
  char* p = out + std::strlen(out);
  for (; *name; ++name) *p++ = static_cast<char>(*name >= 'a' && *name <= 'z' ? *name - 32 : *name);
  *p = 0;
}

int OpenModule(lua_State* L, std::span<const lua53::Method> functions) {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialized;
  lua_rawgetp(L, LUA_REGISTRYINDEX, lua53::ClassKey<Easy>());
  bool registered = lua_type(L, -1) == LUA_TTABLE;
  lua_pop(L, 1);
  if (!registered) {
    lua53::PushClass(L, lua53::ClassKey<Easy>(), {"curl easy", kEasyMethods, {}});
    lua_pop(L, 1);
  }
  lua_newtable(L);
  lua53::SetFunctions(L, -1, functions);
  char name[64];
  for (const Option& o : kOptions) {
    Upper(name, "OPT_", o.name);
    lua_pushinteger(L, o.opt);
    lua_setfield(L, -2, name);
  }
  for (const Info& i : kInfos) {
    Upper(name, "INFO_", i.name);
    lua_pushinteger(L, i.info);
    lua_setfield(L, -2, name);
  }
  return 1;
}

}  // namespace

int luaopen_lcurl(lua_State* L) { return OpenModule(L, kModule); }
int luaopen_lcurl_safe(lua_State* L) { return OpenModule(L, kSafeModule); }
