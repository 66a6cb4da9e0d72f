// The budget of a received file as a property: whatever sequence of data,
// seeks, writes and copies of the local copy a server's messages turn
// into, the bytes that reach the file are at most 64 times the data
// received plus the local copy reused, none lands past the size the open
// declared, a write refused reaches nothing, and a file assembled so is
// whole exactly when it holds the size its open declared.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "clientlib/client/client.h"
#include "clientlib/client/gate/clientfile.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/fileio.h"
#include "harness/run.h"

namespace {

// A binary file that counts what reaches it: the bytes, and the end of the
// furthest write.
class CountedFile : public FileIOBinary {
public:
  CountedFile() { type = FST_BINARY; }
  void Seek(offL_t offset, Error *e) override {
    FileIOBinary::Seek(offset, e);
    at = offset;
  }
  void Write(const char *buf, int len, Error *e) override {
    FileIOBinary::Write(buf, len, e);
    if (e->Test())
      return;
    at += len;
    bytes += len;
    furthest = std::max(furthest, at);
  }
  int64_t at = 0, bytes = 0, furthest = 0;
};

TEST(ReceivedFileBudget, WhateverIsWrittenStaysWithinTheBudget) {
  std::mt19937 random(1998);
  const std::string data(600, 'd');
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    harness::TempDir dir;
    int64_t localSize = random() % 3000;
    harness::WriteFile(dir / "local", std::string(static_cast<size_t>(localSize), 'l'));
    std::unique_ptr<FileSys> local = FileSys::CreateUPtr(FST_BINARY);
    local->Set((dir / "local").c_str());
    Error e;
    local->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test());
    auto made = std::make_unique<CountedFile>();
    CountedFile *counted = made.get();
    made->Set((dir / "new").c_str());
    made->Open(FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
    int64_t declared = random() % 3 == 0 ? 0 : 1 + random() % 4000;
    Client client;
    ClientFile cf;
    cf.Receive(std::move(made), declared);
    cf.Assembled();
    int64_t received = 0, reused = 0;
    for (int step = 0; step < 40; ++step) {
      Error own;
      int64_t before = counted->bytes;
      switch (random() % 5) {
      case 0: {
        int64_t n = random() % 200;
        cf.Received(n);
        received += n;
        break;
      }
      case 1:
        cf.Reuses(localSize);
        reused = localSize;
        break;
      case 2:
        cf.Seek(random() % 5000, &own);
        break;
      case 3: {
        int len = static_cast<int>(random() % data.size());
        bool put = cf.Put(&client, data.data(), len, &own);
        EXPECT_EQ(put, !own.Test());
        if (!put)
          EXPECT_EQ(counted->bytes, before) << "a refused put wrote";
        break;
      }
      default: {
        int64_t len = random() % 4 == 0 ? -1 : random() % 3000;
        cf.CopyIn(&client, *local, random() % (localSize + 1), len,
                  random() % 5000, &own);
        break;
      }
      }
      EXPECT_LE(counted->bytes, ClientFile::kAssemblyFactor * (received + reused));
      if (declared > 0)
        EXPECT_LE(counted->furthest, declared);
    }
    Error closed;
    cf.Close(&closed);
    ASSERT_FALSE(closed.Test());
    struct stat st {};
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    Error whole;
    cf.WholeAsDeclared(&client, &whole);
    EXPECT_EQ(whole.Test(), declared > 0 && st.st_size != declared)
        << st.st_size << " bytes, " << declared << " declared";
    Error ignored;
    local->Close(&ignored);
  }
}

} // namespace
