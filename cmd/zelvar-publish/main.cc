#include <string>
#include <vector>

#include "cmd/zelvar-publish/publish.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = zelvar::platform::commandLine(argc, argv);
  args.erase(args.begin());
  return zelvar::publish::publishMain(
      args, [](std::string_view line) { zelvar::platform::writeOut(std::string(line) + "\n"); },
      {zelvar::platform::writeErr, zelvar::platform::stderrIsTerminal()});
}
