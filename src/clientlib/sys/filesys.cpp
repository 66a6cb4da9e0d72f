#include "clientlib/sys/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/charstep.h"
#include "clientlib/support/datetime.h"
#include "clientlib/support/digest.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strops.h"
#include "clientlib/support/tunable.h"
#include "clientlib/sys/dirbeneath.h"
#include "clientlib/sys/fileapple.h"
#include "clientlib/sys/fileappend.h"
#include "clientlib/sys/filebuffer.h"
#include "clientlib/sys/filecompress.h"
#include "clientlib/sys/fileio.h"
#include "clientlib/sys/filesymlink.h"
#include "clientlib/sys/fileunicode.h"
#include "clientlib/sys/pathsys.h"
#include "clientlib/sys/signaler.h"

bool Q7FileSysCreateOnIntr = true;

FileSys::FileSys() : charSet(GlobalCharSet::Get()), content_charSet(GlobalCharSet::Get()) {}

FileSys::~FileSys() {
  Deregister();
  if (entryDir >= 0 && !entryHeld) close(entryDir);
  delete delegate;
}

void FileSys::Deregister() {
  if (!registered) return;
  registered = 0;
  signaler.DeleteOnIntr(this);
}

FileSys* FileSys::Create(FileSysType type, FileSysBuffer* buf) {
  FileSys* f = nullptr;
  // The class follows the base type and the append and Apple modifiers;
  // the other modifiers act inside the classes.
  switch (type & (FST_MASK | FST_M_APPEND | FST_M_APPLE)) {
    case FST_BINARY:
      f = (type & FST_C_MASK) ? static_cast<FileSys*>(new FileIOCompress) : new FileIOBinary;
      break;
    case FST_DIRECTORY:
      f = new FileIODir;
      break;
    case FST_RESOURCE:
      f = new FileIOResource;
      break;
    case FST_EMPTY:
      f = new FileIOEmpty;
      break;
    case FST_TEXT:
      f = new FileIOBuffer(FileIOBuffer::LineTypeOf(type));
      break;
    case FST_ATEXT:
      f = new FileIOAppend(FileIOBuffer::LineTypeOf(type));
      break;
    case FST_SYMLINK:
      f = new FileIOSymlink;
      break;
    case FST_APPLETEXT:
    case FST_APPLEFILE:
      f = new FileIOApple;
      break;
    case FST_UNICODE:
      f = new FileIOUnicode(FileIOBuffer::LineTypeOf(type));
      break;
    case FST_UTF16:
      f = new FileIOUTF16(FileIOBuffer::LineTypeOf(type));
      break;
    case FST_UTF8:
      f = new FileIOUTF8(FileIOBuffer::LineTypeOf(type));
      break;
    default:
      return nullptr;
  }
  f->type = type;
  f->delegate = buf;
  if (Q7FileSysCreateOnIntr) {
    signaler.OnIntr(FileSysCleanup, f);
    f->registered = 1;
  }
  return f;
}

std::unique_ptr<FileSys> FileSys::CreateUPtr(FileSysType type) { return std::unique_ptr<FileSys>(Create(type)); }

std::unique_ptr<FileSys> FileSys::CreateGlobalTempUPtr(FileSysType type) {
  std::unique_ptr<FileSys> f(Create(type));
  if (!f) return f;
  f->SetDeleteOnClose();
  f->MakeGlobalTemp();
  return f;
}

// Runs on the interrupt watcher's thread, with every registration held:
// the object may be in use on another thread (a connection of a parallel
// transfer writing it), so nothing of it is touched but the entry record,
// which changes only while clean-ups are held off. Its descriptor stays
// open; the process ends right after.
void FileSysCleanup(void* p) {
  FileSys* f = static_cast<FileSys*>(p);
  if (f->entryDir < 0 || !f->removeOnIntr.load()) return;
  if ((f->type & FST_MASK) == FST_DIRECTORY) {
    Error ignored;
    FileSys::PurgeDirIn(f->entryDir, f->entryName.c_str(), &ignored);
    return;
  }
  unlinkat(f->entryDir, f->entryName.c_str(), 0);
}

