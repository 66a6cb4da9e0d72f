// A file system that compares names by Unicode rules, for tests: what a
// casefolded ext4 or tmpfs, exFAT, NTFS or macOS volume does, on a kernel
// that has none of them. Entries are kept in a backing folder under the
// names they were made by; a name looked up finds the entry whose name is
// the same once folded: compatibility forms taken to their plain ones
// (NFKC: a full-width letter, a full-width full stop), case folded, every
// character taken to its upper case and back to its lower case (so "ı",
// "ſ" and the Kelvin sign find "i", "s" and "k"), invisible characters
// (a zero-width space) dropped, and trailing dots and spaces dropped. An
// exact name is found first.
//
//   foldfs BACKING MOUNTPOINT
//
// runs in the foreground, single-threaded, with no caching by the kernel
// (every lookup asks this program), and reports the backing entries' inode
// numbers, so that two names of one entry show one identity.
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

static const char *backing;

// The folded form of name, in out (at most size wide characters); -1 when
// the name is not valid UTF-8 (then only the exact name finds it).
static int Fold(const char *name, wchar_t *out, size_t size) {
  UChar given[NAME_MAX + 1], folded[4 * (NAME_MAX + 1)];
  int32_t givenLen = 0, foldedLen = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(given, NAME_MAX + 1, &givenLen, name, -1, &status);
  const UNormalizer2 *nfkcCasefold = unorm2_getNFKCCasefoldInstance(&status);
  if (U_SUCCESS(status))
    foldedLen = unorm2_normalize(nfkcCasefold, given, givenLen, folded, 4 * (NAME_MAX + 1), &status);
  int32_t n = 0;
  if (U_SUCCESS(status)) u_strToWCS(out, (int32_t)size - 1, &n, folded, foldedLen, &status);
  if (U_FAILURE(status)) return -1;
  for (int32_t i = 0; i < n; ++i) out[i] = (wchar_t)towlower(towupper((wint_t)out[i]));
  while (n > 0 && (out[n - 1] == L'.' || out[n - 1] == L' ')) --n;
  out[n] = 0;
  return 0;
}

// Appends to real (a backing path) the name of the entry of that folder
// that name finds: the exact name, else one equal once folded, else name
// itself (where an entry would be made).
static int Step(char *real, size_t size, const char *name) {
  size_t len = strlen(real);
  if (len + 1 + strlen(name) >= size) return -ENAMETOOLONG;
  snprintf(real + len, size - len, "/%s", name);
  struct stat st;
  if (lstat(real, &st) == 0) return 0;
  wchar_t want[NAME_MAX + 1], have[NAME_MAX + 1];
  if (Fold(name, want, NAME_MAX + 1) != 0) return 0;
  real[len] = 0;
  DIR *d = opendir(real);
  const char *found = name;
  char match[NAME_MAX + 1];
  if (d) {
    struct dirent *ent;
    while ((ent = readdir(d)) != NULL) {
      if (Fold(ent->d_name, have, NAME_MAX + 1) == 0 && wcscmp(want, have) == 0) {
        snprintf(match, sizeof match, "%s", ent->d_name);
        found = match;
        break;
      }
    }
    closedir(d);
  }
  snprintf(real + len, size - len, "/%s", found);
  return 0;
}

// The backing path of a path of the mount.
static int Real(const char *path, char *real, size_t size) {
  snprintf(real, size, "%s", backing);
  char copy[PATH_MAX];
  snprintf(copy, sizeof copy, "%s", path);
  char *save = NULL;
  for (char *part = strtok_r(copy, "/", &save); part; part = strtok_r(NULL, "/", &save)) {
    int err = Step(real, size, part);
    if (err) return err;
  }
  return 0;
}

#define REAL(var, path)                            \
  char var[PATH_MAX];                              \
  do {                                             \
    int err_ = Real(path, var, sizeof var);        \
    if (err_) return err_;                         \
  } while (0)

