/*
 * Exercises the prompts, the text helpers and the key/value tables against real descriptors:
 * pipes, files and pseudo-terminals take the place of standard input. Standard input, the prompt
 * mode and the colour switch belong to the whole process, so small guard objects change them for
 * one scope and put the old value back on destruction, also when an ASSERT leaves the test early.
 * Output is captured and compared as exact text in most table and prompt tests.
 */
#include "core/print/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/builtins/color.h"
#include "harness/run.h"

namespace print {
namespace {

// Puts descriptor fd on standard input for one test and restores the old one.
class StdinFrom {
 public:
  // Takes ownership of fd: once dup2 has copied it onto standard input the original is closed. The
  // old standard input is duplicated first, in the initialiser, because dup2 replaces it.
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

// A pipe holding `data` on standard input; the write end is closed when
// closeWriter is set, so readers see the end of input after the data.
struct PipedStdin {
  // The data is written before anything reads the pipe, so it has to fit into the pipe's buffer or
  // the write would block the test.
  explicit PipedStdin(const std::string& data, bool closeWriter = true) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    writer = fds[1];
    if (closeWriter) {
      close(writer);
      writer = -1;
    }
    stdin_.emplace(fds[0]);
  }
  ~PipedStdin() {
    stdin_.reset();
    if (writer >= 0) close(writer);
  }
  int writer = -1;

 private:
  // Optional because the pipe has to exist before its read end can be handed to StdinFrom.
  std::optional<StdinFrom> stdin_;
};

// The old mode is read in the initialiser, which runs before the body sets the new one.
class PromptModeGuard {
 public:
  explicit PromptModeGuard(std::string mode) : saved_(PromptMode()) { SetPromptMode(std::move(mode)); }
  ~PromptModeGuard() { SetPromptMode(saved_); }

 private:
  std::string saved_;
};

class ColorGuard {
 public:
  explicit ColorGuard(bool on) : saved_(builtins::ColorEnabled()) { builtins::SetColorEnabled(on); }
  ~ColorGuard() { builtins::SetColorEnabled(saved_); }

 private:
  bool saved_;
};

// Stops at end of input or at the first failed read. On a blocking descriptor whose other end
// stays open it would wait forever.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(StdinFromPipe, EmptyPipeGivesEmptyTextAndNoError) {
  PipedStdin in("");
  auto got = StdinFromPipe();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "");
}

// The size is only bounded, not fixed, since one read may return less than it was asked for. The
// alphabet pattern exposes lost or shifted bytes: 4096 is 14 more than a multiple of 26, so a
// second full block would start with "o", not "a".
TEST(StdinFromPipe, ReturnsOnlyTheFirstReadOfAtMost4096Bytes) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>('a' + i % 26);
  PipedStdin in(data);
  auto got = StdinFromPipe();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_FALSE(got->empty());
  ASSERT_LE(got->size(), 4096u);
  EXPECT_EQ(*got, data.substr(0, got->size()));
  // The rest stays unread on standard input.
  EXPECT_EQ(readAll(STDIN_FILENO), data.substr(got->size()));
}

// The descriptor is valid but open for writing only, so read(2) itself fails; this is the error
// path, not end of input.
TEST(StdinFromPipe, UnreadableStdinIsAnError) {
  StdinFrom in(open("/dev/null", O_WRONLY));
  auto got = StdinFromPipe();
  EXPECT_FALSE(got.ok());
}

TEST(AllowPrompt, FollowsTheModeAndWhetherStdinIsATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct Case {
    const char* mode;
    bool terminal;
    bool want;
  };
  // Only "auto" changes its answer with the kind of standard input. "sometimes" stands for an
  // unknown mode and is refused even on a terminal.
  const Case cases[] = {
      {"always", false, true}, {"always", true, true}, {"auto", true, true},  {"auto", false, false},
      {"never", true, false},  {"never", false, false}, {"sometimes", true, false},
  };
  for (const Case& c : cases) {
    PromptModeGuard mode(c.mode);
    // StdinFrom closes the descriptor it is given, so the slave is duplicated to stay usable for
    // later cases.
    StdinFrom in(c.terminal ? dup(slave) : open("/dev/null", O_RDONLY));
    EXPECT_EQ(AllowPrompt(), c.want) << c.mode << (c.terminal ? " on a terminal" : " on a file");
  }
  close(master);
  close(slave);
}

TEST(StdinString, RefusedPromptsFailBeforeReading) {
  harness::TempDir dir;
  harness::WriteFile(dir / "answers", "yes\n");
  // "auto" refuses here because standard input is a regular file. The file is opened anew in each
  // round, so reading starts at offset 0.
  for (const char* mode : {"never", "auto"}) {
    PromptModeGuard guard(mode);
    StdinFrom in(open((dir / "answers").c_str(), O_RDONLY));
    harness::CaptureStdout capture;
    auto line = StdinString("Continue?");
    auto secret = StdinSecret("Password:");
    EXPECT_EQ(capture.Take(), "") << mode;  // not even the label
    ASSERT_FALSE(line.ok()) << mode;
    EXPECT_EQ(line.error().Message(), "process called with --no-prompt");
    ASSERT_FALSE(secret.ok()) << mode;
    EXPECT_EQ(secret.error().Message(), "process called with --no-prompt");
    EXPECT_EQ(readAll(STDIN_FILENO), "yes\n") << mode;  // nothing consumed
  }
}

