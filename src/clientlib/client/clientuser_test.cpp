// The console user: prompts (also with echo off in a pseudo-terminal), the
// programs it starts (editor, diff, merge, pager, the desktop opener) and
// how their arguments reach them, the built-in diff, the text progress
// display and the edited-form file's fate.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "clientlib/client/client_testutil.h"
#include "clientlib/client/clientuser.h"
#include "clientlib/i18n/charset.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/sys/enviro.h"
#include "clientlib/sys/filesys.h"
#include "harness/run.h"

namespace {

using namespace clienttest;

// Standard input read from a file for the life of the object.
class InputFrom {
 public:
  // Puts the file in place of descriptor 0 and keeps a duplicate of the old one in saved, so reads
  // through stdin and through the descriptor both get the text. The file's own descriptor can be
  // closed at once, since the dup2 copy stays open.
  explicit InputFrom(const std::string& text) {
    std::string path = dir / "input";
    harness::WriteFile(path, text);
    saved = dup(0);
    int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    // stdio may still hold bytes read ahead from the former input, and its end-of-file flag is
    // sticky. Without both calls the next prompt could read stale text or fail at once.
    __fpurge(stdin);
    clearerr(stdin);
  }
  ~InputFrom() {
    dup2(saved, 0);
    close(saved);
    __fpurge(stdin);
    clearerr(stdin);
  }
  harness::TempDir dir;
  int saved;
};

// PATH with a folder of stand-in programs in front, for the object's life.
class PathWith {
 public:
  explicit PathWith(const std::string& folder) : old(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", (folder + ":" + old).c_str(), 1);
  }
  ~PathWith() { setenv("PATH", old.c_str(), 1); }
  std::string old;
};

// A settings lookup with the program settings forced empty, so that the
// test's own environment does not choose the programs.
std::unique_ptr<Enviro> CleanEnviro() {
  auto env = std::make_unique<Enviro>();
  for (const char* name : {"Q7EDITOR", "VISUAL", "EDITOR", "Q7DIFF", "DIFF", "Q7DIFFUNICODE", "Q7PAGER", "PAGER",
                           "Q7MERGE", "MERGE", "Q7MERGEUNICODE", "Q7USEBROWSER"})
    env->Update(name, "");
  return env;
}

std::unique_ptr<FileSys> FileWith(const std::string& path, const std::string& content, FileSysType type = FST_TEXT) {
  harness::WriteFile(path, content);
  std::unique_ptr<FileSys> f(FileSys::Create(type));
  f->Set(path.c_str());
  return f;
}

// Waits (as a hang guard only) for a file a child writes.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 200 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A shell creates the target of a redirection before the command writes to it, so the file can
  // exist while still empty. The extra pause lets the child finish writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return access(path.c_str(), F_OK) == 0 ? harness::ReadFile(path) : "(none)";
}

