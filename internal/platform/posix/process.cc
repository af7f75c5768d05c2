#include "internal/platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/posix/os_error.h"

extern char** environ;

namespace zelvar::platform {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool anyNul(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (t.find('\0') != std::string::npos) return true;
  }
  return false;
}

// Owns a posix_spawn_file_actions_t for the length of one spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

namespace {
std::vector<std::string>& recordedCommandLine() {
  static std::vector<std::string> line;
  return line;
}
}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  recordedCommandLine().assign(argv, argv + argc);
  return recordedCommandLine();
}

std::vector<std::string> commandLine() { return recordedCommandLine(); }

void keepFreedMemory() {
#ifdef __GLIBC__
  // Large blocks come from the heap too, not from mappings of their own that
  // are returned when freed; the heap is not trimmed back; and every thread
  // allocates from that one heap, so that what one frees another reuses.
  constexpr size_t kLarge = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLarge));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLarge));
  mallopt(M_ARENA_MAX, 1);
  // The heap is grown once by a good deal, which takes address space only,
  // and that part is offered huge pages: one fault then maps 2 MiB where it
  // would map 4 KiB. Whatever grows beyond it later gets ordinary pages.
  constexpr size_t kHuge = 2 << 20;
  mallopt(M_TOP_PAD, static_cast<int>(kLarge / 2));
  void* probe = std::malloc(kHuge);
  if (probe == nullptr) return;
  auto start = (reinterpret_cast<uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
  auto end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(kHuge - 1);
  std::free(probe);
  mallopt(M_TOP_PAD, 128 << 10);  // glibc's default
  // Only a range the heap just grew by; a block from anywhere else (a
  // mapping, another allocator) leaves things as they are.
  if (end > start && end - start <= kLarge) {
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status startDetached(const std::vector<std::string>& args, const std::string& workDir) {
  if (args.empty() || anyNul(args) || workDir.find('\0') != std::string::npos) {
    return osError("start", args.empty() ? "" : args[0], EINVAL);
  }
  FileActions actions;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  posix_spawn_file_actions_addchdir_np(actions.get(), workDir.c_str());
  // Its own session, so that closing the launcher's terminal leaves the game.
  SpawnAttr attr;
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID);
  std::vector<std::string> argv = args;
  std::vector<char*> argp = pointers(argv);
  pid_t pid;
  int err = posix_spawn(&pid, args[0].c_str(), actions.get(), attr.get(), argp.data(), environ);
  if (err != 0) return osError("start", args[0], err);
  return {};
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What a child does between fork and exec; only calls that are safe there.
// Reports the errno of a failure to `report` and ends.
[[noreturn]] void becomeProgram(int program, char* const argv[], int workDir, int null,
                                int report) {
  bool ready = ::setsid() >= 0 && ::fchdir(workDir) == 0;
  // Out of the way of the standard streams, which a launcher started with
  // one of them closed may have given them.
  if (ready && program <= 2) ready = (program = ::fcntl(program, F_DUPFD_CLOEXEC, 3)) >= 0;
  if (ready && null <= 2) ready = (null = ::fcntl(null, F_DUPFD_CLOEXEC, 3)) >= 0;
  if (ready && report <= 2) ready = (report = ::fcntl(report, F_DUPFD_CLOEXEC, 3)) >= 0;
  for (int fd = 0; ready && fd <= 2; ++fd) ready = ::dup2(null, fd) == fd;
  // A script's interpreter reads it through /dev/fd, which needs the
  // descriptor past the exec; a program of machine code does not care.
  if (ready) ready = ::fcntl(program, F_SETFD, 0) == 0;
  if (ready) ::execveat(program, "", argv, environ, AT_EMPTY_PATH);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Status startDetached(const Dir& root, std::string_view rel, const std::vector<std::string>& args) {
  DirChain chain(root);
  Result<DirChain::Place> at = chain.place(rel);
  if (!at) return at.error();
  const std::string shown = at->dir->pathOf(at->name);
  if (args.empty() || anyNul(args)) return osError("start", shown, EINVAL);
  Result<File> program = at->dir->openProgram(at->name);
  if (!program) return program.error();
  Fd null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
  if (null.fd < 0) return osError("open", "/dev/null", errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return osError("start", shown, errno);
  Fd readEnd{ends[0]}, writeEnd{ends[1]};
  std::vector<std::string> argv = args;
  std::vector<char*> argp = pointers(argv);
  pid_t pid = ::fork();
  if (pid < 0) return osError("start", shown, errno);
  if (pid == 0) {
    becomeProgram(static_cast<int>(program->nativeHandle()), argp.data(),
                  static_cast<int>(root.nativeHandle()), null.fd, writeEnd.fd);
  }
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  // Nothing comes once the exec has closed the pipe: the program runs.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof err)) return {};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return osError("start", shown, err);
}

Status runChild(const std::vector<std::string>& args, std::string_view extraEnv) {
  // An entry without a name would match, and so drop, every inherited one.
  size_t equals = extraEnv.find('=');
  if (args.empty() || anyNul(args) || equals == 0 || equals == std::string_view::npos ||
      extraEnv.find('\0') != std::string_view::npos) {
    return osError("start", args.empty() ? "" : args[0], EINVAL);
  }
  std::string_view name = extraEnv.substr(0, equals + 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name)) env.emplace_back(*e);
  }
  env.emplace_back(extraEnv);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> argv = args;
  std::vector<char*> argp = pointers(argv);
  std::fflush(stdout);
  pid_t pid;
  int err = posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argp.data(), envp.data());
  if (err != 0) return osError("start", args[0], err);
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return osError("wait", args[0], errno);
  }
  int code;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  } else {
    // Reported the way shells do, so that the waiting process can pass it on.
    code = 128 + WTERMSIG(status);
  }
  if (code == 0) return {};
  return Error(args[0] + ": exit status " + std::to_string(code), ErrorKind::kExitCode, code);
}

void exitProcess(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace zelvar::platform