void FileSys::RecordEntry() {
  (void)CreateEntry([](int, const char*) { return 0; });
}

int FileSys::CreateEntry(const std::function<int(int dirFd, const char* name)>& make) {
  if (!registered) return make(AtDir(), AtName());
  int dir;
  std::string name;
  // The held folder itself: the record holds it, which keeps its
  // descriptor open for as long as the record may be read.
  std::shared_ptr<DirHandle> held = heldDir;
  if (held) {
    dir = held->Fd();
    name = heldName;
  } else {
    std::string full(Name());
    size_t slash = full.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    name = slash == std::string::npos ? full : full.substr(slash + 1);
    dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) return -1;
  int made = -1;
  int madeErrno = 0;
  // Made and recorded as one step: an interrupt's clean-up finds the entry
  // recorded, or finds nothing made yet and ends the process before it is.
  bool running = signaler.WhileNoCleanup([&] {
    made = make(dir, name.c_str());
    madeErrno = errno;
    if (made < 0) return;
    if (entryDir >= 0 && !entryHeld) close(entryDir);
    entryDir = dir;
    entryHeld = held;
    dir = -1;
    entryName = std::move(name);
  });
  if (dir >= 0 && !held) close(dir);
  errno = running ? madeErrno : EINTR;
  return running ? made : -1;
}

int FileSys::BufferSize() {
  static const int index = q7tunable.GetIndex("filesys.bufsize");
  return Q7Tunable::Value(index);
}

FilePerm FileSys::Perm(const char* perm) { return perm && std::strcmp(perm, "rw") == 0 ? FPM_RW : FPM_RO; }

bool FileSys::FileExists(const char* p) {
  if (!p) return false;
  FileIOBinary f;
  f.Set(p);
  return (f.Stat() & FSS_EXISTS) != 0;
}

bool FileSys::IsRelative(const StrPtr& p) { return p.Length() == 0 || p.Text()[0] != '/'; }

void FileSys::Set(const StrPtr& name) {
  if (&name != &path) path.Set(name);
  heldDir.reset();
  heldName.clear();
}

void FileSys::SetIn(const std::shared_ptr<DirHandle>& dir, const std::string& name, Error* e) {
  std::string folder = dir ? dirbeneath::ShownName(dir->Fd()) : std::string();
  std::string shown = folder.empty() ? name : folder + "/" + name;
  Error own;
  Error* err = e ? e : &own;
  // An entry is one name in its folder: the system would walk a slash, a
  // "." or a ".." to another entry, or stop at a NUL.
  if (const char* why = dirbeneath::WhyBad(name)) {
    StrBuf encoded;
    StrOps::EncodeNonPrintable(StrRef(shown.data(), static_cast<int>(shown.size())), encoded);
    err->Set(MsgSupp::NotOneName) << encoded << why;
  } else {
    Set(StrRef(shown.data(), static_cast<int>(shown.size())), err);
  }
  if (err->Test()) {
    // Refused: named by nothing, not by what it was named before.
    Set(StrRef(""));
    return;
  }
  // No folder: the name is an entry of a folder that holds nothing, never
  // a name the current folder resolves.
  heldDir = dir ? dir : dirbeneath::AbsentDir();
  heldName = heldDir ? name : std::string();
  if (!heldDir) path.Clear();
}

void FileSys::SetSame(FileSys& other) {
  noFollowLinks |= other.noFollowLinks;
  serverNamed |= other.serverNamed;
  if (other.heldDir) {
    // Copied first: other may be this object.
    std::shared_ptr<DirHandle> dir = other.heldDir;
    std::string name = other.heldName;
    SetIn(dir, name);
  } else {
    Set(*other.Path());
  }
}

