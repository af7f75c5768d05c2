#include "tests/support/power_cut.h"

namespace zelvar::test {

// No library can be preloaded into a Windows program: the crash tests there
// kill it after a sweep of delays instead.
std::vector<std::pair<std::string, std::string>> powerCutEnv(const std::string&,
                                                             const std::string&) {
  return {};
}

Result<size_t> cutPower(const std::string& log, const std::string&, Lost) {
  return Error("cut the power by " + log + ": nothing keeps such a log on Windows");
}

}  // namespace zelvar::test
