// A mutex whose rules the compiler checks. Data that a mutex guards says so
// (GUARDED_BY), functions that must or must not hold it say so (REQUIRES,
// EXCLUDES), and clang's -Wthread-safety, on in the clang builds (the fuzz
// preset, which scripts/test builds), refuses code that breaks the rules.
// Other compilers read the annotations as nothing. libstdc++'s std::mutex
// carries no annotations, hence Mutex and MutexLock over it.
//
//   Mutex mu_;
//   int64_t bytes_ GUARDED_BY(mu_) = 0;
//   void add(int64_t n) EXCLUDES(mu_) {
//     MutexLock hold(mu_);
//     bytes_ += n;
//   }
//
// A condition variable waits on a Mutex as std::condition_variable_any;
// write the wait as a loop in the scope of the MutexLock, so that what the
// condition reads is read with the mutex held:
//
//   while (queue_.empty()) ready_.wait(mu_);
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace zelvar {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace zelvar
