// Kills the launcher at a chosen change to the file system, for the crash
// recovery tests; never part of a shipped program. Loaded with LD_PRELOAD, it
// counts every call of a process named "zelvar-launcher" that changes the
// file system or waits for the disk: an open for writing or creating (of
// anything but the null device), the first write to a regular file after it
// was opened (how many more follow depends on how the network and the
// decoder cut the data, so they are not counted), a rename, link, unlink,
// mkdir, rmdir or chmod, by path or relative to a directory descriptor
// (logged as the path it comes to), and an fsync, fdatasync or syncfs. The
// count lives in a file shared by a launcher and the launcher it restarts,
// so one numbering runs through a self-replacement. Environment:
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
//   ZELVAR_FAULT_REFUSE   a path's last elements ("data/a.txt"): a rename or
//                         unlink from or to a path that ends with "/" and
//                         them fails with EBUSY, as for a file that another
//                         program holds (not counted)
//   ZELVAR_FAULT_POWER_LOG and ZELVAR_FAULT_POWER_STASH: the page cache, below
// A launcher waiting for the one it restarted ends as soon as that one dies,
// changing nothing more, so killing the one process stands for a crash of
// the program.
//
// A power cut loses more: what the system had not yet written to the disk.
// With ZELVAR_FAULT_POWER_LOG set to a file, the library notes in it every
// change it counts, as it takes effect, and every wait for the disk, so that
// power_cut.h can take back, after the kill, whatever no wait had covered.
// The model, simple and on the strict side of what POSIX promises:
//   - a file's data is on the disk once an fsync or fdatasync of that file,
//     or a syncfs or sync, followed the write; any other byte written reads
//     as zero after the cut, the file keeping its size and modification
//     time (the worst case: its size and time still match what was noted
//     of it);
//   - an entry made or removed in a directory (a file created, a link, a
//     directory made or removed, a file removed) is on the disk once an
//     fsync of that directory, or a syncfs or sync, followed it; a rename
//     once both its directories had one; any other is undone, in the
//     reverse order of the changes: a file created goes, one removed or
//     replaced comes back with its content;
//   - a file's permissions are on the disk after an fsync of the file (not
//     fdatasync), a syncfs or sync.
// A file that a rename replaces or an unlink removes is first given a
// second name in the folder ZELVAR_FAULT_POWER_STASH (on the same file
// system), from which the cut brings it back; the second name also keeps
// its inode number from being taken by another file meanwhile. Lines of the
// log, tab-separated, "ino" standing for "device:inode":
//   C dir path ino      a file created            W ino offset length  data
//   K dir path          a directory made          F ino meta           fsync (meta 1)
//   X dir path          a directory removed                            or fdatasync (0)
//   L dir path ino      a second name made        D ino                fsync of a dir
//   U dir path ino stash  a file removed          S                    syncfs or sync
//   R dir path dir path ino stash   a rename (stash "-": nothing replaced)
//   M ino mode          permissions changed (mode before, octal)
// where "dir" is the ino of the directory that holds the path after it. The
// calls that change something and write a line are made one at a time, so
// that the log's order is the order in which they took effect.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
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
static const char* refuse;                // ZELVAR_FAULT_REFUSE, or NULL
static int powerFd = -1;                  // ZELVAR_FAULT_POWER_LOG, or -1
static const char* stashDir;
static long stashCount;
// Held across each change and the line that notes it, so that the log's
// order is the order of the changes. Recursive: glibc may route one call
// through another.
static pthread_mutex_t changing = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

