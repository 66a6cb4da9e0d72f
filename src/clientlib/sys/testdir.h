// A fresh directory per test under the system's temporary directory,
// removed with everything in it afterwards. For the tests of this package.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "clientlib/support/error.h"
#include "clientlib/sys/fileio.h"
#include "clientlib/sys/filesys.h"

class TestDir : public ::testing::Test {
 public:
  std::string dir;

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavix-sys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }
  std::string Path(const std::string& rel) const { return dir + "/" + rel; }
  // A file object of the type on a path of this directory.
  std::unique_ptr<FileSys> File(const std::string& rel, int type = FST_BINARY) {
    std::unique_ptr<FileSys> f(FileSys::Create(static_cast<FileSysType>(type)));
    f->Set(StrRef(Path(rel).c_str()));
    return f;
  }
  // Opens f for writing, writes content in pieces of the given size, and
  // closes it.
  static void WriteIn(FileSys* f, const std::string& content, size_t piece, Error* e) {
    f->Open(FOM_WRITE, e);
    for (size_t at = 0; at < content.size() && !e->Test(); at += piece) {
      size_t n = content.size() - at < piece ? content.size() - at : piece;
      f->Write(content.data() + at, static_cast<int>(n), e);
    }
    f->Close(e);
  }
  // Opens f for reading and reads everything in pieces of the given size.
  static std::string ReadIn(FileSys* f, int piece, Error* e) {
    f->Open(FOM_READ, e);
    std::string out;
    std::string buf(static_cast<size_t>(piece), '\0');
    while (!e->Test()) {
      int n = f->Read(buf.data(), piece, e);
      if (n <= 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    Error closeErr;
    f->Close(&closeErr);
    return out;
  }
  static std::string Fmt(const Error& e) {
    StrBuf b;
    e.Fmt(b);
    return b.Text();
  }
  static void Put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string Get(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
};

// Fails every read after the first.
class FailingFile : public FileIOBinary {
 public:
  int Read(char* buf, int len, Error* e) override {
    if (++reads > 1) {
      errno = EIO;
      e->Sys("read", Name());
      return -1;
    }
    return FileIOBinary::Read(buf, len, e);
  }
  int reads = 0;
};

// Sets an environment variable (null: removes it) for the life of the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) saved = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved)
      setenv(name, saved->c_str(), 1);
    else
      unsetenv(name);
  }

 private:
  const char* name;
  std::optional<std::string> saved;
};
