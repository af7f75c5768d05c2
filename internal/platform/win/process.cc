#include "internal/platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "internal/base/format.h"
#include "internal/platform/win/fs_util.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/path.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {
namespace {

// `arg` as the MSVC runtime and CommandLineToArgvW read it back: quoted when
// it is empty or holds white space or a quote; inside the quotes a run of
// backslashes is doubled only where a quote follows, and each quote escaped.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

Result<std::wstring> composeCommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const std::string& arg : args) {
    // A NUL would end the command line early and drop what follows.
    if (arg.find('\0') != std::string::npos) {
      return osError("start", args[0], ERROR_INVALID_PARAMETER);
    }
    std::optional<std::wstring> wide = toWide(arg);
    if (!wide) return osError("start", args[0], ERROR_NO_UNICODE_TRANSLATION);
    if (!line.empty()) line += L' ';
    appendQuoted(line, *wide);
  }
  return line;
}

// The child takes these names as its own module path and working directory,
// and many programs cannot cope with the "\\?\" form there. The usual form
// serves whenever it is short enough and Win32 reads it as the same name
// (no trailing dots or spaces, no device names).
std::wstring forChild(const std::wstring& extended, size_t limit) {
  std::wstring usual = usualForm(extended);
  if (usual.size() >= limit) return extended;
  wchar_t full[MAX_PATH];
  DWORD n = GetFullPathNameW(usual.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH || std::wstring_view(full, n) != usual) return extended;
  return usual;
}

// The attribute list that limits what a child inherits to `handles`, which
// stay the caller's to close.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~HandleList() {
    if (initialised_) {
      DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()));
    }
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  // nullptr when the OS cannot limit inheritance; every inheritable handle
  // then goes to the child.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct StartRequest {
  const std::vector<std::string>& args;
  const std::wstring* program;       // extended-length; nullptr: args[0]
  const wchar_t* workDir;            // nullptr: this process's
  std::wstring* environment;         // nullptr: this process's
  std::array<HANDLE, 3> stdHandles;  // inheritable, or nullptr
  DWORD flags;
};

