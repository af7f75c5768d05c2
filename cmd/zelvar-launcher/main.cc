/*
 * Returns what launcherMain makes of the command line as the exit code.
 */
#include "cmd/zelvar-launcher/run.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  zelvar::platform::keepFreedMemory();
  return zelvar::launcherMain(zelvar::platform::commandLine(argc, argv));
}