__attribute__((constructor)) static void faultShimInit(void) {
  if (strncmp(program_invocation_short_name, "zelvar-launcher", 15) != 0) return;
  const char* space = getenv("ZELVAR_FAULT_SPACE");
  if (space != NULL) spaceLeft = strtoll(space, NULL, 10);
  refuse = getenv("ZELVAR_FAULT_REFUSE");
  const char* power = getenv("ZELVAR_FAULT_POWER_LOG");
  stashDir = getenv("ZELVAR_FAULT_POWER_STASH");
  if (power != NULL && stashDir != NULL) {
    powerFd =
        (int)syscall(SYS_openat, AT_FDCWD, power, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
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

static void enter(void) { pthread_mutex_lock(&changing); }
static void leave(void) { pthread_mutex_unlock(&changing); }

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

// Whether a change to `path` is to fail as if another program held it.
static int refused(const char* path) {
  if (refuse == NULL || path == NULL) return 0;
  size_t n = strlen(path), r = strlen(refuse);
  return n > r && strcmp(path + n - r, refuse) == 0 && path[n - r - 1] == '/';
}

static int refusedAt(int dir, const char* name) {
  if (refuse == NULL) return 0;
  char path[8200];
  atPath(dir, name, path, sizeof path);
  return refused(path);
}

// --- The page cache, as far as the power log needs it ----------------------

static int powered(void) { return powerFd >= 0; }

static void note(const char* format, ...) {
  char line[17000];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (len > 0 && (size_t)len < sizeof line) syscall(SYS_write, powerFd, line, (size_t)len);
}

// "device:inode" of a status.
static const char* ino(const struct stat* st, char* out) {
  sprintf(out, "%llu:%llu", (unsigned long long)st->st_dev, (unsigned long long)st->st_ino);
  return out;
}

// The absolute path of `name` relative to `dir`, and the status of the
// directory that holds it; false when that cannot be had.
static int where(int dir, const char* name, char* path, size_t size, struct stat* parent) {
  atPath(dir, name, path, size);
  char copy[8200];
  snprintf(copy, sizeof copy, "%s", path);
  return syscall(SYS_newfstatat, AT_FDCWD, dirname(copy), parent, 0) == 0;
}

// The status of `name` itself relative to `dir`, links not followed.
static int statAt(int dir, const char* name, struct stat* st) {
  return syscall(SYS_newfstatat, dir, name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives what stands at `name` (not a directory) a second name in the stash,
// written to `out`; "-" when nothing is there.
static void stash(int dir, const char* name, char* out, size_t size) {
  struct stat st;
  snprintf(out, size, "-");
  if (!statAt(dir, name, &st) || S_ISDIR(st.st_mode)) return;
  char path[4200];
  snprintf(path, sizeof path, "%s/%d-%ld", stashDir, getpid(), ++stashCount);
  if (syscall(SYS_linkat, dir, name, AT_FDCWD, path, 0) == 0) snprintf(out, size, "%s", path);
}

static void unstash(const char* path) {
  if (strcmp(path, "-") != 0) syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

static void noteWrite(int fd, off_t offset, ssize_t n) {
  struct stat st;
  char i[64];
  if (!powered() || n <= 0 || syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  note("W\t%s\t%lld\t%lld\n", ino(&st, i), (long long)offset, (long long)n);
}

// Where the next write to `fd` lands.
static off_t writeOffset(int fd) {
  if (!powered()) return 0;
  if ((fcntl(fd, F_GETFL) & O_APPEND) != 0) {
    struct stat st;
    return syscall(SYS_fstat, fd, &st) == 0 ? st.st_size : 0;
  }
  return lseek(fd, 0, SEEK_CUR);
}

static void noteFlush(int fd, int meta) {
  struct stat st;
  char i[64];
  if (!powered() || syscall(SYS_fstat, fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    note("D\t%s\n", ino(&st, i));
  } else {
    note("F\t%s\t%d\n", ino(&st, i), meta);
  }
}

// A change of an entry of a directory: "op dir path" and what `tail` adds.
static void noteEntry(const char* op, int dir, const char* name, const char* tail) {
  char path[8200], d[64];
  struct stat parent;
  if (!powered() || !where(dir, name, path, sizeof path, &parent)) return;
  note("%s\t%s\t%s%s\n", op, ino(&parent, d), path, tail);
}

static void noteRename(int fromDir, const char* from, int toDir, const char* to,
                       const struct stat* moved, const char* stashed) {
  char a[8200], b[8200], da[64], db[64], m[64];
  struct stat pa, pb;
  if (!powered() || !where(fromDir, from, a, sizeof a, &pa) ||
      !where(toDir, to, b, sizeof b, &pb)) {
    return;
  }
  note("R\t%s\t%s\t%s\t%s\t%s\t%s\n", ino(&pa, da), a, ino(&pb, db), b, ino(moved, m), stashed);
}

// --- The calls ---------------------------------------------------------------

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

// An open by `dir` and `path`, noting a file it creates.
static int openNoting(int dir, const char* path, int flags, mode_t mode, int fd, int existed) {
  if (fd >= 0 && !existed && (flags & O_CREAT) != 0 && powered()) {
    struct stat st;
    char i[64], tail[80];
    if (syscall(SYS_fstat, fd, &st) == 0) {
      snprintf(tail, sizeof tail, "\t%s", ino(&st, i));
      noteEntry("C", dir, path, tail);
    }
  }
  (void)mode;
  return opened(fd);
}

static int existsAt(int dir, const char* path) {
  struct stat st;
  return statAt(dir, path, &st);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  enter();
  if (changes(path, flags)) step("open", path);
  int existed = existsAt(AT_FDCWD, path);
  int fd = openNoting(AT_FDCWD, path, flags, mode, REAL(open)(path, flags, mode), existed);
  leave();
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  enter();
  if (changes(path, flags)) step("open", path);
  int existed = existsAt(AT_FDCWD, path);
  int fd = openNoting(AT_FDCWD, path, flags, mode, REAL(open64)(path, flags, mode), existed);
  leave();
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  enter();
  if (writes(flags)) stepAt("open", dir, path);
  int existed = existsAt(dir, path);
  int fd = openNoting(dir, path, flags, mode, REAL(openat)(dir, path, flags, mode), existed);
  leave();
  return fd;
}

int creat(const char* path, mode_t mode) {
  enter();
  step("open", path);
  int existed = existsAt(AT_FDCWD, path);
  int fd = openNoting(AT_FDCWD, path, O_CREAT, mode, REAL(creat)(path, mode), existed);
  leave();
  return fd;
}

static int regularFile(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (!regularFile(fd)) return REAL(write)(fd, buf, n);
  enter();
  off_t at = writeOffset(fd);
  if (firstWrite(fd) && reached("write", NULL)) {
    // Dies in the middle of the write: half of it reaches the file.
    if (n > 1) noteWrite(fd, at, (ssize_t)syscall(SYS_write, fd, buf, n / 2));
    die();
  }
  ssize_t done;
  if (atomic_load(&spaceLeft) >= 0 && n > 0) {
    long long left = atomic_load(&spaceLeft), take;
    do {
      if (left == 0) {
        leave();
        errno = ENOSPC;
        return -1;
      }
      take = (long long)n < left ? (long long)n : left;
    } while (!atomic_compare_exchange_weak(&spaceLeft, &left, left - take));
    done = REAL(write)(fd, buf, (size_t)take);
    // Room that a failed or short write did not use is left for others.
    atomic_fetch_add(&spaceLeft, take - (done > 0 ? done : 0));
  } else {
    done = REAL(write)(fd, buf, n);
  }
  int err = errno;
  noteWrite(fd, at, done);
  leave();
  errno = err;
  return done;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  enter();
  if (firstWrite(fd)) step("write", NULL);
  ssize_t done = REAL(pwrite)(fd, buf, n, offset);
  int err = errno;
  noteWrite(fd, offset, done);
  leave();
  errno = err;
  return done;
}

int ftruncate(int fd, off_t length) {
  enter();
  step("truncate", NULL);
  int rc = REAL(ftruncate)(fd, length);
  leave();
  return rc;
}

// fsync, fdatasync: counted as calls that wait for the disk, so that a kill
// comes just before one; then noted as flushes.
static int flush(int fd, int meta, int (*real)(int)) {
  enter();
  if (counter != NULL) {
    char path[4096];
    fdPath(fd, path, sizeof path);
    step("sync", path);
  }
  int rc = real(fd);
  int err = errno;
  if (rc == 0) noteFlush(fd, meta);
  leave();
  errno = err;
  return rc;
}

int fsync(int fd) { return flush(fd, 1, REAL(fsync)); }
int fdatasync(int fd) { return flush(fd, 0, REAL(fdatasync)); }

int syncfs(int fd) {
  enter();
  if (counter != NULL) {
    char path[4096];
    fdPath(fd, path, sizeof path);
    step("sync", path);
  }
  int rc = REAL(syncfs)(fd);
  int err = errno;
  if (rc == 0 && powered()) note("S\n");
  leave();
  errno = err;
  return rc;
}

void sync(void) {
  enter();
  step("sync", "-");
  REAL(sync)();
  if (powered()) note("S\n");
  leave();
}

// A rename of `from` in `fromDir` to `to` in `toDir`, by `real`.
static int renameNoting(int fromDir, const char* from, int toDir, const char* to,
                        int (*real)(int, const char*, int, const char*)) {
  enter();
  if (counter != NULL) {
    char a[8200], b[8200], both[16500];
    atPath(fromDir, from, a, sizeof a);
    atPath(toDir, to, b, sizeof b);
    snprintf(both, sizeof both, "%s -> %s", a, b);
    step("rename", both);
  }
  if (refusedAt(fromDir, from) || refusedAt(toDir, to)) {
    leave();
    errno = EBUSY;
    return -1;
  }
  struct stat moved;
  char stashed[4200] = "-";
  int tracked = powered() && statAt(fromDir, from, &moved);
  if (tracked) stash(toDir, to, stashed, sizeof stashed);
  int rc = real(fromDir, from, toDir, to);
  int err = errno;
  if (rc == 0 && tracked) noteRename(fromDir, from, toDir, to, &moved, stashed);
  if (rc != 0 && tracked) unstash(stashed);
  leave();
  errno = err;
  return rc;
}

static int renameByPath(int fromDir, const char* from, int toDir, const char* to) {
  (void)fromDir;
  (void)toDir;
  return REAL(rename)(from, to);
}

int rename(const char* from, const char* to) {
  return renameNoting(AT_FDCWD, from, AT_FDCWD, to, renameByPath);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return renameNoting(fromDir, from, toDir, to, REAL(renameat));
}

int link(const char* from, const char* to) {
  enter();
  step("link", to);
  int rc = REAL(link)(from, to);
  int err = errno;
  struct stat st;
  if (rc == 0 && powered() && statAt(AT_FDCWD, to, &st)) {
    char i[64], tail[80];
    snprintf(tail, sizeof tail, "\t%s", ino(&st, i));
    noteEntry("L", AT_FDCWD, to, tail);
  }
  leave();
  errno = err;
  return rc;
}

// An unlink of `path` in `dir` (a directory with AT_REMOVEDIR), by `real`.
static int unlinkNoting(int dir, const char* path, int flags, int (*real)(int, const char*, int)) {
  enter();
  stepAt((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", dir, path);
  if (refusedAt(dir, path)) {
    leave();
    errno = EBUSY;
    return -1;
  }
  struct stat gone;
  char stashed[4200] = "-";
  int tracked = powered() && statAt(dir, path, &gone);
  if (tracked && (flags & AT_REMOVEDIR) == 0) stash(dir, path, stashed, sizeof stashed);
  int rc = real(dir, path, flags);
  int err = errno;
  if (rc == 0 && tracked) {
    char i[64], tail[4300];
    if ((flags & AT_REMOVEDIR) != 0) {
      noteEntry("X", dir, path, "");
    } else {
      snprintf(tail, sizeof tail, "\t%s\t%s", ino(&gone, i), stashed);
      noteEntry("U", dir, path, tail);
    }
  }
  if (rc != 0 && tracked) unstash(stashed);
  leave();
  errno = err;
  return rc;
}

static int unlinkByPath(int dir, const char* path, int flags) {
  (void)dir;
  return (flags & AT_REMOVEDIR) != 0 ? REAL(rmdir)(path) : REAL(unlink)(path);
}

int unlink(const char* path) { return unlinkNoting(AT_FDCWD, path, 0, unlinkByPath); }
int rmdir(const char* path) { return unlinkNoting(AT_FDCWD, path, AT_REMOVEDIR, unlinkByPath); }
int unlinkat(int dir, const char* path, int flags) {
  return unlinkNoting(dir, path, flags, REAL(unlinkat));
}

static int mkdirNoting(int dir, const char* path, mode_t mode) {
  enter();
  stepAt("mkdir", dir, path);
  int rc = dir == AT_FDCWD ? REAL(mkdir)(path, mode) : REAL(mkdirat)(dir, path, mode);
  int err = errno;
  if (rc == 0) noteEntry("K", dir, path, "");
  leave();
  errno = err;
  return rc;
}

int mkdirat(int dir, const char* path, mode_t mode) { return mkdirNoting(dir, path, mode); }
int mkdir(const char* path, mode_t mode) { return mkdirNoting(AT_FDCWD, path, mode); }

// A change of permissions of what `st` describes; `change` makes it.
static void noteMode(const struct stat* st) {
  char i[64];
  note("M\t%s\t%o\n", ino(st, i), (unsigned)(st->st_mode & 07777));
}

int fchmod(int fd, mode_t mode) {
  enter();
  if (counter != NULL) {
    char path[4096];
    fdPath(fd, path, sizeof path);
    step("chmod", path);
  }
  struct stat before;
  int tracked = powered() && syscall(SYS_fstat, fd, &before) == 0;
  int rc = REAL(fchmod)(fd, mode);
  int err = errno;
  if (rc == 0 && tracked) noteMode(&before);
  leave();
  errno = err;
  return rc;
}

int chmod(const char* path, mode_t mode) {
  enter();
  step("chmod", path);
  struct stat before;
  int tracked = powered() && syscall(SYS_newfstatat, AT_FDCWD, path, &before, 0) == 0;
  int rc = REAL(chmod)(path, mode);
  int err = errno;
  if (rc == 0 && tracked) noteMode(&before);
  leave();
  errno = err;
  return rc;
}
