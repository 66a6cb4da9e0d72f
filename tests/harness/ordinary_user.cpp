/*
 * Runs a test body without root's privileges and brings its outcome back to the calling test. As
 * root, AsOrdinaryUser hands the folder over and forks; the child switches user, runs the body and
 * ends with an exit status, from which the parent fails, skips or passes the test. After the fork
 * the two share no memory, so variables the body sets keep their old values in the caller.
 */
#include "harness/ordinary_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace harness {
namespace {

// Exit statuses of the child beside 0 (every check held) and 1 (one failed).
constexpr int kCannotSwitch = 100;
constexpr int kCannotReach = 101;
constexpr int kThrew = 102;

int failedParts(const ::testing::TestResult& result, int from) {
  int failed = 0;
  for (int i = from; i < result.total_part_count(); ++i) {
    if (result.GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

// Never returns: the child must not go back into the test program, which
// would run the remaining tests a second time.
[[noreturn]] void runAs(uid_t uid, gid_t gid, const std::string& folder, const std::function<void()>& body) {
  // Groups go first: once the user id is no longer root's, the process may not change them. All
  // three ids are set so that no saved id leads back to root.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "cannot become user %u: %s\n", unsigned(uid), std::strerror(errno));
    std::fflush(nullptr);
    _exit(kCannotSwitch);
  }
  // The folder belongs to the user by now, but a parent folder of mode 0700 may still bar the way.
  if (access(folder.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "user %u cannot reach %s (%s): set TMPDIR to a folder every user may enter\n", unsigned(uid),
                 folder.c_str(), std::strerror(errno));
    std::fflush(nullptr);
    _exit(kCannotReach);
  }
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  // Checks that failed before the fork are in this copy of the result too; counting from here
  // leaves them out.
  const int before = result.total_part_count();
  int status = 0;
  try {
    body();
    status = failedParts(result, before) > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the checks threw: %s\n", e.what());
    status = kThrew;
  } catch (...) {
    status = kThrew;
  }
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void AsOrdinaryUser(const std::string& folder, const std::function<void()>& body) {
  if (geteuid() != 0) {
    body();
    return;
  }
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  std::error_code ec;
  // lchown changes a link itself, so the target of a link keeps its owner.
  ASSERT_EQ(lchown(folder.c_str(), uid, gid), 0) << folder << ": " << std::strerror(errno);
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ASSERT_EQ(lchown(it->path().c_str(), uid, gid), 0) << it->path() << ": " << std::strerror(errno);
  }
  // An error turns the iterator into the end iterator, which ends the loop quietly; ec tells that
  // from a finished walk.
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  // Whatever stdio holds now would otherwise be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) runAs(uid, gid, folder, body);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(waited, pid) << "waitpid: " << std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitch) {
    // This returns from AsOrdinaryUser only; statements of the test after the call still run.
    GTEST_SKIP() << "root here cannot become user " << uid << " (a user namespace that maps no other user?)";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the checks run as user " << uid << " ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks run as user " << uid
                                    << " failed; their messages are above (1: a check, " << kCannotReach
                                    << ": the folder out of reach, " << kThrew << ": an exception)";
}

}  // namespace harness
