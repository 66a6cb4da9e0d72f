#include "core/builtins/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace builtins {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesWhatItHoldsExactlyOnce) {
  int first = openNull();
  int second = openNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    Fd held(first);
    Fd other(second);
    held = std::move(other);  // closes first, takes second
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(held.get(), second);
    EXPECT_FALSE(other.valid());
    Fd moved(std::move(held));
    EXPECT_EQ(moved.get(), second);
    EXPECT_FALSE(held.valid());
  }
  EXPECT_FALSE(isOpen(second));

  int kept = openNull();
  {
    Fd owner(kept);
    EXPECT_EQ(owner.release(), kept);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(isOpen(kept));
  Fd again(kept);
  again.reset(kept);  // holding the same descriptor again must not close it
  EXPECT_TRUE(isOpen(kept));
  again.reset();
  EXPECT_FALSE(isOpen(kept));
}

void ignoreSignal(int) {}

// A pipe holds far less than the text, so the writer blocks again and again
// while the reader drains it and interrupts the writer with a signal between
// reads; every byte must still arrive once and in order.
TEST(WriteAll, InterruptedAndPartialWritesDeliverEverything) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked write returns early
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  std::string text;
  for (int i = 0; text.size() < (4 << 20); ++i) text += std::to_string(i) + ",";

  Error written;
  std::thread writer([&] {
    written = WriteAll(writeEnd.get(), text, "the pipe");
    writeEnd.reset();
  });
  pthread_t writerThread = writer.native_handle();
  std::string received;
  char buffer[4096];
  bool writing = true;
  while (true) {
    if (writing) pthread_kill(writerThread, SIGUSR1);
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buffer, size_t(n));
    if (received.size() == text.size()) writing = false;  // the writer may be gone
  }
  writer.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(written.ok()) << written.Message();
  EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes arrived";
}

// A file size limit cuts the first write short and refuses the next: the
// failure names the file and keeps its errno, after everything that fitted.
TEST(WriteAll, FailureAfterAShortWriteIsReported) {
  char path[] = "/tmp/tavix-writeall-XXXXXX";
  Fd file(mkstemp(path));
  ASSERT_TRUE(file.valid());
  unlink(path);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Error err = WriteAll(file.get(), std::string(5000, 'x'), "big.bin");
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);

  EXPECT_EQ(err.Errno(), EFBIG);
  EXPECT_EQ(err.Message().rfind("write big.bin: ", 0), 0u) << err.Message();
  EXPECT_EQ(lseek(file.get(), 0, SEEK_END), 1000);
  EXPECT_TRUE(WriteAll(file.get(), "", "big.bin").ok());
}

}  // namespace
}  // namespace builtins
