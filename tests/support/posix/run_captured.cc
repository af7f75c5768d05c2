#include "tests/support/run_captured.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "internal/platform/posix/os_error.h"

extern char** environ;

namespace zelvar::test {
namespace {

std::vector<std::string> childEnvironment(const RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = std::find(o.unsetEnv.begin(), o.unsetEnv.end(), name) != o.unsetEnv.end();
    for (const auto& [k, v] : o.setEnv) dropped = dropped || k == name;
    if (!dropped) env.emplace_back(entry);
  }
  for (const auto& [k, v] : o.setEnv) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The process's peak resident set in bytes, as far as it has come: VmHWM of
// /proc/<pid>/status; 0 when that cannot be read. (The rusage of a waited
// child does not serve: a child that posix_spawn made shares, and so
// inherits, the parent's peak.)
int64_t peakResidentSet(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

Result<RunResult> runCaptured(const RunOptions& o) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return platform::osError("pipe", errno);
  if (pipe2(in, O_CLOEXEC) != 0) return platform::osError("pipe", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (!o.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workDir.c_str());
  std::vector<std::string> argv = o.args;
  std::vector<std::string> env = childEnvironment(o);
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that killAfter reaches a restarted launcher too.
  if (o.killAfter) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  int err = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  if (err != 0) {
    close(in[1]);
    close(out[0]);
    return platform::osError("spawn", err);
  }
  // Small inputs fit the pipe; a child that never reads must not block us.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], o.input.data(), o.input.size());
  if (!o.inputStaysOpen) close(in[1]);

  RunResult result;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + o.timeout;
  if (o.killAfter && start + *o.killAfter < deadline) deadline = start + *o.killAfter;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (o.killAfter) {
        result.killed = kill(-pid, SIGKILL) == 0;
      } else {
        kill(pid, SIGKILL);
      }
      break;
    }
    // Looked at often: it is gone with the process's memory.
    result.peakMemoryBytes = std::max(result.peakMemoryBytes, peakResidentSet(pid));
    pollfd p{out[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (o.inputStaysOpen) close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace zelvar::test
