// Short timings for tests of the transfer code, restored afterwards, and
// small helpers around response bodies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cmd/zelvar-launcher/timings.h"
#include "internal/platform/fs.h"
#include "internal/platform/http.h"

namespace zelvar::test {

using namespace std::chrono_literals;

class ShortTimings : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    t.manifestDeadline = 1500ms;
    t.tlsHandshake = 300ms;
    t.responseHeader = 300ms;
    t.stallTimeout = 300ms;
    t.retryPauseUnit = 10ms;
    t.progressTick = 20ms;
    setTimingsForTesting(t);
  }
  void TearDown() override { setTimingsForTesting(Timings{}); }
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
