/* Preloaded into a program under test: when TAVIX_CRASH_AT is N > 0, the
 * process ends with status 86 just before its N-th rename, as if killed
 * there. Every file the repository writes lands through a rename, so N walks
 * through the points between writes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { kCrashStatus = 86 };

static atomic_long renames;

static void step(void) {
  static long crashAt = -1;
  if (crashAt < 0) {
    const char* value = getenv("TAVIX_CRASH_AT");
    crashAt = value ? atol(value) : 0;
  }
  long count = atomic_fetch_add(&renames, 1) + 1;
  if (crashAt > 0 && count == crashAt) _exit(kCrashStatus);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  step();
  return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  step();
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  step();
  return real(fromDir, from, toDir, to, flags);
}