TEST(ConsolePrompt, ReadsOneLineOfAtMost2047Characters) {
  // The 3000 letters need two prompts: the first takes 2047, the next the remaining 953 up to the
  // newline. The third gets "second" and the fourth meets the end of the input.
  InputFrom input(std::string(3000, 'a') + "\nsecond\n");
  ClientUser user;
  StrBuf first, rest, second, end;
  Error e;
  CaptureFd out(1);
  user.Prompt(StrRef("Q? "), first, 0, &e);
  user.Prompt(StrRef(""), rest, 0, &e);
  user.Prompt(StrRef(""), second, 0, 1, &e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  user.Prompt(StrRef("more? "), end, 0, &e);
  EXPECT_EQ(out.Take(), "Q? more? ");
  EXPECT_EQ(first.Length(), 2047);
  EXPECT_EQ(rest.Length(), 3000 - 2047) << "the rest stays in the input";
  EXPECT_EQ(std::string(second.Text()), "second");
  EXPECT_EQ(ErrText(e), "EOF reading terminal.");
  EXPECT_EQ(end.Length(), 0);
}

TEST(ConsolePrompt, NoEchoHidesTheAnswerOnATerminal) {
  int master = -1;
  // The child gets the pseudo-terminal as standard input, output and error, and the parent holds
  // the other end. A new terminal echoes typed input by default, so an answer that Prompt failed
  // to hide would show up in seen.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ClientUser user;
    StrBuf answer;
    Error e;
    user.Prompt(StrRef("Password: "), answer, 1, &e);
    printf("GOT:%s:\n", answer.Text());
    // _exit skips the flushing of stdio and the exit handlers copied from the test process, so the
    // output has to be flushed by hand.
    fflush(stdout);
    _exit(e.Test() ? 1 : 0);
  }
  std::string seen;
  char buf[256];
  auto read1 = [&]() {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
    return n;
  };
  while (seen.find("Password: ") == std::string::npos && read1() > 0) {
  }
  // The prompt is shown before echo goes off; give the child that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(master, "sekrit\n", 7), 7);
  // Reads until the end of the GOT line is seen, or until read1 fails, which ends the loop once
  // the child has gone.
  while (seen.find("GOT:") == std::string::npos || seen.find(":\n", seen.find("GOT:")) == std::string::npos) {
    if (read1() <= 0) break;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(seen.find("GOT:sekrit:"), std::string::npos) << seen;
  // find gives the first match. "GOT:" is 4 characters long, so the answer must first appear right
  // after it; an echo would put an earlier "sekrit" in seen and the positions would differ.
  EXPECT_EQ(seen.find("sekrit"), seen.find("GOT:sekrit") + 4) << "echoed: " << seen;
}

TEST(ConsoleUser, OutputStatWritesNamesAndValuesByKind) {
  // Two of the four variables are printed: func and specFormatted are left out, otherOpen gets a
  // second "..." and an empty line closes the record.
  StrBufDict record;
  record.SetVar("func", "client-FstatInfo");
  record.SetVar("depotFile", "//d/f");
  record.SetVar("otherOpen", "bob");
  record.SetVar("specFormatted", "");
  ClientUser user;
  CaptureFd out(1);
  user.OutputStat(&record);
  EXPECT_EQ(out.Take(), "... depotFile //d/f\n... ... otherOpen bob\n\n");
}

TEST(Editor, ChosenFromTheSettingsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> set;  // settings given a stand-in
    std::string ran;
  };
  const Case cases[] = {
      {"Q7EDITOR first", {"Q7EDITOR", "VISUAL", "EDITOR"}, "Q7EDITOR"},
      {"then VISUAL", {"VISUAL", "EDITOR"}, "VISUAL"},
      {"then EDITOR", {"EDITOR"}, "EDITOR"},
      {"then vi", {}, "vi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    std::string log = dir / "log";
    for (const char* name : {"Q7EDITOR", "VISUAL", "EDITOR", "vi"})
      WriteProgram(dir / name, std::string("printf '%s %s' ") + name + " \"$1\" > " + log + "\n");
    PathWith path(dir.path());
    auto env = CleanEnviro();
    for (const std::string& s : c.set) env->Update(s.c_str(), (dir / s).c_str());
    auto form = FileWith(dir / "form", "Description:\n");
    Error e;
    ClientUser::Edit(form.get(), env.get(), &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    EXPECT_EQ(harness::ReadFile(log), c.ran + " " + (dir / "form"));
  }
}

TEST(Editor, RefusesFilesThatAreNotText) {
  harness::TempDir dir;
  auto bin = FileWith(dir / "b", "x", FST_BINARY);
  Error e;
  auto env = CleanEnviro();
  ClientUser::Edit(bin.get(), env.get(), &e);
  EXPECT_EQ(ErrText(e), (dir / "b") + " - can't edit this type of file!");
}

TEST(Programs, ArgumentsReachTheProgramAsTheyAreNeverThroughAShell) {
  harness::TempDir dir;
  std::string log = dir / "args";
  std::string prog = WriteProgram(dir / "show", "for a in \"$@\"; do printf '[%s]' \"$a\" >> " + log + "; done\n");
  // A shell would split this at the blanks, end the command at the semicolon, run touch and expand
  // $(id). The log must show it as one bracketed argument, and the file pwned must not appear.
  std::string hostile = "a b; touch " + (dir / "pwned") + " $(id)";
  Error e;
  // The command string is split, so --opt arrives as an argument of its own, while the later
  // strings are passed whole. The null between 'q' and "$HOME" leaves no empty argument behind.
  ClientUser::RunCmd((prog + " --opt").c_str(), hostile.c_str(), "'q'", nullptr, "\"$HOME\"", nullptr, nullptr, &e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  EXPECT_EQ(harness::ReadFile(log), "[--opt][" + hostile + "]['q'][\"$HOME\"]");
  EXPECT_NE(access((dir / "pwned").c_str(), F_OK), 0);
}

TEST(Programs, AMissingProgramIsAnError) {
  Error e;
  ClientUser::RunCmd("/nonexistent/editor", "x", nullptr, nullptr, nullptr, nullptr, nullptr, &e);
  EXPECT_NE(ErrText(e).find("Execution Failed"), std::string::npos) << ErrText(e);
}

TEST(Diff, BinaryFilesOnlySayWhetherTheyDiffer) {
  harness::TempDir dir;
  auto a = FileWith(dir / "a", "one", FST_BINARY);
  auto b = FileWith(dir / "b", "two", FST_BINARY);
  auto same = FileWith(dir / "c", "one", FST_BINARY);
  ClientUser user;
  auto env = CleanEnviro();
  user.SetEnviro(env.get());
  Error e;
  CaptureFd out(1);
  user.Diff(a.get(), b.get(), 0, nullptr, &e);
  user.Diff(a.get(), same.get(), 0, nullptr, &e);
  EXPECT_EQ(out.Take(), "(... files differ ...)\n");
  auto into = FileWith(dir / "out", "");
  user.Diff(a.get(), b.get(), into.get(), 0, nullptr, &e);
  EXPECT_EQ(harness::ReadFile(dir / "out"), "(... files differ ...)\n");
  EXPECT_FALSE(e.Test()) << ErrText(e);
}

TEST(Diff, TheUsersDiffProgramGetsTheFlagsAndPathsAndItsOutputIsPaged) {
  harness::TempDir dir;
  std::string log = dir / "args";
  std::string diff = WriteProgram(dir / "mydiff", "printf 'diff:'; for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  std::string pager = WriteProgram(dir / "mypager", "printf 'paged:' >> " + log + "; cat \"$1\" >> " + log + "\n");
  auto a = FileWith(dir / "a", "x\n");
  auto b = FileWith(dir / "b", "y\n");
  ClientUser user;
  auto env = CleanEnviro();
  env->Update("DIFF", diff.c_str());
  env->Update("PAGER", pager.c_str());
  user.SetEnviro(env.get());
  Error e;
  char flags[] = "u";
  // The third argument asks for paging; the tests that pass 0 read the result from standard
  // output. The flags "u" reach the program as "-u", ahead of the two paths.
  user.Diff(a.get(), b.get(), 1, flags, &e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  EXPECT_EQ(harness::ReadFile(log), "paged:diff:[-u][" + (dir / "a") + "][" + (dir / "b") + "]");
}

TEST(Diff, TheBuiltInDiffWritesTheChosenForm) {
  harness::TempDir dir;
  auto a = FileWith(dir / "a", "one\ntwo\nthree\n");
  auto b = FileWith(dir / "b", "one\nTWO\nthree\n");
  ClientUser user;
  auto env = CleanEnviro();
  user.SetEnviro(env.get());
  Error e;
  CaptureFd out(1);
  user.Diff(a.get(), b.get(), 0, nullptr, &e);
  EXPECT_EQ(out.Take(), "2c2\n< two\n---\n> TWO\n");
  EXPECT_FALSE(e.Test()) << ErrText(e);
}

TEST(Diff, FilesInAnotherCharacterSetAreComparedInUtf8) {
  // Windows-1252 bytes: 0xE9 is "é", 0x80 the euro sign.
  harness::TempDir dir;
  auto a = FileWith(dir / "a", "caf\xE9\nsame\n", FST_UNICODE);
  auto b = FileWith(dir / "b", "caf\xE9 \x80\nsame\n", FST_UNICODE);
  // The bytes do not tell their character set, so it has to be set on the objects before Diff can
  // convert them.
  a->SetContentCharSetPriv(CharSetApi::WIN_US_ANSI);
  b->SetContentCharSetPriv(CharSetApi::WIN_US_ANSI);
  auto env = CleanEnviro();
  const struct {
    int console;
    std::string want;
  } cases[] = {
      // A UTF-8 console reads the listing of the converted copies as it is.
      {CharSetApi::UTF_8, "1c1\n< caf\xC3\xA9\n---\n> caf\xC3\xA9 \xE2\x82\xAC\n"},
      // Another console gets it in its own set; what it lacks becomes "?".
      {CharSetApi::ISO8859_1, "1c1\n< caf\xE9\n---\n> caf\xE9 ?\n"},
      // The files' own set on the console: compared as they are.
      {CharSetApi::WIN_US_ANSI, "1c1\n< caf\xE9\n---\n> caf\xE9 \x80\n"},
  };
  for (const auto& c : cases) {
    ClientUser user;
    user.SetEnviro(env.get());
    user.SetOutputCharset(c.console);
    Error e;
    CaptureFd out(1);
    user.Diff(a.get(), b.get(), 0, nullptr, &e);
    EXPECT_EQ(out.Take(), c.want) << c.console;
    EXPECT_FALSE(e.Test()) << ErrText(e);
  }
  // The copies are gone; the files are untouched.
  EXPECT_EQ(harness::ReadFile(dir / "a"), "caf\xE9\nsame\n");
}

TEST(Diff, TheBuiltInDiffIsPagedThroughAFileOfItsOwn) {
  harness::TempDir dir;
  std::string log = dir / "paged";
  std::string pager = WriteProgram(dir / "mypager", "cat \"$1\" > " + log + "\n");
  auto a = FileWith(dir / "a", "one\n");
  auto b = FileWith(dir / "b", "two\n");
  ClientUser user;
  auto env = CleanEnviro();
  env->Update("Q7PAGER", pager.c_str());
  user.SetEnviro(env.get());
  Error e;
  char flags[] = "u0";
  CaptureFd out(1);
  user.Diff(a.get(), b.get(), 1, flags, &e);
  // Nothing may reach standard output directly when a pager is set; the listing shows up only in
  // the file the pager wrote.
  EXPECT_EQ(out.Take(), "");
  EXPECT_FALSE(e.Test()) << ErrText(e);
  std::string paged = harness::ReadFile(log);
  EXPECT_NE(paged.find("-one\n+two\n"), std::string::npos) << paged;
}

TEST(Merge, RunsTheMergeProgramOrSaysThereIsNone) {
  harness::TempDir dir;
  std::string log = dir / "args";
  std::string merge = WriteProgram(dir / "mymerge", "for a in \"$@\"; do printf '[%s]' \"$a\" >> " + log + "; done\n");
  auto base = FileWith(dir / "base", "b\n");
  auto leg1 = FileWith(dir / "leg1", "1\n");
  auto leg2 = FileWith(dir / "leg2", "2\n");
  auto result = FileWith(dir / "result", "");
  ClientUser user;
  auto env = CleanEnviro();
  user.SetEnviro(env.get());
  Error e;
  // No setting names a merge program yet, so the call must fail. e is cleared afterwards, because
  // the check of the second call reads the same object.
  user.Merge(base.get(), leg1.get(), leg2.get(), result.get(), &e);
  EXPECT_EQ(ErrText(e), "No merge program specified with $Q7MERGE or $MERGE.");
  e.Clear();
  env->Update("MERGE", merge.c_str());
  user.Merge(base.get(), leg1.get(), leg2.get(), result.get(), &e);
  EXPECT_FALSE(e.Test()) << ErrText(e);
  EXPECT_EQ(harness::ReadFile(log),
            "[" + (dir / "base") + "][" + (dir / "leg1") + "][" + (dir / "leg2") + "][" + (dir / "result") + "]");
}

TEST(HandleUrl, OpensOnlyWebAddressesWithOneOpenerArgument) {
  harness::TempDir dir;
  std::string log = dir / "opened";
  // "$#" is logged first: the leading "1" proves that the address with its & arrived as one
  // argument.
  WriteProgram(dir / "xdg-open", "printf '%s|' \"$#\" \"$@\" > " + log + "\n");
  PathWith path(dir.path());
  ClientUser user;
  auto env = CleanEnviro();
  user.SetEnviro(env.get());
  CaptureFd err(2);
  StrRef web("https://example.com/login?a=1&b=2");
  user.HandleUrl(&web);
  EXPECT_EQ(WaitForFile(log), "1|https://example.com/login?a=1&b=2|");
  // With the log removed, its absence after the next two calls shows that neither started the
  // opener.
  unlink(log.c_str());
  StrRef file("file:///etc/passwd");
  user.HandleUrl(&file);
  env->Update("Q7USEBROWSER", "No");
  user.HandleUrl(&web);
  // An absence cannot be polled for, so a fixed pause gives a started opener time to write its
  // log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(access(log.c_str(), F_OK), 0) << "neither the file address nor a refused browser opens anything";
  std::string shown = err.Take();
  EXPECT_NE(shown.find("Navigate to URL: https://example.com/login?a=1&b=2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("file:///etc/passwd"), std::string::npos) << shown;
}

TEST(EditFile, KeptOrRemovedByTheMessageThatFollows) {
  struct Case {
    const char* name;
    const ErrorId* id;
    bool kept;
  };
  const Case cases[] = {
      {"not corrected", &MsgServer::SpecNotCorrect, true},
      {"other information", &MsgClient::GotoUrl, false},
      {"error in the form", &MsgServer::ErrorInSpec, false},
      {"another error", &MsgClient::NoMerger, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    WriteProgram(dir / "ed", "true\n");
    auto env = CleanEnviro();
    env->Update("Q7EDITOR", (dir / "ed").c_str());
    Recorder user;
    user.SetEnviro(env.get());
    auto form = FileWith(dir / "form", "x\n");
    // Destroying the FileSys object would delete the form. Edit has to take that over, which
    // form.reset() below puts to the test: the file must still exist after its object has gone.
    form->SetDeleteOnClose();
    Error e;
    user.Edit(form.get(), &e);
    form.reset();
    ASSERT_EQ(access((dir / "form").c_str(), F_OK), 0) << "the edited form outlives its object";
    Error msg;
    msg.Set(*c.id) << "arg";
    // Names the base version outright, so it is ClientUser's handling that runs even where
    // Recorder has its own Message.
    user.ClientUser::Message(&msg);
    EXPECT_EQ(access((dir / "form").c_str(), F_OK) == 0, c.kept);
    bool reported = false;
    for (const std::string& s : user.errors) reported = reported || s.find("kept due to errors") != std::string::npos;
    EXPECT_EQ(reported, c.kept);
    // Kept or removed, the path is forgotten after one message, so a later message cannot act on
    // this form again.
    EXPECT_EQ(user.GetEditFile().Length(), 0);
  }
}

TEST(Progress, TextDisplayDrawsInPlaceAndOneExistsAtATime) {
  ClientUserProgress user;
  // Below the size limit no display is made, and none may be counted as existing either: the next
  // request, with 4096, has to succeed.
  EXPECT_EQ(user.CreateProgress(1, 1023), nullptr);
  CaptureFd out(1);
  std::unique_ptr<ClientProgress> p(user.CreateProgress(1, 4096));
  ASSERT_TRUE(p);
  EXPECT_EQ(user.CreateProgress(1), nullptr) << "one display at a time";
  StrRef desc("sync");
  p->Description(&desc, 1);
  p->Total(200);
  p->Update(50);
  p->Update(100);
  p->Done(1);
  // 50 of 200 is 25% and 100 of 200 is 50%. Five backspaces go back over the five characters "25%
  // |" before "50% /" is drawn; Done steps back over the single marker character and writes
  // "finishing".
  EXPECT_EQ(out.Take(), "sync 25% |\b\b\b\b\b50% /\bfinishing\n");
  // p still exists here, so it is Done that freed the place. next is then destroyed without Done,
  // which has to free it as well.
  std::unique_ptr<ClientProgress> next(user.CreateProgress(1));
  EXPECT_TRUE(next) << "free again after Done";
  next.reset();
  std::unique_ptr<ClientProgress> third(user.CreateProgress(1));
  EXPECT_TRUE(third) << "free again after destruction";
  third->Done(2);
}

TEST(NullUser, ShowsNothingAndKeepsTheError) {
  // Declared before user, which is given its address, so that it is destroyed after it.
  Error kept;
  ClientUserNULL user(&kept);
  CaptureFd out(1), err(2);
  user.OutputInfo('0', "info");
  user.OutputError("error");
  Error e;
  e.Set(MsgClient::NoMerger);
  user.HandleError(&e);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");
  EXPECT_EQ(ErrText(kept), "No merge program specified with $Q7MERGE or $MERGE.");
}

}  // namespace
