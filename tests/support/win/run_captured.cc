/*
 * Runs a program to its end, or kills it at a time limit, and returns its output, exit code and
 * peak memory. Standard output and error share one pipe, so their text arrives mixed in
 * result.out. The command line and environment block are built first, then the child starts with
 * the pipe ends it inherits. From there a reader thread drains the output while the calling thread
 * polls the process, and the two meet at the join before the result is returned.
 */
#include "tests/support/run_captured.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <thread>

#include "internal/platform/win/os_error.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/wide.h"

namespace zelvar::test {
namespace {

using platform::lastError;
using platform::toUtf8Lossy;
using platform::toWideLossy;

// The quoting that CommandLineToArgvW and the C runtime undo.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument takes the quoted path too: without its quotes it would vanish from the
  // command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled backslashes stand for themselves and the odd one escapes the quote: one backslash
      // before a quote becomes three.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

std::wstring environmentBlock(const RunOptions& o) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
    std::string entry = toUtf8Lossy(e);
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name itself
    // begins with '='.
    std::string name = entry.substr(0, entry.find('=', 1));
    auto same = [&](const std::string& n) { return _stricmp(n.c_str(), name.c_str()) == 0; };
    bool dropped = std::any_of(o.unsetEnv.begin(), o.unsetEnv.end(), same);
    // An inherited entry gives way to one set here, whatever the case of its name, so that the
    // child never sees both.
    for (const auto& [k, v] : o.setEnv) dropped = dropped || same(k);
    if (!dropped) block += std::wstring(e) + L'\0';
  }
  FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : o.setEnv) block += toWideLossy(k + "=" + v) + L'\0';
  // An empty string ends the block.
  block += L'\0';
  return block;
}

}  // namespace

Result<RunResult> runCaptured(const RunOptions& o) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE ends[4];
  if (!CreatePipe(&ends[0], &ends[1], &inherit, 0)) return lastError("CreatePipe");
  platform::ScopedHandle outRead(ends[0]), outWrite(ends[1]);
  if (!CreatePipe(&ends[2], &ends[3], &inherit, 0)) return lastError("CreatePipe");
  platform::ScopedHandle inRead(ends[2]), inWrite(ends[3]);
  // The child must not inherit these ends: holding a write end of its own input, it would never
  // see that input end.
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  for (const std::string& a : o.args) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, toWideLossy(a));
  }
  std::wstring env = environmentBlock(o);
  std::wstring dir = toWideLossy(o.workDir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead.get();
  si.hStdOutput = outWrite.get();
  si.hStdError = outWrite.get();
  PROCESS_INFORMATION pi{};
  // A job holds the program and whatever it starts, so that killAfter ends
  // them all, as a power loss would. The program starts suspended until it
  // is in the job.
  platform::ScopedHandle job(o.killAfter ? CreateJobObjectW(nullptr, nullptr) : nullptr);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
  BOOL ok = CreateProcessW(toWideLossy(o.args[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                           flags, env.data(), o.workDir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // While this process held a write end, the reader would never see the end of the output.
  outWrite.reset();
  inRead.reset();
  if (!ok) return lastError("CreateProcessW");
  platform::ScopedHandle process(pi.hProcess), thread(pi.hThread);
  if (job) {
    AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
  }
  auto started = std::chrono::steady_clock::now();
  thread.reset();
  DWORD written;
  WriteFile(inWrite.get(), o.input.data(), static_cast<DWORD>(o.input.size()), &written, nullptr);
  if (!o.inputStaysOpen) inWrite.reset();

  RunResult result;
  // The pipe is read on its own thread so that a hung child can be killed.
  std::thread reader([&] {
    char buf[4096];
    DWORD n;
    while (ReadFile(outRead.get(), buf, sizeof buf, &n, nullptr) && n > 0)
      result.out.append(buf, n);
  });
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout);
  // killAfter can only shorten the limit, never extend it past the timeout.
  if (o.killAfter && *o.killAfter < limit) limit = *o.killAfter;
  // The peak working set is looked at often while the child runs: Wine
  // tells it only of a live process.
  auto sample = [&] {
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) {
      result.peakMemoryBytes =
          std::max(result.peakMemoryBytes, static_cast<int64_t>(memory.PeakWorkingSetSize));
    }
  };
  for (;;) {
    sample();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started + limit - std::chrono::steady_clock::now());
    // Waits last at most 20 ms, so that memory is sampled between them. With 45 ms left they are
    // about 20, 20 and 5 ms, and only after the last is the child killed.
    DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, 20));
    if (WaitForSingleObject(process.get(), ms) != WAIT_TIMEOUT) break;
    if (left.count() > 20) continue;
    if (job) {
      result.killed = TerminateJobObject(job.get(), 137) != 0;
    } else {
      TerminateProcess(process.get(), 137);
    }
    WaitForSingleObject(process.get(), INFINITE);
    break;
  }
  sample();
  inWrite.reset();
  // The reader appends to result.out, so it has to finish before the result is returned.
  reader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace zelvar::test
