/*
 * Runs the classes against real programs, mainly short /bin/sh scripts, and compares output, exit
 * codes and error messages. Tables hold the variants; each row gets a fresh runner, and
 * SCOPED_TRACE names the row that fails. The tests need a POSIX system with the usual tools on the
 * PATH, and some of them write files in a test directory or under /tmp.
 */
#include "clientlib/sys/runcommand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/testdir.h"

namespace {

std::string Fmt(const Error& e) {
  StrBuf b;
  e.Fmt(b);
  return b.Text();
}

TEST(RunArgs, QuotingAndSplitting) {
  RunArgs args;
  args << "prog" << "a b" << "c";
  EXPECT_STREQ(args.Text(), "prog 'a b' c");
  char* argv[8];
  // The quotes do not hold a word together when the text is split: prog, 'a, b' and c make four
  // words.
  ASSERT_EQ(args.Argc(argv, 8), 4);
  EXPECT_STREQ(argv[1], "'a");
  EXPECT_STREQ(argv[2], "b'");

  RunArgv vec;
  vec << "prog" << "a b" << "c";
  ASSERT_EQ(vec.Argc(argv, 8), 3);
  EXPECT_STREQ(argv[1], "a b");
  EXPECT_EQ(argv[3], nullptr);
  StrBuf text;
  EXPECT_STREQ(vec.Text(text), "prog 'a b' c");
  EXPECT_EQ(vec.Argc(argv, 2), 1) << "room for one pointer and the null";

  RunArgv pieces;
  // The two blanks enclose an empty piece, which becomes the second of three arguments.
  pieces.AddCmd("x  y");
  ASSERT_EQ(pieces.Argc(argv, 8), 3);
  EXPECT_STREQ(argv[1], "");

  RunArgs set;
  // This word must be gone afterwards, because SetArgs replaces the text.
  set << "old";
  const char* list[] = {"p", "q"};
  set.SetArgs(2, list);
  EXPECT_STREQ(set.Text(), "p q");
}

TEST(RunCommandIo, ExchangesTextAndReportsExitCodes) {
  struct Case {
    const char* name;
    const char* script;
    const char* in;
    int want;
    const char* out;
  } cases[] = {
      {"one line", "echo hello", "", 0, "hello"},
      {"input echoed back", "cat", "line one\nline two\n", 0, "line one\nline two"},
      {"exit 3 without output", "exit 3", "", 3, "no error message"},
      {"exit 2 with a message", "echo oops >&2; exit 2", "", 2, "oops"},
      // The child reads before it exits, so the whole input is written.
      {"input partly read", "read x; echo \"done $x\"", "first\nunread rest", 0, "done first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunArgv argv;
    // The runner sends standard error down the same channel as the output, which is how the row
    // that writes to >&2 gets its message back.
    argv << "/bin/sh" << "-c" << c.script;
    RunCommandIo io;
    StrBuf out;
    Error e;
    EXPECT_EQ(io.Run(argv, StrRef(c.in), out, &e), c.want);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    // The expected texts have no final newline because the runner strips it; newlines between
    // lines stay.
    EXPECT_STREQ(out.Text(), c.out);
  }
}

// A child that ends without reading its input answers with its own output
// and exit code: the broken pipe of the unread input is neither fatal to the
// caller nor mixed into the answer (which side ran first must not matter).
TEST(RunCommandIo, LargeInputToAChildThatQuitsEarlyDoesNotKillTheCaller) {
  struct Case {
    const char* name;
    const char* script;
    int want;
    const char* out;
  } cases[] = {
      {"silent success", "exit 0", 0, ""},
      {"failure with a message", "echo nope; exit 3", 3, "nope"},
  };
  // One MiB is far more than a pipe holds by default, so with a child that never reads, the write
  // cannot finish and has to meet the broken pipe.
  std::string big(1 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Which side runs first changes from run to run, so each row is tried several times.
    for (int round = 0; round < 5; ++round) {
      RunArgv argv;
      argv << "/bin/sh" << "-c" << c.script;
      RunCommandIo io;
      StrBuf out;
      Error e;
      EXPECT_EQ(io.Run(argv, StrRef(big.c_str()), out, &e), c.want);
      EXPECT_FALSE(e.Test()) << Fmt(e);
      EXPECT_STREQ(out.Text(), c.out);
    }
  }
}

TEST(RunCommand, AMissingProgramIsAClearError) {
  RunArgv argv;
  argv << "/no/such/program-tavix" << "x";
  RunCommand run;
  // The 7s make sure that the -1 values checked below were really set by the failed start.
  int fds[2] = {7, 7};
  Error e;
  run.RunChild(argv, RCO_AS_SHELL, fds, &e);
  ASSERT_TRUE(e.Test());
  // rfind with position 0 matches only at the start of the message; the system's own wording after
  // the last colon is left open.
  EXPECT_EQ(Fmt(e).rfind("Execution Failed: /no/such/program-tavix x: ", 0), 0u) << Fmt(e);
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(fds[1], -1);

  RunArgs args;
  args << "/no/such/program-tavix";
  RunCommandIo io;
  StrBuf out;
  Error ioe;
  // No child was started, so there is no exit code, and -1 reports the failure together with the
  // error.
  EXPECT_EQ(io.Run(args, StrRef(""), out, &ioe), -1);
  EXPECT_TRUE(ioe.Test());

  Error re;
  RunCommand plain;
  EXPECT_EQ(plain.Run(args, &re), -1);
  EXPECT_TRUE(re.Test());

  RunArgs empty;
  Error ee;
  run.RunChild(empty, 0, fds, &ee);
  EXPECT_TRUE(ee.CheckId(MsgSupp::MissingCmd)) << Fmt(ee);
}

// A user's command setting may carry options of its own and is the user's
// text for the shell; the arguments the program adds (file names from a
// workspace) must reach the command as they are, whatever they hold.
class UserCommandTest : public TestDir {};

TEST_F(UserCommandTest, TheSettingIsAShellCommandItsArgumentsAreNot) {
  std::string marker = Path("touched");
  // Each of these would show if a shell read it: the blank would split, the two touch commands
  // would create the marker, the single quote would be left open and the star would expand. The
  // last one looks like an option.
  std::vector<std::string> args = {"a b", "$(touch " + marker + ")", "it's", "; touch " + marker, "*", "-n"};
  struct Case {
    const char* name;
    const char* setting;
    const char* expected;
  } cases[] = {
      {"a program with options of its own", "printf '<%s>'", "<a b><$(touch M)><it's><; touch M><*><-n>"},
      {"blanks around the program", "  printf  '[%s]'", "[a b][$(touch M)][it's][; touch M][*][-n]"},
      {"the user's own shell text", "printf '%s|' first && printf '%s.'", "first|a b.$(touch M).it's.; touch M.*.-n."},
      {"a quoted program path", "'/usr/bin/printf' '(%s)'", "(a b)($(touch M))(it's)(; touch M)(*)(-n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunArgv argv;
    Error e;
    argv.SetUserCommand(StrRef(c.setting), &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // The arguments must be added after SetUserCommand, which clears the list first. In the row
    // with two commands they land at the end of the script, so only the second printf gets them.
    for (const std::string& a : args) argv << a.c_str();
    RunCommandIo io;
    StrBuf out;
    EXPECT_EQ(io.Run(argv, StrRef(""), out, &e), 0) << out.Text();
    std::string expected = c.expected;
    // The M in the table stands for the marker's path, which is known only at run time. The search
    // includes the blank before it, and at + 1 keeps that blank.
    for (size_t at; (at = expected.find(" M")) != std::string::npos;) expected.replace(at + 1, 1, marker);
    EXPECT_EQ(std::string(out.Text()), expected);
  }
  EXPECT_FALSE(Exists(marker)) << "no argument was run as a command";
}

TEST_F(UserCommandTest, AMissingProgramOrAnEmptySettingIsAClearError) {
  struct Case {
    const char* setting;
    const char* expected;  // start of the message
  } cases[] = {
      {"tavix-no-such-editor --wait", "Execution Failed: tavix-no-such-editor --wait: "},
      {"/no/such/dir/editor -w", "Execution Failed: /no/such/dir/editor -w: "},
      {"'/no/such dir/editor'", "Execution Failed: '/no/such dir/editor': "},
      {"", "Missing command!"},
      {"   ", "Missing command!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    RunArgv argv;
    Error e;
    argv.SetUserCommand(StrRef(c.setting), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(Fmt(e).rfind(c.expected, 0), 0u) << Fmt(e);
    char* list[4];
    // A refused setting leaves the list empty, so Argc writes nothing but the null.
    EXPECT_EQ(argv.Argc(list, 4), 0) << "nothing to run";
  }
}

TEST(RunCommand, TooManyWords) {
  RunArgs args;
  args << "/bin/true";
  // The program and 1023 further words make 1024, the lowest count that is refused.
  for (int i = 0; i < 1023; ++i) args << "x";
  RunCommand run;
  int fds[2];
  Error e;
  run.RunChild(args, 0, fds, &e);
  EXPECT_TRUE(e.CheckId(MsgSupp::TooMany)) << Fmt(e);
}

TEST(RunCommand, WaitPollAndStop) {
  RunArgv argv;
  argv << "/bin/sh" << "-c" << "exit 5";
  RunCommand plain;
  Error e;
  // Run returns the raw wait status, unlike WaitChild further down, so the exit code has to be
  // taken out with the macros.
  int status = plain.Run(argv, &e);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);

  // An ended child found by polling keeps its exit code for the wait.
  RunCommand quick;
  int fds[2];
  quick.RunChild(argv, RCO_AS_SHELL, fds, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  // A plain RunCommand does not keep these descriptors, so closing them is up to the test.
  close(fds[0]);
  close(fds[1]);
  while (!quick.PollChild(10)) {
  }
  EXPECT_EQ(quick.WaitChild(), 5);
  EXPECT_EQ(quick.WaitChild(), 0) << "no child any more";

  // A child that would run for long is stopped; a signal gives code 0.
  RunArgv slow;
  // With exec, sleep takes the shell's place under the same process number, so the signal reaches
  // sleep itself and no process is left behind.
  slow << "/bin/sh" << "-c" << "exec sleep 600";
  RunCommand stopped;
  stopped.RunChild(slow, RCO_USE_STDOUT, fds, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  // RCO_USE_STDOUT connects only the child's input, so there is no end to read from.
  EXPECT_EQ(fds[0], -1);
  Pid p;
  // This has to be asked before the child is stopped and collected, since WaitChild sets the
  // runner's pid back to 0.
  EXPECT_EQ(p.CheckID(stopped.GetPid()), 1);
  stopped.StopChild();
  EXPECT_EQ(stopped.WaitChild(), 0);
  close(fds[1]);
  EXPECT_EQ(p.GetID(), static_cast<int>(getpid()));
}

TEST(RunCommandIo, LinesAndErrorOutput) {
  RunArgv argv;
  argv << "/bin/sh" << "-c" << "printf 'one\\n\\ntwo'";
  RunCommandIo io;
  Error e;
  io.RunChild(argv, RCO_AS_SHELL, &e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  StrBuf line, buf;
  std::vector<std::string> lines;
  // Five reads meet three lines. The unfinished third one gets a newline added, and the two reads
  // after the end give a lone newline each.
  for (int i = 0; i < 5; ++i) {
    int n = io.ReadLine(line, buf, &e);
    EXPECT_EQ(n, static_cast<int>(line.Length()));
    lines.emplace_back(line.Text());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "\n", "two\n", "\n", "\n"}));
}

TEST(RunCommandIo, ReadErrorGivesTheOutputOfAFailedChild) {
  struct Case {
    const char* script;
    bool failed;
  } cases[] = {{"echo fine", false}, {"echo broken; exit 1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunArgv argv;
    argv << "/bin/sh" << "-c" << c.script;
    RunCommandIo io;
    Error e;
    io.RunChild(argv, RCO_AS_SHELL, &e);
    ASSERT_FALSE(e.Test()) << Fmt(e);
    // ReadError waits for the child, so the exit code is settled when it returns. The text belongs
    // to io and must be used while io exists.
    StrPtr* text = io.ReadError(&e);
    EXPECT_FALSE(e.Test()) << Fmt(e);
    if (c.failed) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text->Text(), "broken");
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
}

TEST(RunCommand, TheOpenerTakesOnlyWebAddresses) {
  // The address with a line break has an accepted scheme and is refused for the control character
  // alone; the empty one has no scheme at all.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/tmp/x.sh", "http://a\nb", ""}) {
    SCOPED_TRACE(url);
    // Starting from 0 shows that the flag is set even when the address is refused.
    int canLaunch = 0;
    Error e;
    StrRef u(url);
    EXPECT_EQ(RunCommand::RunShell(&u, canLaunch, &e), -1);
    EXPECT_EQ(canLaunch, 1);
    EXPECT_TRUE(e.CheckId(MsgSupp::OpenerRefused)) << Fmt(e);
  }
  EXPECT_EQ(CreateFullPathToApplicationBundle("/Applications/X.app"), nullptr);
  EXPECT_FALSE(RunCommandInNewTerminal("true"));
}

class PipeIoTest : public TestDir {};

TEST_F(PipeIoTest, LinesWithoutTheirNewline) {
  // An ordinary file takes the place of the pipe. Its last line has no newline, which tests the
  // end of input as well.
  Put(Path("pipe"), "one\n\ntwo");
  PipeIo io(StrRef(Path("pipe").c_str()));
  StrBuf line, buf;
  Error e;
  EXPECT_EQ(io.ReadLine(line, buf, &e), 0) << "not open yet";
  io.Open(&e);
  ASSERT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(io.ReadLine(line, buf, &e), 3);
  EXPECT_STREQ(line.Text(), "one");
  // This 0 is the empty second line, while the two after "two" mean the end of the file: the
  // result alone does not tell them apart.
  EXPECT_EQ(io.ReadLine(line, buf, &e), 0);
  EXPECT_STREQ(line.Text(), "");
  EXPECT_EQ(io.ReadLine(line, buf, &e), 3);
  EXPECT_STREQ(line.Text(), "two");
  EXPECT_EQ(io.ReadLine(line, buf, &e), 0);
  EXPECT_EQ(io.ReadLine(line, buf, &e), 0);
  // The reads have moved the file position to the end, so the new text lands behind "two" and
  // overwrites nothing.
  io.Write(StrRef("more"), &e);
  EXPECT_EQ(io.Peek(&e), 0);
  io.Close(&e);
  EXPECT_FALSE(e.Test()) << Fmt(e);
  EXPECT_EQ(Get(Path("pipe")), "one\n\ntwomore");
}

}  // namespace

// No child gets the password, under any spelling of its name: the runners
// and the one spawn function start every child without the secret
// variables, and with the rest of the environment.
TEST(RunCommand, NoChildGetsThePassword) {
  const char* kSecret = "CHILD-PW-5e7d";
  setenv("Q7PASSWD", kSecret, 1);
  setenv("q7passwd", kSecret, 1);
  // This name begins with the secret one, so finding it in the child shows that whole names are
  // compared and not just their beginnings.
  setenv("Q7PASSWD_KEPT", "kept", 1);
  struct Case {
    const char* name;
    std::string (*run)();
  } cases[] = {
      {"RunCommandIo", [] {
         RunArgv argv;
         argv << "env";
         RunCommandIo io;
         StrBuf out;
         Error e;
         io.Run(argv, StrRef(""), out, &e);
         return std::string(out.Text(), out.Length());
       }},
      {"RunCommand::Run", [] {
         // Run leaves the child on the parent's standard output, so the script writes its
         // environment to a file where the test can read it.
         char file[] = "/tmp/tavix-env-XXXXXX";
         int fd = mkstemp(file);
         if (fd >= 0) close(fd);
         RunArgv argv;
         argv << "/bin/sh" << "-c" << (std::string("env > ") + file).c_str();
         RunCommand rc;
         Error e;
         rc.Run(argv, &e);
         FILE* f = std::fopen(file, "r");
         std::string text;
         // ch is an int because EOF must differ from every possible byte. If the file could not be
         // opened, the text stays empty and the check for the kept variable fails.
         for (int ch; f && (ch = std::fgetc(f)) != EOF;) text += static_cast<char>(ch);
         if (f) std::fclose(f);
         unlink(file);
         return text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string env = c.run();
    EXPECT_NE(env.find("Q7PASSWD_KEPT=kept"), std::string::npos) << env;
    // The search is for the value, since the secret name also appears inside the name of the kept
    // variable.
    EXPECT_EQ(env.find(kSecret), std::string::npos) << env;
  }
  for (const std::string& entry : ChildEnvironment()) EXPECT_EQ(entry.find(kSecret), std::string::npos) << entry;
  // The environment belongs to the whole test process, so tests that run later would otherwise see
  // these variables.
  unsetenv("Q7PASSWD");
  unsetenv("q7passwd");
  unsetenv("Q7PASSWD_KEPT");
}
