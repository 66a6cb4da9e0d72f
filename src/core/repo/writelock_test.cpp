/*
 * Checks the writer lock within one process and against a second one. A forked child takes the
 * lock on the same file and keeps it until the test ends it, with two pipes to keep the steps in
 * order. Waits of zero milliseconds make a refused lock fail after a single try.
 */
#include "core/repo/writelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/repo/snapshot.h"
#include "core/repo/testrepo_test.h"

namespace repo {
namespace {

// Another process that holds the writer lock of the common folder until
// Release; the lock it took goes with it when it ends.
class OtherHolder {
 public:
  // Returns only after the child has reported its attempt, so a test can count on the lock being
  // held from here on.
  explicit OtherHolder(const AbsPath& commondir) {
    int locked[2];
    EXPECT_EQ(pipe(locked), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child opens the file itself, since flock ties a lock to the open file description.
      int fd = open(commondir.Join(std::string(kWriterLockFile)).String().c_str(), O_RDWR | O_CREAT, 0644);
      // The child must drop its own copy of the write end, or its read below would never see end
      // of file.
      close(release_[1]);
      char byte = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!write(locked[1], &byte, 1);
      (void)!read(release_[0], &byte, 1);
      // Skips the exit handlers and destructors inherited from the test process.
      _exit(0);
    }
    char byte = 0;
    EXPECT_EQ(read(locked[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    close(locked[0]);
    close(locked[1]);
  }
  ~OtherHolder() { Release(); }
  // Ends the process without unlocking anything itself.
  void Release() {
    // The destructor calls this again after an explicit release; the reset pid makes that a no-op.
    if (pid_ <= 0) return;
    // End of file on this pipe wakes the child, which then exits.
    close(release_[1]);
    close(release_[0]);
    int status = 0;
    // Waiting for the exit means the lock is gone when this returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

TEST(WriterLock, IsTakenOncePerProcessAndLetGoByTheLastRelease) {
  TestRepo test;
  EXPECT_FALSE(HoldsWriterLock(test.repo));
  {
    Result<WriterLock> outer = LockForWriting(test.repo, std::chrono::milliseconds(0));
    ASSERT_TRUE(outer.ok()) << outer.error().Message();
    // A writer called by a writer: no wait, no second lock.
    Result<WriterLock> inner = LockForWriting(test.repo, std::chrono::milliseconds(0));
    ASSERT_TRUE(inner.ok()) << inner.error().Message();
    // The count goes from 2 to 1, so the file stays locked.
    inner->Release();
    EXPECT_TRUE(HoldsWriterLock(test.repo));
    // The move empties the key in outer, so only one of the two objects lowers the count at the
    // end of the block.
    WriterLock moved = std::move(*outer);
    EXPECT_TRUE(HoldsWriterLock(test.repo));
  }
  EXPECT_FALSE(HoldsWriterLock(test.repo));
}

TEST(WriterLock, ASecondWriterGivesUpWithAClearMessageUntilTheFirstEnds) {
  TestRepo test;
  OtherHolder other(test.repo.Commondir);
  Result<WriterLock> refused = LockForWriting(test.repo, std::chrono::milliseconds(0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "the repository " + test.repo.Commondir.String() +
                                           " is busy: another tavix command is changing it; try again when it has "
                                           "finished");
  // A failed attempt leaves no entry among the held locks.
  EXPECT_FALSE(HoldsWriterLock(test.repo));

  // The holder ends without unlocking; the system lets its lock go.
  other.Release();
  Result<WriterLock> taken = LockForWriting(test.repo, std::chrono::milliseconds(0));
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
}

TEST(WriterLock, ReadersNeverWaitForAWriter) {
  TestRepo test;
  OtherHolder other(test.repo.Commondir);
  Result<RepositorySnapshot> snapshot = test.repo.TakeSnapshotWithHead({});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
  EXPECT_FALSE(snapshot->TakenByWriter);
  Result<StatusItems> status = snapshot->Status(StatusFilterDefault, {});
  EXPECT_TRUE(status.ok()) << status.error().Message();
}

}  // namespace
}  // namespace repo
