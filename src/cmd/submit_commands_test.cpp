/*
 * Pins down, with small tables of inputs, how names reported by the server become paths: depot
 * paths taken out of refusal messages, and local or client-syntax names reduced to workspace
 * paths.
 */
#include "cmd/submit_commands.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

// Severity is fixed at 2, so the cases differ only in their two codes and text.
tavix::TavixMessage message(int64_t sub, int64_t unique, std::string text) {
  tavix::TavixMessage m;
  m.SeverityCode = 2;
  m.SubCode = sub;
  m.UniqueCode = unique;
  m.Message = std::move(text);
  return m;
}

TEST(GetFailedFilePathsFromError, OpenElsewhereMessagesGiveTheirDepotPaths) {
  std::vector<tavix::TavixMessage> messages{
      message(293, 6437, "//depot/a.txt#3 - can't add (already opened for edit)"),
      message(293, 6437, "//depot/x - y.txt#1 - already opened"),  // only the last " - " part goes
      message(290, 6434, "//depot/b.png#2 - can't change from change 5 - use 'reopen'"),
      message(290, 6434, "//depot/c#d.bin#4"),  // no separator: the whole text, revision dropped
      message(375, 6519, "//depot/gone.txt - no such file(s)."),  // not an open-elsewhere message
      message(293, 6438, "//depot/near.txt#1 - other code"),
  };
  // Both codes have to match: 293/6438 is left out although it shares 293 with an accepted pair.
  // The revision starts at the last "#"; cutting at the first would turn "//depot/c#d.bin#4" into
  // "//depot/c".
  EXPECT_EQ(GetFailedFilePathsFromError(messages),
            (std::vector<std::string>{"//depot/a.txt", "//depot/x - y.txt", "//depot/b.png", "//depot/c#d.bin"}));
  EXPECT_TRUE(GetFailedFilePathsFromError({}).empty());
}

TEST(WorkspacePathOf, LocalPathsInsideTheWorkspaceOnly) {
  builtins::AbsPath workdir = builtins::NewAbsPath("/w/ws");
  struct Case {
    const char* local;
    const char* path;  // "" when not a workspace file
  } cases[] = {
      {"/w/ws/a.txt", "a.txt"},
      {"/w/ws/art/b.png", "art/b.png"},
      {"/w/ws", ""},
      {"/w/ws/", ""},
      {"/w/wsx/a.txt", ""},  // a sibling with the same prefix
      {"/elsewhere/a.txt", ""},
      {"art/b.png", "art/b.png"},  // already relative
      {"", ""},
  };
  // The streamed input identifies the failing row, and the loop still runs the remaining ones.
  for (const Case& c : cases) EXPECT_EQ(WorkspacePathOf(c.local, workdir).String(), c.path) << c.local;
}

// A "//" name counts only when its first component equals the client, so "//depot/art/a.png" gives
// an empty path instead of being read as workspace-relative. An empty client name matches nothing.
TEST(ClientFileToWorkspacePath, ClientSyntaxOrLocalPath) {
  builtins::AbsPath workdir = builtins::NewAbsPath("/w/ws");
  struct Case {
    const char* clientFile;
    const char* client;
    const char* path;
  } cases[] = {
      {"//ws/art/a.png", "ws", "art/a.png"},
      {"//other/art/a.png", "ws", ""},
      {"//depot/art/a.png", "ws", ""},
      {"/w/ws/art/a.png", "ws", "art/a.png"},
      {"//ws/a.txt", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientFileToWorkspacePath(c.clientFile, c.client, workdir).String(), c.path) << c.clientFile;
  }
}

}  // namespace
}  // namespace cmd
