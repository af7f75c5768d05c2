// The body of a libcurl exchange, pulled: each read drives the transfer
// only until something waits unread.
#include <algorithm>

#include "internal/platform/posix/curl_exchange.h"
#include "internal/platform/posix/transfer_errors.h"

namespace zelvar::platform {
namespace {

// Waits are cut into slices this long at most.
constexpr std::chrono::milliseconds kPollSlice{1000};

}  // namespace

Result<size_t> CurlExchange::read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  Session& s = *s_;
  if (Status st = fill(); !st) return st.error();
  size_t n = std::min(buf.size(), s.pending.size() - s.pendingPos);
  std::copy_n(s.pending.data() + s.pendingPos, n, buf.data());
  s.pendingPos += n;
  return n;
}

// Drives the transfer until body bytes wait unread or it has ended cleanly
// (then none wait: the end of the body).
Status CurlExchange::fill() {
  Session& s = *s_;
  for (;;) {
    if (std::optional<Error> e = ctx_.err()) return *e;
    if (s.pendingPos < s.pending.size()) return {};
    if (s.finished) {
      if (s.result != CURLE_OK) return transferError(s.easy, s.result);
      return {};
    }
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      continue;
    }
    if (Status st = perform(); !st) return st;
    if (s.pendingPos == s.pending.size() && !s.finished) poll(kPollSlice);
  }
}

}  // namespace zelvar::platform
