#include "clientlib/sys/hostenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/enviro.h"

namespace {

// The caller's settings, or a private set for this call.
class Settings {
 public:
  explicit Settings(Enviro* given) : enviro(given) {
    if (!enviro) {
      own = std::make_unique<Enviro>();
      enviro = own.get();
    }
  }
  Enviro* operator->() { return enviro; }

 private:
  Enviro* enviro;
  std::unique_ptr<Enviro> own;
};

bool SameFolder(const char* a, const char* b) {
  struct stat sa {}, sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

const passwd* RealUserEntry(passwd& entry, std::vector<char>& room) {
  room.resize(16384);
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, room.data(), room.size(), &found) != 0) return nullptr;
  return found;
}

}  // namespace

int HostEnv::GetHost(StrBuf& result) {
  // Linux host names are at most 64 bytes; the room is generous.
  constexpr int kRoom = 256;
  result.Clear();
  char* p = result.Alloc(kRoom);
  result.SetLength(0);
  if (gethostname(p, kRoom) != 0) return 0;
  p[kRoom - 1] = '\0';
  result.SetLength(static_cast<int>(strlen(p)));
  return 1;
}

int HostEnv::GetCwd(StrBuf& result, Error* e, Enviro* enviro) {
  Settings settings(enviro);
  const char* pwd = settings->Get("PWD");
  if (!pwd) {
    GetCwdbyCS(result, e, 0);
    return 1;
  }
  // The folder's own path equal to $PWD settles it in one system call;
  // otherwise $PWD (which keeps the links the user went through) is taken
  // when it names the same folder.
  Error failed;
  GetCwdbyCS(result, &failed, 0);
  if (result.Length() && !std::strcmp(result.Text(), pwd)) return 1;
  if (SameFolder(pwd, ".")) {
    result.Set(pwd);
    return 1;
  }
  // The folder's path could not be had: the caller hears why.
  if (failed.Test()) GetCwdbyCS(result, e, 0);
  return 1;
}

int HostEnv::GetCwd(StrBuf& result, Enviro* enviro) {
  Error discarded;
  return GetCwd(result, &discarded, enviro);
}

void HostEnv::GetCwdbyCS(StrBuf& result, Error* e, int) {
  // Deep workspaces are common; grow the room rather than fail a long path.
  for (int room = 256; room <= (1 << 20); room *= 4) {
    result.Clear();
    char* p = result.Alloc(room);
    if (getcwd(p, static_cast<size_t>(room))) {
      result.SetLength(static_cast<int>(strlen(p)));
      return;
    }
    if (errno != ERANGE) break;
  }
  result.Clear();
  e->Sys("getcwd", "");
}

void HostEnv::GetCwdbyCS(StrBuf& result, int charset) {
  Error discarded;
  GetCwdbyCS(result, &discarded, charset);
}

int HostEnv::GetUser(StrBuf& result, Enviro* enviro) {
  Settings settings(enviro);
  if (const char* user = settings->Get("USER")) {
    result.Set(user);
    return 1;
  }
  passwd entry{};
  std::vector<char> room;
  const passwd* pw = RealUserEntry(entry, room);
  if (!pw || !pw->pw_name || !*pw->pw_name) return 0;
  result.Set(pw->pw_name);
  return 1;
}

int HostEnv::GetUid(int& result) {
  passwd entry{};
  std::vector<char> room;
  const passwd* pw = RealUserEntry(entry, room);
  if (!pw) return 0;
  result = static_cast<int>(pw->pw_uid);
  return 1;
}

int HostEnv::GetPort(StrBuf& result, Enviro* enviro) {
  Settings settings(enviro);
  const char* value = settings->Get("Q7PORT");
  result.Set(value ? value : "localhost:1666");
  return 1;
}

int HostEnv::GetTicketFile(StrBuf& result, Enviro* enviro) {
  return GetHomeName(StrRef("q7tickets"), result, enviro, "Q7TICKETS");
}

int HostEnv::GetTrustFile(StrBuf& result, Enviro* enviro) {
  return GetHomeName(StrRef("q7trust"), result, enviro, "Q7TRUST");
}

int HostEnv::GetAliasesFile(StrBuf& result, Enviro* enviro) {
  return GetHomeName(StrRef("q7aliases"), result, enviro, "Q7ALIASES");
}

int HostEnv::GetHomeName(const StrRef& name, StrBuf& result, Enviro* enviro, const char* varName) {
  Settings settings(enviro);
  if (const char* value = settings->Get(varName)) {
    result.Set(value);
    return 1;
  }
  settings->GetHome(result);
  if (result.Length()) result << "/." << name;
  return result.Length() != 0;
}