// Starts the child; the caller closes both handles of the result.
Result<PROCESS_INFORMATION> start(const StartRequest& request) {
  if (request.args.empty()) return osError("start", ERROR_INVALID_PARAMETER);
  const std::string& program = request.args[0];
  Result<std::wstring> app = request.program != nullptr ? Result<std::wstring>(*request.program)
                                                        : osPath("start", program);
  if (!app) return app.error();
  std::wstring appName = forChild(*app, MAX_PATH);
  Result<std::wstring> line = composeCommandLine(request.args);
  if (!line) return line.error();

  std::vector<HANDLE> inherit;
  for (HANDLE h : request.stdHandles) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  HandleList list(inherit);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = request.stdHandles[0];
  si.StartupInfo.hStdOutput = request.stdHandles[1];
  si.StartupInfo.hStdError = request.stdHandles[2];
  DWORD flags = request.flags;
  if (list.get() != nullptr) {
    si.lpAttributeList = list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (request.environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(appName.c_str(), line->data(), nullptr, nullptr, !list.empty(), flags,
                      request.environment != nullptr ? request.environment->data() : nullptr,
                      request.workDir, &si.StartupInfo, &pi)) {
    return lastError("start", program);
  }
  return pi;
}

// This process's environment block with `extra` ("NAME=value") after the
// inherited entries, in place of an entry of that name in any letter case.
std::wstring environmentWith(std::wstring_view extra) {
  std::wstring_view name = extra.substr(0, extra.find(L'=', 1));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0';) {
      std::wstring_view entry(p);
      p += entry.size() + 1;
      std::wstring_view entryName = entry.substr(0, entry.find(L'=', 1));
      if (CompareStringOrdinal(entryName.data(), static_cast<int>(entryName.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
        continue;
      }
      block += entry;
      block += L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  block += extra;
  block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

std::vector<std::string> commandLine(int, char**) { return commandLine(); }

std::vector<std::string> commandLine() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(toUtf8Lossy(argv[i]));
  LocalFree(argv);
  return out;
}

// The Windows heap already keeps freed blocks for reuse.
void keepFreedMemory() {}

std::optional<std::string> getEnv(const std::string& name) {
  std::optional<std::wstring> wide = toWide(name);
  if (!wide || name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    // Too small a buffer gives the size needed, with the terminating NUL.
    if (n < value.size()) {
      value.resize(n);
      return toUtf8Lossy(value);
    }
    value.resize(n);
  }
}

namespace {

// Starts `args` detached, with the standard streams on the null device:
// `program` (nullptr: args[0]) in the working directory `workDir`, both in
// the extended-length form.
Status startDetachedAt(const std::vector<std::string>& args, const std::wstring* program,
                       const std::wstring& workDir) {
  // The working directory keeps one place for the trailing backslash.
  std::wstring childDir = forChild(workDir, MAX_PATH - 1);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                nullptr));
  if (!null) return lastError("open", "NUL");
  // Its own process group and no console, so that neither Ctrl+C nor closing
  // the launcher's console window reaches the game.
  Result<PROCESS_INFORMATION> pi = start({args,
                                          program,
                                          childDir.c_str(),
                                          nullptr,
                                          {null.get(), null.get(), null.get()},
                                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP});
  null.reset();
  if (!pi) return pi.error();
  ScopedHandle thread(pi->hThread), process(pi->hProcess);
  return {};
}

}  // namespace

Status startDetached(const std::vector<std::string>& args, const std::string& workDir) {
  Result<std::wstring> dir = osPath("start", workDir);
  if (!dir) return dir.error();
  return startDetachedAt(args, nullptr, *dir);
}

Status startDetached(const Dir& root, std::string_view rel, const std::vector<std::string>& args) {
  DirChain chain(root);
  Result<DirChain::Place> at = chain.place(rel);
  if (!at) return at.error();
  const std::string shown = at->dir->pathOf(at->name);
  if (args.empty()) return osError("start", shown, ERROR_INVALID_PARAMETER);
  // Held until the program runs: meanwhile no one can write, rename or
  // remove it, nor the folders it was reached through.
  Result<File> program = at->dir->openProgram(at->name);
  if (!program) return program.error();
  Result<std::wstring> file = finalPath(reinterpret_cast<HANDLE>(program->nativeHandle()), shown);
  if (!file) return file.error();
  Result<std::wstring> workDir =
      finalPath(reinterpret_cast<HANDLE>(root.nativeHandle()), root.path());
  if (!workDir) return workDir.error();
  // The folders were opened by their paths, which a junction that has been
  // pointed elsewhere since, or a link that Wine shows as a plain folder,
  // leads out of `root`: only the system's own path for the file tells.
  std::optional<std::wstring> wideRel = toWide(rel);
  if (!wideRel) return osError("start", shown, ERROR_NO_UNICODE_TRANSLATION);
  std::replace(wideRel->begin(), wideRel->end(), L'/', L'\\');
  std::wstring expected = *workDir;
  if (expected.empty() || expected.back() != L'\\') expected += L'\\';
  expected += *wideRel;
  if (CompareStringOrdinal(file->data(), static_cast<int>(file->size()), expected.data(),
                           static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
    return Error(format("start %s: lies elsewhere, at %s", shown, toUtf8Lossy(usualForm(*file))));
  }
  return startDetachedAt(args, &*file, *workDir);
}

Status runChild(const std::vector<std::string>& args, std::string_view extraEnv) {
  if (args.empty()) return osError("start", ERROR_INVALID_PARAMETER);
  std::optional<std::wstring> extra = toWide(extraEnv);
  if (!extra || extraEnv.find('\0') != std::string_view::npos ||
      extraEnv.find('=', 1) == std::string_view::npos) {
    return osError("start", args[0], ERROR_INVALID_PARAMETER);
  }
  std::wstring environment = environmentWith(*extra);
  // Inheritable copies of this process's standard handles; one copy for a
  // handle that serves twice, and none for a stream that is not there.
  std::array<HANDLE, 3> own = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                               GetStdHandle(STD_ERROR_HANDLE)};
  std::array<HANDLE, 3> copies = {nullptr, nullptr, nullptr};
  for (size_t i = 0; i < own.size(); ++i) {
    if (own[i] == nullptr || own[i] == INVALID_HANDLE_VALUE) continue;
    size_t same = std::find(own.begin(), own.end(), own[i]) - own.begin();
    if (same < i) {
      copies[i] = copies[same];
    } else if (!DuplicateHandle(GetCurrentProcess(), own[i], GetCurrentProcess(), &copies[i], 0,
                                TRUE, DUPLICATE_SAME_ACCESS)) {
      copies[i] = nullptr;
    }
  }
  std::fflush(stdout);
  Result<PROCESS_INFORMATION> pi = start({args, nullptr, nullptr, &environment, copies, 0});
  for (size_t i = 0; i < copies.size(); ++i) {
    if (copies[i] != nullptr &&
        std::find(copies.begin(), copies.begin() + i, copies[i]) == copies.begin() + i) {
      CloseHandle(copies[i]);
    }
  }
  if (!pi) return pi.error();
  ScopedHandle thread(pi->hThread), process(pi->hProcess);
  DWORD code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.get(), &code)) {
    return lastError("wait", args[0]);
  }
  if (code == 0) return {};
  return Error(args[0] + ": exit status " + std::to_string(code), ErrorKind::kExitCode,
               static_cast<int>(code));
}

void exitProcess(int code) {
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace zelvar::platform
