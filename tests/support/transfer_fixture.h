// Short timings for tests of the transfer code, restored afterwards, and
// small helpers around response bodies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cmd/zelvar-launcher/timings.h"
#include "internal/platform/fs.h"
#include "internal/platform/http.h"

namespace zelvar::test {

// Pauses are short for every test. Time limits stay generous, so that a
// loaded machine (sanitizers, Wine) does not trip them; a test about one
// limit shortens just that one with shorten().
class ShortTimings : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    Timings t;
    t.manifestDeadline = 10s;
    t.tlsHandshake = 5s;
    t.responseHeader = 5s;
    t.stallTimeout = 5s;
    t.retryPauseUnit = 10ms;
    t.progressTick = 20ms;
    setTimingsForTesting(t);
  }
  void TearDown() override { setTimingsForTesting(Timings{}); }

  static void shorten(std::chrono::milliseconds Timings::*limit, std::chrono::milliseconds to) {
    Timings t = timings();
    t.*limit = to;
    setTimingsForTesting(t);
  }
};

// The rest of a body, or the first read error.
inline Result<std::string> readAll(platform::HttpBody& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = body.read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The content of a file, or "<none>" when it cannot be read.
inline std::string readOr(const std::string& path) {
  Result<std::string> r = platform::readFile(path);
  return r ? *r : "<none>";
}

}  // namespace zelvar::test
