// The launcher as the fault tests run it: the shipped program's run, with
// every waiting time cut short (no pauses before or after starting the game,
// short retries, a short stall limit and speed window), so that a sweep over many faults
// costs seconds rather than minutes; and ZELVAR_TEST_FREE_SPACE, when set to
// a number of bytes, is the free space it believes the disk has (the shipped
// program reads no such variable: only this main sets the override). Nothing
// else differs.
#include <cstdlib>

#include "cmd/zelvar-launcher/run.h"
#include "cmd/zelvar-launcher/space.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  zelvar::Timings t;
  t.manifestDeadline = 5000ms;
  t.responseHeader = 3000ms;
  t.tlsHandshake = 2000ms;
  t.stallTimeout = 1500ms;
  t.speedWindow = 1500ms;
  t.retryPauseUnit = 20ms;
  t.fallbackPause = 0ms;
  t.launchPause = 0ms;
  zelvar::setTimingsForTesting(t);
  if (std::optional<std::string> space = zelvar::platform::getEnv("ZELVAR_TEST_FREE_SPACE")) {
    zelvar::setFreeSpaceForTesting(std::strtoull(space->c_str(), nullptr, 10));
  }
  return zelvar::launcherMain(zelvar::platform::commandLine(argc, argv));
}