static int Result(int rc) { return rc < 0 ? -errno : 0; }

static void *Init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return NULL;
}

static int GetAttr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (fi) return Result(fstat((int)fi->fh, st));
  REAL(real, path);
  return Result(lstat(real, st));
}

static int ReadLink(const char *path, char *buf, size_t size) {
  REAL(real, path);
  ssize_t n = readlink(real, buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

static int ReadDir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                   enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  REAL(real, path);
  DIR *d = opendir(real);
  if (!d) return -errno;
  struct dirent *ent;
  while ((ent = readdir(d)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = ent->d_ino;
    st.st_mode = (mode_t)DTTOIF(ent->d_type);
    if (fill(buf, ent->d_name, &st, 0, 0)) break;
  }
  closedir(d);
  return 0;
}

static int MkDir(const char *path, mode_t mode) {
  REAL(real, path);
  return Result(mkdir(real, mode));
}

static int Unlink(const char *path) {
  REAL(real, path);
  return Result(unlink(real));
}

static int RmDir(const char *path) {
  REAL(real, path);
  return Result(rmdir(real));
}

static int SymLink(const char *target, const char *path) {
  REAL(real, path);
  return Result(symlink(target, real));
}

static int Rename(const char *from, const char *to, unsigned int flags) {
  REAL(realFrom, from);
  REAL(realTo, to);
  return Result(renameat2(AT_FDCWD, realFrom, AT_FDCWD, realTo, flags));
}

static int Link(const char *from, const char *to) {
  REAL(realFrom, from);
  REAL(realTo, to);
  return Result(link(realFrom, realTo));
}

static int ChMod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (fi) return Result(fchmod((int)fi->fh, mode));
  REAL(real, path);
  return Result(chmod(real, mode));
}

static int ChOwn(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  if (fi) return Result(fchown((int)fi->fh, uid, gid));
  REAL(real, path);
  return Result(lchown(real, uid, gid));
}

static int Truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi) return Result(ftruncate((int)fi->fh, size));
  REAL(real, path);
  return Result(truncate(real, size));
}

static int UTimens(const char *path, const struct timespec ts[2], struct fuse_file_info *fi) {
  if (fi) return Result(futimens((int)fi->fh, ts));
  REAL(real, path);
  return Result(utimensat(AT_FDCWD, real, ts, AT_SYMLINK_NOFOLLOW));
}

static int Create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  REAL(real, path);
  int fd = open(real, fi->flags | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Open(const char *path, struct fuse_file_info *fi) {
  REAL(real, path);
  int fd = open(real, fi->flags | O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int Write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int StatFs(const char *path, struct statvfs *st) {
  (void)path;
  return Result(statvfs(backing, st));
}

static int Release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int FSync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  return Result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static const struct fuse_operations ops = {
    .init = Init,
    .getattr = GetAttr,
    .readlink = ReadLink,
    .readdir = ReadDir,
    .mkdir = MkDir,
    .unlink = Unlink,
    .rmdir = RmDir,
    .symlink = SymLink,
    .rename = Rename,
    .link = Link,
    .chmod = ChMod,
    .chown = ChOwn,
    .truncate = Truncate,
    .utimens = UTimens,
    .create = Create,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .release = Release,
    .fsync = FSync,
};

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: foldfs BACKING MOUNTPOINT\n");
    return 2;
  }
  if (!setlocale(LC_CTYPE, "C.UTF-8")) {
    fprintf(stderr, "foldfs: no C.UTF-8 locale\n");
    return 2;
  }
  static char real[PATH_MAX];
  if (!realpath(argv[1], real)) {
    perror(argv[1]);
    return 2;
  }
  backing = real;
  char *args[] = {argv[0], "-f", "-s", "-o", "fsname=foldfs,default_permissions", argv[2], NULL};
  return fuse_main(6, args, &ops, NULL);
}
