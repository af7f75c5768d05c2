// Kills the launcher at a chosen change to the file system, for the crash
// recovery tests; never part of a shipped program. Loaded with LD_PRELOAD, it
// counts every call of a process named "zelvar-launcher" that changes the
// file system: an open for writing or creating (of anything but the null
// device), the first write to a regular file after it was opened (how many
// more follow depends on how the network and the decoder cut the data, so
// they are not counted), a rename, link, unlink, mkdir, rmdir or chmod, by
// path or relative to a directory descriptor (logged as the path it comes
// to). The count lives in a file
// shared by a launcher and the launcher it restarts, so one numbering runs
// through a self-replacement. Environment:
//   ZELVAR_FAULT_COUNTER  a file of at least 8 bytes holding the count (zero
//                         to start); without it nothing is counted
//   ZELVAR_FAULT_KILL_AT  the call number N at which the process kills itself
//                         with SIGKILL, before the call is made (a write
//                         first writes half of its bytes); 0 or unset: never
//   ZELVAR_FAULT_LOG      a file to which "N op path" is appended per call
//   ZELVAR_FAULT_SPACE    bytes that writes to regular files may add up to,
//                         as on a disk with that much room left; past them a
//                         write is cut short and the next fails with ENOSPC
//                         (kept apart from the count above)
// A launcher waiting for the one it restarted ends as soon as that one dies,
// changing nothing more, so killing the one process stands for a power loss.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static _Atomic long* counter;
static long killAt;
static int logFd = -1;
// Per descriptor: whether the file opened there has been written to.
enum { kDescriptors = 4096 };
static _Atomic unsigned char written[kDescriptors];
static _Atomic long long spaceLeft = -1;  // -1: no limit; shared by all threads

__attribute__((constructor)) static void faultShimInit(void) {
  if (strncmp(program_invocation_short_name, "zelvar-launcher", 15) != 0) return;
  const char* space = getenv("ZELVAR_FAULT_SPACE");
  if (space != NULL) spaceLeft = strtoll(space, NULL, 10);
  const char* path = getenv("ZELVAR_FAULT_COUNTER");
  if (path == NULL) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* shared = mmap(NULL, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  syscall(SYS_close, fd);
  if (shared == MAP_FAILED) return;
  const char* at = getenv("ZELVAR_FAULT_KILL_AT");
  killAt = at != NULL ? strtol(at, NULL, 10) : 0;
  const char* log = getenv("ZELVAR_FAULT_LOG");
  if (log != NULL) {
    logFd =
        (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  counter = shared;
}

// Counts one call; true when it is the one to die at.
static int reached(const char* op, const char* path) {
  if (counter == NULL) return 0;
  long n = atomic_fetch_add(counter, 1) + 1;
  if (logFd >= 0) {
    char line[4200];
    int len = snprintf(line, sizeof line, "%ld %s %s\n", n, op, path != NULL ? path : "-");
    if (len > 0) {
      syscall(SYS_write, logFd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
    }
  }
  return n == killAt;
}

static void die(void) { raise(SIGKILL); }

static void step(const char* op, const char* path) {
  if (reached(op, path)) die();
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// The path of what the descriptor `fd` has open, or "?".
static void fdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = (ssize_t)syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  if (n < 0) n = snprintf(out, size, "?");
  out[n] = '\0';
}

// `name` taken relative to the directory `dir` as *at calls take it, as a
// path for the log, so that the tests can tell where a change was made.
static void atPath(int dir, const char* name, char* out, size_t size) {
  if (name[0] == '/' || dir == AT_FDCWD) {
    snprintf(out, size, "%s", name);
    return;
  }
  char base[4096];
  fdPath(dir, base, sizeof base);
  snprintf(out, size, "%s/%s", base, name);
}

// Counts a call on `name` relative to `dir`.
static void stepAt(const char* op, int dir, const char* name) {
  if (counter == NULL) return;
  char path[8200];
  atPath(dir, name, path, sizeof path);
  step(op, path);
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// Whether an open of `path` with `flags` changes the file system: the null
// device, which a game started from the launcher writes to, changes nothing.
static int changes(const char* path, int flags) {
  return writes(flags) && (path == NULL || strcmp(path, "/dev/null") != 0);
}

static int opened(int fd) {
  if (fd >= 0 && fd < kDescriptors) atomic_store(&written[fd], 0);
  return fd;
}

static int regularFile(int fd);

// Whether a write to `fd` is one to count: the first to a regular file.
static int firstWrite(int fd) {
  if (counter == NULL || !regularFile(fd)) return 0;
  return fd < 0 || fd >= kDescriptors || atomic_exchange(&written[fd], 1) == 0;
}

static mode_t modeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  if (changes(path, flags)) step("open", path);
  return opened(REAL(open)(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  if (changes(path, flags)) step("open", path);
  return opened(REAL(open64)(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  if (writes(flags)) stepAt("open", dir, path);
  return opened(REAL(openat)(dir, path, flags, mode));
}

int creat(const char* path, mode_t mode) {
  step("open", path);
  return opened(REAL(creat)(path, mode));
}

static int regularFile(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (firstWrite(fd) && reached("write", NULL)) {
    // Dies in the middle of the write: half of it reaches the file.
    if (n > 1) syscall(SYS_write, fd, buf, n / 2);
    die();
  }
  if (atomic_load(&spaceLeft) >= 0 && n > 0 && regularFile(fd)) {
    long long left = atomic_load(&spaceLeft), take;
    do {
      if (left == 0) {
        errno = ENOSPC;
        return -1;
      }
      take = (long long)n < left ? (long long)n : left;
    } while (!atomic_compare_exchange_weak(&spaceLeft, &left, left - take));
    ssize_t done = REAL(write)(fd, buf, (size_t)take);
    // Room that a failed or short write did not use is left for others.
    atomic_fetch_add(&spaceLeft, take - (done > 0 ? done : 0));
    return done;
  }
  return REAL(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (firstWrite(fd)) step("write", NULL);
  return REAL(pwrite)(fd, buf, n, offset);
}

int ftruncate(int fd, off_t length) {
  step("truncate", NULL);
  return REAL(ftruncate)(fd, length);
}

int rename(const char* from, const char* to) {
  if (counter != NULL) {
    char both[4100];
    snprintf(both, sizeof both, "%s -> %s", from, to);
    step("rename", both);
  }
  return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (counter != NULL) {
    char a[8200], b[8200], both[16500];
    atPath(fromDir, from, a, sizeof a);
    atPath(toDir, to, b, sizeof b);
    snprintf(both, sizeof both, "%s -> %s", a, b);
    step("rename", both);
  }
  return REAL(renameat)(fromDir, from, toDir, to);
}

int link(const char* from, const char* to) {
  step("link", to);
  return REAL(link)(from, to);
}

int unlink(const char* path) {
  step("unlink", path);
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
  stepAt((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", dir, path);
  return REAL(unlinkat)(dir, path, flags);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  stepAt("mkdir", dir, path);
  return REAL(mkdirat)(dir, path, mode);
}

int fchmod(int fd, mode_t mode) {
  if (counter != NULL) {
    char path[4096];
    fdPath(fd, path, sizeof path);
    step("chmod", path);
  }
  return REAL(fchmod)(fd, mode);
}

int mkdir(const char* path, mode_t mode) {
  step("mkdir", path);
  return REAL(mkdir)(path, mode);
}

int rmdir(const char* path) {
  step("rmdir", path);
  return REAL(rmdir)(path);
}

int chmod(const char* path, mode_t mode) {
  step("chmod", path);
  return REAL(chmod)(path, mode);
}
