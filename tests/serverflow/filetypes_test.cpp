// Every kind of file the client keeps goes to the server and back: added
// with its type in one workspace, submitted, synced into a second
// workspace, and compared there byte for byte with what the user made,
// the header of a file of two forks, modes and link targets included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness/forks.h"
#include "q7server/depot.h"
#include "serverflow/flow.h"

namespace {

using namespace serverflow;

// Each entry below a root but the repository's folder: its kind, bytes or
// target and, for a file, whether its owner may run it.
std::map<std::string, std::string> entries(const std::string& root) {
  std::map<std::string, std::string> out;
  forEachEntry(root, [&](const fs::directory_entry& entry) {
    std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      struct stat st {};
      stat(entry.path().c_str(), &st);
      out[rel] = std::string((st.st_mode & S_IXUSR) ? "program " : "file ") + readFile(entry.path().string());
    }
  });
  return out;
}

class FileTypes : public DepotFixture {};

TEST_F(FileTypes, EveryKindOfFileComesBackByteForByte) {
  Json clients = Json::array();
  for (const char* name : {"ws", "ws2"}) {
    fs::create_directories(root(name));
    clients.push_back({{"Client", name}, {"Root", root(name)}, {"View", {std::string("//depot/... //") + name + "/..."}}});
  }
  StartServer(Json::array(), clients);

  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  std::string resource(150000, '\0');  // past what a header keeps in memory
  for (size_t i = 0; i < resource.size(); ++i) resource[i] = static_cast<char>(i * 31);
  struct Kind {
    const char* name;  // below the root
    const char* type;
    std::string bytes;
  } kinds[] = {
      {"text.txt", "text", "two lines\nof text\n"},
      {"data.bin", "binary", binary},
      {"unicode.txt", "unicode", "caf\xc3\xa9 \xe2\x82\xac\n"},
      // With a byte-order mark, as files of this type are kept by default
      // (filesys.utf8bom); the server holds the text without it.
      {"utf8.txt", "utf8", "\xef\xbb\xbf\xe2\x9c\x93 checked\n"},
      {"utf16.txt", "utf16", std::string("\xff\xfeh\0i\0\n\0", 8)},
      {"packed.bin", "binary+Z", binary + "tail"},
      {"run.sh", "text+x", "#!/bin/sh\necho ran\n"},
      {"tool", "binary+x", "\x7f" "ELF" + binary.substr(0, 1000)},
      {"fork.rsrc", "resource", binary.substr(500, 3000)},
      {"art/icon", "apple", "the data fork\n"},
      {"link", "symlink", ""},
  };
  const std::string header = harness::ForkStream(harness::kAppleDouble, {{2, resource}, {9, std::string(32, 'f')}});
  for (const Kind& k : kinds) {
    std::string path = root("ws") + "/" + k.name;
    if (std::string(k.type) == "symlink") {
      ASSERT_EQ(symlink("art/icon", path.c_str()), 0);
      continue;
    }
    fs::create_directories(fs::path(path).parent_path());
    harness::WriteFile(path, k.bytes);
    if (std::string(k.type).find("+x") != std::string::npos) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
  }
  harness::WriteFile(root("ws") + "/art/%icon", header);
  const std::map<std::string, std::string> made = entries(root("ws"));

  for (const Kind& k : kinds) {
    RunResult added = Run({"q7", "add", "-t", k.type, k.name});
    EXPECT_EQ(added.status, 0) << k.name << "\n" << added.out << added.err;
  }
  RunResult submitted = Run({"q7", "submit", "-d", "every kind of file"});
  ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err << testing::PrintToString(server_->Errors());

  // What the server holds is what travels: the stream of both forks, the
  // compressed file compressed, the others as made.
  std::map<std::string, Json> held;
  Json depot = state();
  for (const Json& f : depot["files"]) held[f["depotFile"]] = f;
  EXPECT_EQ(held["//depot/art/icon"]["digest"],
            q7server::Md5Hex(harness::ForkStream(harness::kAppleSingle, {{2, resource}, {9, std::string(32, 'f')}, {1, "the data fork\n"}})));
  EXPECT_NE(held["//depot/packed.bin"]["size"], binary.size() + 4);
  EXPECT_EQ(held["//depot/data.bin"]["digest"], q7server::Md5Hex(binary));

  RunResult made2 = Run({"create", "workspace", root("ws2")}, "ws2");
  ASSERT_EQ(made2.status, 0) << made2.out << made2.err;
  RunResult synced = Run({"q7", "sync"}, "ws2");
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  std::map<std::string, std::string> back = entries(root("ws2"));
  for (const auto& [name, entry] : made) {
    auto it = back.find(name);
    ASSERT_NE(it, back.end()) << name;
    EXPECT_TRUE(it->second == entry) << name << ": " << it->second.size() << " bytes back, " << entry.size() << " made";
  }
  EXPECT_EQ(back.size(), made.size());
}

}  // namespace
