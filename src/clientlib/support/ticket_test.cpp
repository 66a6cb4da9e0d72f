/*
 * Runs the ticket class against real files, each test in a temporary directory of its own that is
 * removed at the end. A test seeds the file or lets an update create it, performs its operations
 * with a new Ticket object for each, then judges the outcome from the raw text of the file or
 * through a second lookup. The later tests let threads and forked processes update one file at
 * once, where a lost entry shows up as a missing line.
 */
#include "clientlib/support/ticket.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

namespace {

// Owns a new directory and the name of a file in it. The file does not exist until Write or an
// update creates it, which the tests for a missing file rely on.
struct TempFile {
  TempFile() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // pointer it returns refers to this local array, and the assignment to dir copies the text out
    // before the array goes away.
    char tmpl[] = "/tmp/tickettestXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/trust";
  }
  // Removing the directory as a whole also takes away a lock file or temporary file that an update
  // left beside the ticket file.
  ~TempFile() { std::system(("rm -rf '" + dir + "'").c_str()); }
  // The stream is a temporary that is flushed and closed at the end of the statement, so a lookup
  // on the next line sees the complete text.
  void Write(const std::string& text) const { std::ofstream(path) << text; }
  std::string Read() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, path;
};

std::string Get(const TempFile& f, const char* port, const char* user, bool anyUser = false) {
  StrBuf p(f.path.c_str());
  Ticket t(&p);
  if (anyUser) t.MatchAnyUser();
  const char* v = t.GetTicket(StrRef(port), StrRef(user));
  return v ? v : "<none>";
}

// An ordinary line splits at its last ':', so "a:b:c" is user "a:b" with value "c", while the
// pseudo-user's line splits at the first and keeps "AB:CD:EF" whole. Port "1666" is looked up as
// "localhost:1666", which is why DEF is found and not the ABC of the unprefixed line. The carriage
// return after DEF must not become part of the value.
TEST(Ticket, LinesSplitByTheirUserKind) {
  TempFile f;
  f.Write("1666=bob:ABC\nlocalhost:1666=bob:DEF\r\nssl:host:1666=**++**:AB:CD:EF\nhost:1666=a:b:c\nnoequals\nx=nocolon\n");
  EXPECT_EQ(Get(f, "1666", "bob"), "DEF");
  EXPECT_EQ(Get(f, "SSL:HOST:1666", "**++**"), "AB:CD:EF");
  EXPECT_EQ(Get(f, "host:1666", "a:b"), "c");
  EXPECT_EQ(Get(f, "x", "nocolon"), "<none>");
  StrBuf p(f.path.c_str());
  Ticket once(&p);
  EXPECT_NE(once.GetTicket(StrRef("host:1666"), StrRef("a:b")), nullptr);
  EXPECT_EQ(once.GetTicket(StrRef("host:1666"), StrRef("a:b")), nullptr);  // one operation per object
}

TEST(Ticket, ListingsShowEveryEntryOrOneUsersEntries) {
  TempFile f;
  f.Write("localhost:1666=bob:B1\r\nssl:h:1667=**++**:AB:CD\nh:1668=Bob:B3\nh:1669=bob:B4\n");
  StrBuf p(f.path.c_str());
  // The buffer starts with text in it to show that a listing appends and does not overwrite.
  StrBuf all("before\n");
  Ticket(&p).List(all);
  EXPECT_STREQ(all.Text(),
               "before\nlocalhost:1666 (bob) B1\nssl:h:1667 (**++**) AB:CD\nh:1668 (Bob) B3\nh:1669 (bob) B4\n");
  // The listing for one user leaves the name out of its lines. The entry of "Bob" must stay out,
  // since only ports are compared without regard to letter case.
  StrBuf mine;
  Ticket(&p).ListUser(StrRef("bob"), mine);
  EXPECT_STREQ(mine.Text(), "localhost:1666 B1\nh:1669 B4\n") << "the user's name byte for byte";
}

