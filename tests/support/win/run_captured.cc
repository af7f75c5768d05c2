#include "tests/support/run_captured.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <thread>

#include "internal/platform/win/os_error.h"
#include "internal/platform/win/wide.h"

namespace zelvar::test {
namespace {

using platform::lastError;
using platform::toUtf8Lossy;
using platform::toWideLossy;

// The quoting that CommandLineToArgvW and the C runtime undo.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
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
    std::string name = entry.substr(0, entry.find('=', 1));
    auto same = [&](const std::string& n) { return _stricmp(n.c_str(), name.c_str()) == 0; };
    bool dropped = std::any_of(o.unsetEnv.begin(), o.unsetEnv.end(), same);
    for (const auto& [k, v] : o.setEnv) dropped = dropped || same(k);
    if (!dropped) block += std::wstring(e) + L'\0';
  }
  FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : o.setEnv) block += toWideLossy(k + "=" + v) + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

Result<RunResult> runCaptured(const RunOptions& o) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, inRead, inWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return lastError("CreatePipe");
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return lastError("CreatePipe");
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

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
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = outWrite;
  PROCESS_INFORMATION pi{};
  // A job holds the program and whatever it starts, so that killAfter ends
  // them all, as a power loss would. The program starts suspended until it
  // is in the job.
  HANDLE job = o.killAfter ? CreateJobObjectW(nullptr, nullptr) : nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (job != nullptr ? CREATE_SUSPENDED : 0);
  BOOL ok = CreateProcessW(toWideLossy(o.args[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                           flags, env.data(), o.workDir.empty() ? nullptr : dir.c_str(), &si, &pi);
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (!ok) {
    Error e = lastError("CreateProcessW");
    CloseHandle(outRead);
    CloseHandle(inWrite);
    if (job != nullptr) CloseHandle(job);
    return e;
  }
  if (job != nullptr) {
    AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
  }
  auto started = std::chrono::steady_clock::now();
  CloseHandle(pi.hThread);
  DWORD written;
  WriteFile(inWrite, o.input.data(), static_cast<DWORD>(o.input.size()), &written, nullptr);
  CloseHandle(inWrite);

  RunResult result;
  // The pipe is read on its own thread so that a hung child can be killed.
  std::thread reader([&] {
    char buf[4096];
    DWORD n;
    while (ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) result.out.append(buf, n);
  });
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout);
  if (o.killAfter && *o.killAfter < limit) limit = *o.killAfter;
  // The peak working set is looked at often while the child runs: Wine
  // tells it only of a live process.
  auto sample = [&] {
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(pi.hProcess, &memory, sizeof memory)) {
      result.peakMemoryBytes =
          std::max(result.peakMemoryBytes, static_cast<int64_t>(memory.PeakWorkingSetSize));
    }
  };
  for (;;) {
    sample();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started + limit - std::chrono::steady_clock::now());
    DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, 20));
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_TIMEOUT) break;
    if (left.count() > 20) continue;
    if (job != nullptr) {
      result.killed = TerminateJobObject(job, 137) != 0;
    } else {
      TerminateProcess(pi.hProcess, 137);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    break;
  }
  sample();
  reader.join();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exitCode = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(outRead);
  if (job != nullptr) CloseHandle(job);
  return result;
}

}  // namespace zelvar::test
