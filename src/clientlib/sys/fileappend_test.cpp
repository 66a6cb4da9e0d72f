#include "clientlib/sys/fileappend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clientlib/support/error.h"
#include "clientlib/sys/testdir.h"

namespace {

constexpr int kLines = 1000;

// Line i of a writer: long enough, and of varying length, that a torn
// append would show.
std::string LineOf(char tag, int i) {
  return std::string(1, tag) + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 300), tag) + "\n";
}

// A child process appending kLines lines through its own object. At line
// `signalAt` it writes a byte to `ready`; when `wait` is set it then waits
// for a byte on `go` before going on.
pid_t Appender(const std::string& path, char tag, int signalAt, bool wait, int ready, int go) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::unique_ptr<FileSys> f(FileSys::Create(FST_ATEXT));
  f->Set(StrRef(path.c_str()));
  Error e;
  f->Open(FOM_WRITE, &e);
  for (int i = 0; i < kLines && !e.Test(); ++i) {
    if (i == signalAt) {
      char c = 'r';
      if (write(ready, &c, 1) != 1) _exit(3);
      if (wait && read(go, &c, 1) != 1) _exit(4);
    }
    std::string line = LineOf(tag, i);
    f->Write(line.data(), static_cast<int>(line.size()), &e);
  }
  f->Close(&e);
  _exit(e.Test() ? 1 : 0);
}

// The lines of a file by writer, in file order; a line that is not exactly
// one writer's line fails the test.
std::map<char, std::vector<int>> LinesIn(const std::string& text) {
  std::map<char, std::vector<int>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    int i = -1;
    fields >> tag >> i;
    if (tag.size() != 1 || i < 0 || LineOf(tag[0], i) != line + "\n") {
      ADD_FAILURE() << "torn or mixed line: " << line.substr(0, 40);
      continue;
    }
    out[tag[0]].push_back(i);
  }
  return out;
}

using AppendFile = TestDir;

TEST_F(AppendFile, TwoProcessesAppendWithARotationInTheMiddle) {
  int readyA[2], goA[2], readyB[2];
  ASSERT_EQ(pipe(readyA), 0);
  ASSERT_EQ(pipe(goA), 0);
  ASSERT_EQ(pipe(readyB), 0);
  const std::string log = Path("log");
  // A stops at its middle line until the rotation is done; B keeps writing
  // through it.
  pid_t a = Appender(log, 'A', kLines / 2, true, readyA[1], goA[0]);
  pid_t b = Appender(log, 'B', kLines / 4, false, readyB[1], -1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  char c;
  ASSERT_EQ(read(readyA[0], &c, 1), 1);
  ASSERT_EQ(read(readyB[0], &c, 1), 1);

  auto rotator = File("log", FST_ATEXT);
  auto target = File("log.1");
  Error e;
  rotator->Rename(target.get(), &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  ASSERT_EQ(write(goA[1], "g", 1), 1);

  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer ended with " << status;
  }
  for (int fd : {readyA[0], readyA[1], goA[0], goA[1], readyB[0], readyB[1]}) close(fd);

  EXPECT_EQ(Mode(Path("log.1")) & 0222, 0);
  auto before = LinesIn(Get(Path("log.1")));
  auto after = LinesIn(Get(log));
  // A's first half went into the rotated file, its second half after it.
  std::vector<int> firstHalf, secondHalf;
  for (int i = 0; i < kLines / 2; ++i) firstHalf.push_back(i);
  for (int i = kLines / 2; i < kLines; ++i) secondHalf.push_back(i);
  EXPECT_EQ(before['A'], firstHalf);
  EXPECT_EQ(after['A'], secondHalf);
  // Every line of B is there once, in order, the rotated file first.
  std::vector<int> all = before['B'];
  all.insert(all.end(), after['B'].begin(), after['B'].end());
  std::vector<int> expect;
  for (int i = 0; i < kLines; ++i) expect.push_back(i);
  EXPECT_EQ(all, expect);
  EXPECT_GE(before['B'].size(), static_cast<size_t>(kLines / 4));
}

TEST_F(AppendFile, AWriterFollowsARotationItDidNotSee) {
  auto writer = File("log", FST_ATEXT | FST_L_CRLF);
  Error e;
  writer->Open(FOM_WRITE, &e);
  writer->Write(StrRef("one\n"), &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);

  auto target = File("old");
  File("log", FST_ATEXT)->Rename(target.get(), &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(writer->GetSize(), 4);
  EXPECT_EQ(writer->GetCurrentSize(), -1);  // nothing at the path yet

  // Bytes go as given: LF stays LF whatever the type's line ending.
  writer->Write(StrRef("two\n"), &e);
  writer->Close(&e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Get(Path("old")), "one\n");
  EXPECT_EQ(Get(Path("log")), "two\n");
  EXPECT_EQ(writer->GetSize(), 4);

  // A writer dropped without Close leaves the shared file writable.
  {
    auto dropped = File("log", FST_ATEXT);
    dropped->Open(FOM_WRITE, &e);
    dropped->Write(StrRef("three\n"), &e);
  }
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Mode(Path("log")) & 0200, 0200);
  EXPECT_EQ(Get(Path("log")), "two\nthree\n");
}

TEST_F(AppendFile, AFileMadeReadOnlyByOthersIsNotWrittenForever) {
  auto writer = File("ro", FST_ATEXT);
  Error e;
  writer->Open(FOM_WRITE, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
  writer->Write(StrRef("line\n"), &e);
  ASSERT_TRUE(e.Test());
  // Someone who may open read-only files for writing keeps reopening it
  // and gives up; anyone else cannot reopen it at all.
  if (geteuid() == 0) {
    EXPECT_NE(Fmt(e).find("Tired of waiting for " + Path("ro") + " to be writeable."), std::string::npos) << Fmt(e);
  } else {
    EXPECT_NE(Fmt(e).find("open for write"), std::string::npos) << Fmt(e);
  }
  Error closeErr;
  writer->Close(&closeErr);
  EXPECT_EQ(Get(Path("ro")), "");
}

TEST_F(AppendFile, ARotationToAnotherDeviceCopiesAndEmpties) {
  struct stat here {}, shm {};
  if (stat(dir.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system to rotate to";
  }
  char tmpl[] = "/dev/shm/tavix-rotate-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(tmpl);
  Put(Path("log"), "kept\n");
  std::unique_ptr<FileSys> target(FileSys::Create(FST_BINARY));
  target->Set(StrRef(tmpl));
  Error e;
  File("log", FST_ATEXT)->Rename(target.get(), &e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Get(tmpl), "kept\n");
  EXPECT_EQ(Mode(tmpl) & 0222, 0);
  EXPECT_EQ(Get(Path("log")), "");
  unlink(tmpl);
}

}  // namespace