// Two calls share one descriptor: the second finds "second" only if the first stopped right after
// its newline. Its empty label adds nothing to the output, and the "\r" before the newline is
// trimmed with the other blanks.
TEST(StdinString, AlwaysReadsAFileAndTrimsTheLine) {
  harness::TempDir dir;
  harness::WriteFile(dir / "answers", "  first answer \t\r\nsecond\n");
  PromptModeGuard mode("always");
  StdinFrom in(open((dir / "answers").c_str(), O_RDONLY));
  harness::CaptureStdout capture;
  auto first = StdinString("Name:");
  auto second = StdinString("");
  EXPECT_EQ(capture.Take(), "Name: ");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "first answer");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, "second");
}

TEST(StdinString, InputWithoutNewlineFails) {
  PromptModeGuard mode("always");
  PipedStdin in("no newline here");
  harness::CaptureStdout capture;
  auto got = StdinString("");
  capture.Take();
  EXPECT_FALSE(got.ok());
}

// The master side of the pseudo-terminal plays the keyboard and screen, the slave side is the
// terminal StdinSecret reads from. The slave stays open here so its settings can be compared
// before and after the call.
TEST(StdinSecret, ReadsWithEchoOffAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  PromptModeGuard mode("auto");
  StdinFrom in(dup(slave));

  // Types the secret once echo is off, as a user would after the label.
  std::atomic<bool> returned{false};
  // Typing before echo is off would send the secret back to the master and fail the last check, so
  // the thread polls the slave's settings first. The returned flag ends the polling if StdinSecret
  // comes back early; otherwise join would hang.
  std::thread typist([master, slave, &returned] {
    termios now{};
    while (!returned && tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO)) std::this_thread::yield();
    if (!returned) {
      EXPECT_EQ(write(master, "hunter2\n", 8), 8);
    }
  });
  harness::CaptureStdout capture;
  auto got = StdinSecret("Password:");
  returned = true;
  std::string out = capture.Take();
  typist.join();

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hunter2");
  EXPECT_EQ(out, "Password: \n");
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);

  // Nothing of the secret came back on the terminal.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // The slave is still open, so a blocking read of the drained master would never finish; in
  // non-blocking mode it fails and readAll returns.
  EXPECT_EQ(readAll(master).find("hunter2"), std::string::npos);
  close(master);
  close(slave);
}

// "always" passes the prompt check, so the failure comes from asking a pipe for terminal settings.
// With no label, the output is just the newline that closes the prompt line.
TEST(StdinSecret, FailsWhenStdinIsNoTerminal) {
  PromptModeGuard mode("always");
  PipedStdin in("secret\n");
  harness::CaptureStdout capture;
  auto got = StdinSecret("");
  EXPECT_EQ(capture.Take(), "\n");
  EXPECT_FALSE(got.ok());
}

TEST(WrapStringWithIndent, CutsAtBlanksOrInsideLongWords) {
  struct Case {
    const char* name;
    std::string input;
    builtins::Int width;
    std::string indent;
    std::string want;
  };
  // Widths count bytes. In "abcd efgh ijkl" with width 9 the blank at offset 9 is found because
  // ten bytes are searched, so the first line is exactly nine bytes long. Each "é" takes two
  // bytes, so width 3 has room for one.
  const Case cases[] = {
      {"three words", "abcd efgh ijkl", 9, "  ", "  abcd efgh\n  ijkl"},
      {"long word", "abcdefghijklmnopqrst", 8, "", "abcdefgh\nijklmnop\nqrst"},
      {"fits", "short", 10, "> ", "> short"},
      {"zero width unchanged", "a b c", 0, "  ", "a b c"},
      {"negative width unchanged", "a b c", -3, "  ", "a b c"},
      {"runs of blanks trimmed", "one   two   three", 5, "", "one\ntwo\nthree"},
      {"empty input", "", 4, "  ", "  "},
      {"never splits a character", "ééééé", 3, "", "é\né\né\né\né"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapStringWithIndent(c.input, c.width, c.indent), c.want) << c.name;
  }
}

TEST(ShortenPrintableHash, KeepsSixCharactersAtEachEnd) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {hash, "012345...abcdef"},
      {"0123456789ab", "0123456789ab"},
      {"0123456789abc", "012345...789abc"},
      {"", ""},
      // Characters, not bytes: 12 two-byte characters stay whole, 13 are shortened.
      {"éééééééééééé", "éééééééééééé"},
      {"αβγδεζηθικλμν", "αβγδεζ...θικλμν"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortenPrintableHash(c.input), c.want) << c.input;
  }
  // Six characters, three dots and six characters make 15 bytes, as this hash is plain ASCII.
  EXPECT_EQ(ShortenPrintableHash(hash).size(), 15u);
}

