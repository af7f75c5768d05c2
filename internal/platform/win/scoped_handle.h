// Win32 handles owned by a scope: closed when their owner goes, movable, not
// copyable. Closing keeps GetLastError() as it was, so that the error of
// the call that failed survives the handle it was made with.
#pragma once

#include <windows.h>

#include <utility>

namespace zelvar::platform {

template <class Traits>
class BasicScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  BasicScopedHandle() = default;
  explicit BasicScopedHandle(Handle h) : h_(h) {}
  ~BasicScopedHandle() { reset(); }
  BasicScopedHandle(BasicScopedHandle&& other) noexcept : h_(other.release()) {}
  BasicScopedHandle& operator=(BasicScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BasicScopedHandle(const BasicScopedHandle&) = delete;
  BasicScopedHandle& operator=(const BasicScopedHandle&) = delete;

  bool valid() const { return Traits::valid(h_); }
  explicit operator bool() const { return valid(); }
  Handle get() const { return h_; }

  // Closes the handle held, if any, and holds `h` instead.
  void reset(Handle h = Traits::invalid()) {
    if (valid()) {
      DWORD err = GetLastError();
      Traits::close(h_);
      SetLastError(err);
    }
    h_ = h;
  }
  // The handle, which the caller now owns.
  Handle release() { return std::exchange(h_, Traits::invalid()); }

 private:
  Handle h_ = Traits::invalid();
};

// Kernel objects (files, events, processes, jobs...), closed with
// CloseHandle. Both null and INVALID_HANDLE_VALUE hold nothing.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};

// Searches of FindFirstFile, closed with FindClose.
struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(Handle h) { return h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};

using ScopedHandle = BasicScopedHandle<KernelHandleTraits>;
using ScopedFindHandle = BasicScopedHandle<FindHandleTraits>;

}  // namespace zelvar::platform
