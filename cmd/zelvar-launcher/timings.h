// Every waiting time of the program, in one place. The shipped program uses
// the defaults and offers players no way to change them; tests shorten them
// through setTimingsForTesting before any work starts.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelvar {

struct Timings {
  std::chrono::milliseconds manifestDeadline{20000};  // the whole manifest exchange
  // The HTTP client's limits (net::HttpLimits), which setTimingsForTesting
  // hands on to it.
  std::chrono::milliseconds tlsHandshake{10000};
  std::chrono::milliseconds responseHeader{20000};  // from request written to response head
  std::chrono::milliseconds stallTimeout{30000};    // a blob response without a byte
  // A blob transfer that averages fewer bytes a second than speedFloor over
  // a window of speedWindow counts as stalled: a drip of a byte now and
  // then would otherwise keep the player from the game for hours. The floor
  // lies far below any connection a game can be downloaded over.
  std::chrono::milliseconds speedWindow{60000};
  int64_t speedFloor{256};
  std::chrono::milliseconds retryPauseUnit{2000};  // attempt n pauses n times this
  std::chrono::milliseconds progressTick{300};
  std::chrono::milliseconds fallbackPause{3000};  // before starting the installed game
  std::chrono::milliseconds launchPause{1000};    // after starting the game
};

const Timings& timings();
void setTimingsForTesting(const Timings& t);

}  // namespace zelvar