struct Sample {
  std::string Repository;
  builtins::Int Count = 0;
  bool Dirty = false;
  std::string Note;
  std::vector<std::string> Tags;
  template <class V>
  void Fields(V& v) {
    v("Repository", "repository", Repository);
    v("Count", "count", Count);
    v("Dirty", "dirty", Dirty);
    // kPrintOmitEmpty is the flag the table looks at: it drops the row while Note is empty.
    v("Note", "note", Note, builtins::kOmitEmpty | builtins::kPrintOmitEmpty);
    v("Tags", "tags", Tags);
  }
};

struct Tiny {
  std::string Id;
  template <class V>
  void Fields(V& v) {
    v("Id", "id", Id);
  }
};

std::string captureTable(auto&& print) {
  harness::CaptureStdout capture;
  print();
  return capture.Take();
}

// "Repository" has 10 characters, so values start at column 12: "Count" is followed by 10 - 5 + 2
// = 7 blanks. The false Dirty row is still printed later, because omission applies to strings
// alone.
TEST(PrintKeyValueTable, AlignsValuesAfterTheLongestName) {
  ColorGuard color(false);
  Sample sample{"main", 42, true, "", {"a", "b"}};
  EXPECT_EQ(captureTable([&] { PrintKeyValueTable(sample); }),
            "Name        Value\n"
            "---         ---\n"
            "Repository  main\n"
            "Count       42\n"
            "Dirty       true\n"
            "Tags        [a b]\n");
  sample.Note = "kept when not empty";
  sample.Dirty = false;
  EXPECT_NE(captureTable([&] { PrintKeyValueTable(sample); }).find("Dirty       false\nNote        kept when not empty\n"),
            std::string::npos);
}

// The longest name has 2 characters, fewer than the heading "Name". The heading's padding is held
// at 0 instead of letting the unsigned subtraction wrap, which gives "NameValue".
TEST(PrintKeyValueTable, ShortNamesGetNoNegativePadding) {
  ColorGuard color(false);
  EXPECT_EQ(captureTable([] { PrintKeyValueTable(Tiny{"x"}); }),
            "NameValue\n"
            "--- ---\n"
            "Id  x\n");
}

// The heading text carries its own newline on both sides and another follows it, hence the blank
// lines around "Entry". The closing "---" is written after the loop, so an empty list prints it
// alone.
TEST(PrintKeyValueTable, ListsNumberEachEntry) {
  ColorGuard color(false);
  std::vector<Tiny> list = {{"a"}, {"b"}};
  EXPECT_EQ(captureTable([&] { PrintKeyValueTable(list); }),
            "---\n\nEntry: [#0]\n\nNameValue\n--- ---\nId  a\n"
            "---\n\nEntry: [#1]\n\nNameValue\n--- ---\nId  b\n"
            "---\n");
  EXPECT_EQ(captureTable([] { PrintKeyValueTable(std::vector<Tiny>{}); }), "---\n");
}

TEST(PrintKeyValueTable, ColoursNamesAndHeaders) {
  ColorGuard color(true);
  std::string out = captureTable([] { PrintKeyValueTable(Tiny{"x"}); });
  EXPECT_EQ(out, builtins::Gray("NameValue") + "\n" + builtins::Gray("--- ---") + "\n" + builtins::Blue("Id") + "  x\n");
  // The expected text above is built with the same colour helpers and would also match if they
  // added nothing; this check proves that escape sequences are present.
  EXPECT_NE(out.find("\x1b["), std::string::npos);
}

// Its fields reach different branches of the value writer: an optional, a map, a record inside a
// record, a floating-point number and a variant.
struct Nested {
  std::optional<std::string> Absent;
  std::map<std::string, builtins::Int> Sizes;
  Tiny Inner;
  double Ratio = 0.5;
  std::variant<std::monostate, Tiny> Payload;
  template <class V>
  void Fields(V& v) {
    v("Absent", "absent", Absent);
    v("Sizes", "sizes", Sizes);
    v("Inner", "inner", Inner);
    v("Ratio", "ratio", Ratio);
    v("Payload", "payload", Payload);
  }
};

// A default-constructed variant holds monostate and prints like the absent optional, as <nil>;
// once it holds a Tiny it prints as that record, {y}. The std::map keeps its keys sorted, which
// fixes the order a, b.
TEST(PrintKeyValueTable, WritesNestedValuesInTheirDefaultForm) {
  ColorGuard color(false);
  Nested nested{std::nullopt, {{"a", 1}, {"b", 2}}, {"x"}, 0.5, {}};
  EXPECT_EQ(captureTable([&] { PrintKeyValueTable(nested); }),
            "Name     Value\n"
            "---      ---\n"
            "Absent   <nil>\n"
            "Sizes    map[a:1 b:2]\n"
            "Inner    {x}\n"
            "Ratio    0.5\n"
            "Payload  <nil>\n");
  nested.Payload = Tiny{"y"};
  EXPECT_NE(captureTable([&] { PrintKeyValueTable(nested); }).find("Payload  {y}\n"), std::string::npos);
}

}  // namespace
}  // namespace print