int FileSys::AtDir() const { return heldDir ? heldDir->Fd() : AT_FDCWD; }

void FileSys::Set(const StrPtr& name, Error* e) {
  // The system would take the text only up to the NUL: another file.
  if (std::memchr(name.Text(), 0, static_cast<size_t>(name.Length()))) {
    StrBuf shown;
    StrOps::EncodeNonPrintable(name, shown);
    e->Set(MsgSupp::PathHoldsNul) << shown;
    return;
  }
  Set(name);
}

void FileSys::StatModTimeHP(DateTimeHighPrecision* t) { *t = DateTimeHighPrecision(); }

void FileSys::Cleanup() {
  Error own;
  Close(&own);
  if (isTemp) Unlink(nullptr);
}

void FileSys::ModTime(StrPtr* text) { modTime = text ? text->Atoi64() : 0; }

namespace {

bool HasDotDot(const StrPtr& p) {
  const char* s = p.Text();
  int n = p.Length();
  for (int i = 0; i + 1 < n; ++i) {
    if (s[i] == '.' && s[i + 1] == '.' && (i == 0 || s[i - 1] == '/') && (i + 2 == n || s[i + 2] == '/')) return true;
  }
  return false;
}

}  // namespace

std::string FileSys::CurrentFolder() {
  const char* pwd = std::getenv("PWD");
  struct stat a {}, b {};
  if (pwd && *pwd == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return pwd;
  }
  std::vector<char> buf(PATH_MAX);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

int FileSys::IsUnderPath(const StrPtr& roots) {
  if (roots.Length() == 0) return 1;
  if (HasDotDot(path)) return 0;
  // Absolute paths against absolute roots, the usual case, need no lookup
  // of the current folder.
  StrBuf cwd;
  auto currentFolder = [&cwd]() -> const StrBuf& {
    if (!cwd.Length()) cwd.Set(CurrentFolder().c_str());
    return cwd;
  };
  PathUNIX name;
  if (path.Length() > 0 && path.Text()[0] == '/') {
    name.Set(path);
  } else {
    name.Set(currentFolder());
  }
  const char* s = roots.Text();
  int n = roots.Length();
  int start = 0;
  for (int i = 0; i <= n; ++i) {
    if (i < n && s[i] != ';') continue;
    StrBuf entry(StrRef(s + start, i - start));
    start = i + 1;
    if (entry.Length() == 0) continue;
    if (entry.Text()[0] == '.') {
      StrBuf expanded(currentFolder());
      expanded.Append(entry.Text() + 1, entry.Length() - 1);
      entry.Set(expanded);
    }
    if (name.IsUnderRoot(entry)) return 1;
  }
  return 0;
}

bool FileSys::NeedMkDir() {
  PathUNIX parent;
  parent.Set(path);
  if (!parent.ToParent(nullptr) || parent.Length() == 0) return false;
  struct stat st {};
  return stat(parent.Text(), &st) != 0;
}

bool FileSys::MakePathWriteable(const StrPtr& oldFile, StrBuf& newFile, Error*) {
  PathUNIX parent;
  parent.Set(oldFile);
  StrBuf last;
  parent.ToParent(&last);
  if (parent.Length() == 0) return false;
  FileIOBinary f;
  f.Set(oldFile);
  int before = f.Stat();
  Error own;
  f.Open(FOM_RW, &own);
  bool opened = !own.Test();
  f.Close(&own);
  if (opened && !(before & FSS_EXISTS)) f.Unlink(nullptr);
  if (own.GetSeverity() >= E_WARN) {
    newFile.Set(last);
    return true;
  }
  return false;
}

void FileSys::LowerCasePath() { StrOps::Lower(path); }

void FileSys::FeedChecksum(const char* buf, int len) {
  if (checksum && len > 0) checksum->Update(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(len));
}

FileIOEmpty::~FileIOEmpty() = default;