TEST(Ticket, AMissingFileOrAFolderIsEmptyAndNeverReported) {
  TempFile f;
  StrBuf missing(f.path.c_str());
  EXPECT_EQ(Get(f, "1666", "bob"), "<none>");
  StrBuf listed;
  Ticket(&missing).List(listed);
  EXPECT_STREQ(listed.Text(), "");

  // Here the path is the directory itself. The update has to leave the error clear and the
  // directory in place, without renaming a new file over it.
  StrBuf folder(f.dir.c_str());
  Ticket update(&folder);
  Error e;
  update.UpdateTicket(StrRef("1666"), StrRef("bob"), StrRef("X"), 0, &e);
  EXPECT_FALSE(e.Test());
  struct stat st {};
  ASSERT_EQ(stat(f.dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(access((f.dir + ".lck").c_str(), F_OK), 0) << "no lock taken for a folder";
}

// "******" stands for every user only when the program itself asks for it:
// a user name from outside must never reach another user's ticket.
TEST(Ticket, TheWildcardUserMatchesOnlyForInternalCallers) {
  TempFile f;
  // Bob's entry stands before the wildcard entry of the same port, so the expected values tell
  // apart a match on the first entry from a match on the wildcard's own entry.
  f.Write("localhost:1666=bob:BOB\nlocalhost:1666=******:ANY\nother:1=carol:CAROL\n");
  struct Case {
    const char* name;
    const char* port;
    const char* user;
    bool anyUser;
    const char* expected;
  } cases[] = {
      {"asked for by the program: first entry of the port", "1666", "******", true, "BOB"},
      {"an entry of the wildcard serves any user when asked", "other:1", "******", true, "CAROL"},
      {"a wildcard entry matches an unknown user when asked", "1666", "mallory", true, "ANY"},
      {"from outside the wildcard is only a name", "other:1", "******", false, "<none>"},
      {"from outside a wildcard entry serves nobody else", "1666", "mallory", false, "<none>"},
      {"from outside the literal name still finds its own entry", "1666", "******", false, "ANY"},
      {"ordinary users are unaffected", "1666", "bob", false, "BOB"},
  };
  // Every case gets a new Ticket inside Get, so a wildcard request made for one case cannot carry
  // over to the next.
  for (const Case& c : cases) EXPECT_EQ(Get(f, c.port, c.user, c.anyUser), c.expected) << c.name;

  StrBuf p(f.path.c_str());
  Ticket outside(&p);
  Error e;
  // Without MatchAnyUser the removal looks for an entry with that literal name. Port other:1 has
  // none, so nothing is removed and no error is raised.
  outside.UpdateTicket(StrRef("other:1"), StrRef("******"), StrRef("X"), 1, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(Get(f, "other:1", "carol"), "CAROL") << "a removal from outside cannot reach every user";
  Ticket internal(&p);
  internal.MatchAnyUser();
  internal.UpdateTicket(StrRef("other:1"), StrRef("******"), StrRef("X"), 1, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(Get(f, "other:1", "carol"), "<none>");
}

TEST(Ticket, UpdatesKeepOrderWriteOwnerOnlyAndRefuseControlCharacters) {
  TempFile f;
  f.Write("a:1=u:1\nb:2=u:2\nc:3=u:3\n");
  StrBuf p(f.path.c_str());
  // Runs one update on a new Ticket and hands back its Error, so that each step can be checked
  // separately.
  auto update = [&](const char* port, const char* user, const char* value, int remove) {
    Ticket t(&p);
    Error e;
    t.UpdateTicket(StrRef(port), StrRef(user), StrRef(value), remove, &e);
    return e;
  };
  // The three steps cover replacing, adding and removing. The entry for b:2 changes where it
  // stands, d:4 goes to the end and a:1 disappears, which gives the order b, c, d expected below.
  EXPECT_FALSE(update("b:2", "u", "two", 0).Test());
  EXPECT_FALSE(update("d:4", "u", "4", 0).Test());
  EXPECT_FALSE(update("a:1", "u", "", 1).Test());
  EXPECT_EQ(f.Read(), "b:2=u:two\nc:3=u:3\nd:4=u:4\n");
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  // The mask selects the permission bits of group and others, and all of them must be off in the
  // file that replaced the seeded one.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_NE(access((f.path + ".lck").c_str(), F_OK), 0);

  // Stored as given, the line break in this value would end the entry early and make "e:6=evil:1"
  // an entry of its own. The update must be refused as a whole, leaving the file as it was.
  Error bad = update("e:5", "u", "x\ne:6=evil:1", 0);
  EXPECT_TRUE(bad.CheckIds(MsgSupp::TicketBadValue));
  EXPECT_EQ(f.Read(), "b:2=u:two\nc:3=u:3\nd:4=u:4\n");

  // Entries the line format cannot keep as given are refused, not stored
  // to be read back as another user.
  struct Case {
    const char* user;
    const char* value;
    bool stored;
  } colons[] = {
      {"u", "a:b", false},          // would read as user "u:a"
      {"**++**", "AB:CD", true},    // pseudo-users run to the first ':'
      {"**++**x:y", "AB", false},   // would read as user "**++**x"
      {"dom:user", "T", true},      // an ordinary user may hold ':'
  };
  for (const auto& c : colons) {
    // The cases share one port but name different users, so a stored entry does not replace that
    // of an earlier case.
    Error e = update("f:7", c.user, c.value, 0);
    EXPECT_EQ(!e.Test(), c.stored) << c.user << " " << c.value;
    if (!c.stored) {
      EXPECT_TRUE(e.CheckIds(MsgSupp::TicketColon));
    } else {
      // Acceptance alone proves little: the entry must also read back under the same user with the
      // same value.
      EXPECT_EQ(Get(f, "f:7", c.user), c.value);
    }
  }
}

// A server names the user of each login: however many it names, the file
// keeps a bounded number of entries for that server, the latest among them,
// and every other server's entries.
TEST(Ticket, EachServerKeepsABoundedNumberOfUsers) {
  TempFile f;
  // The entry of another server comes first in the file, where it would be the first to go if the
  // limit counted entries without regard to their port.
  f.Write("other:1=bob:B\n");
  StrBuf p(f.path.c_str());
  // With the limit of 16 this makes 21 logins, u0 to u20. The five earliest, u0 to u4, are pushed
  // out and u5 to u20 remain.
  const int logins = Ticket::kUsersPerServer + 5;
  for (int i = 0; i < logins; ++i) {
    Ticket t(&p);
    Error e;
    std::string user = "u" + std::to_string(i);
    t.UpdateTicket(StrRef("srv:1666"), StrRef(user.c_str()), StrRef("T"), 0, &e);
    ASSERT_FALSE(e.Test());
  }
  // One user of the full server logs in again: it keeps its place.
  {
    Ticket t(&p);
    Error e;
    t.UpdateTicket(StrRef("srv:1666"), StrRef("u10"), StrRef("AGAIN"), 0, &e);
  }
  std::string text = f.Read();
  // 16 entries of the full server and one of the other make 17 lines. The repeated login of u10
  // must neither add a line nor push out u5.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), Ticket::kUsersPerServer + 1);
  EXPECT_EQ(Get(f, "other:1", "bob"), "B");
  // u4 and u5 lie on either side of the cut, so an error of one in the limit fails one of these
  // two checks.
  EXPECT_EQ(Get(f, "srv:1666", "u4"), "<none>");
  EXPECT_EQ(Get(f, "srv:1666", "u5"), "T");
  EXPECT_EQ(Get(f, "srv:1666", "u10"), "AGAIN");
  std::string last = "u" + std::to_string(logins - 1);
  EXPECT_EQ(Get(f, "srv:1666", last.c_str()), "T");
}

TEST(Ticket, ConcurrentUpdatesLoseNothing) {
  TempFile f;
  StrBuf p(f.path.c_str());
  std::vector<std::thread> threads;
  // Each thread takes its own copy of i, because the loop goes on changing the variable while the
  // threads run. The 8 threads write 10 ports each, all different, such as "h3:7", so every update
  // must add a line.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        Ticket t(&p);
        Error e;
        std::string port = "h" + std::to_string(i) + ":" + std::to_string(j);
        t.UpdateTicket(StrRef(port.c_str()), StrRef("u"), StrRef("v"), 0, &e);
        EXPECT_FALSE(e.Test());
      }
    });
  // All threads must have ended before the file is read, and before the path and directory they
  // use are destroyed.
  for (auto& t : threads) t.join();
  std::string text = f.Read();
  // An update that worked from an outdated copy of the file would drop another thread's line and
  // leave fewer than 8 * 10 = 80.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
}

// Separate processes serialise on the lock file: each one reads the file
// another has just replaced, so no entry is lost.
TEST(Ticket, ForkedProcessesUpdatingAtOnceLoseNothing) {
  TempFile f;
  constexpr int kProcesses = 4, kEach = 15;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StrBuf p(f.path.c_str());
      // A failed expectation inside a child would not reach the parent's test result, so failures
      // are counted and passed on through the exit status.
      int failures = 0;
      for (int j = 0; j < kEach; ++j) {
        Ticket t(&p);
        Error e;
        std::string port = "p" + std::to_string(i) + ":" + std::to_string(j);
        t.UpdateTicket(StrRef(port.c_str()), StrRef("u"), StrRef("v"), 0, &e);
        failures += e.Test() ? 1 : 0;
      }
      // _exit ends the child without running destructors. A normal return would run the TempFile
      // destructor and delete the directory that the parent and the other children still use, and
      // would continue the test run in the child.
      _exit(failures ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself, so WIFEXITED is tested
    // first; a child killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = f.Read();
  // Looks for each of the 4 * 15 = 60 lines by its text, so a failure names the entry that was
  // lost.
  for (int i = 0; i < kProcesses; ++i)
    for (int j = 0; j < kEach; ++j) {
      std::string line = "p" + std::to_string(i) + ":" + std::to_string(j) + "=u:v\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
