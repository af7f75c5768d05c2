/*
 * Lets a request end once, by its deadline or by cancel, and wakes whoever waits on it. Both ways
 * meet in end, which records the reason that done and err read under the same lock. A waker added
 * after the end runs at once, so it does not miss it.
 */
#include "internal/platform/http.h"

namespace zelvar::platform {

RequestContext::RequestContext(Clock::time_point deadline) : deadline_(deadline) {
  startAlarm(*this, deadline);
}

RequestContext::~RequestContext() {
  cancel();
  if (deadline_) stopAlarm(*this);
}

std::optional<RequestContext::Clock::time_point> RequestContext::ring(Clock::time_point now) {
  // An early ring changes nothing and gives the deadline back; nullopt means the context has
  // ended.
  if (now < *deadline_) return *deadline_;
  end(ErrorKind::kDeadline);
  return std::nullopt;
}

void RequestContext::cancel() { end(ErrorKind::kCanceled); }

// Wakers run under the lock, so that removeWaker, which takes it too, cannot
// return while one of them is still running.
void RequestContext::end(ErrorKind kind) {
  MutexLock hold(mu_);
  // The first reason stays: once ring has set kDeadline, a later cancel changes nothing and runs
  // no waker again.
  if (ended_) return;
  ended_ = kind;
  for (auto& [ticket, wake] : wakers_) wake();
  wakers_.clear();
}

bool RequestContext::done() const {
  MutexLock hold(mu_);
  return ended_.has_value();
}

std::optional<Error> RequestContext::err() const {
  MutexLock hold(mu_);
  if (!ended_) return std::nullopt;
  if (*ended_ == ErrorKind::kDeadline) return Error(kErrDeadline, ErrorKind::kDeadline);
  return Error(kErrCanceled, ErrorKind::kCanceled);
}

uint64_t RequestContext::addWaker(std::function<void()> wake) {
  MutexLock hold(mu_);
  uint64_t ticket = nextTicket_++;
  if (ended_) {
    wake();
  } else {
    wakers_.emplace_back(ticket, std::move(wake));
  }
  return ticket;
}

void RequestContext::removeWaker(uint64_t ticket) {
  MutexLock hold(mu_);
  wakers_.remove_if([ticket](const auto& w) { return w.first == ticket; });
}

}  // namespace zelvar::platform
