// A fresh temporary directory for one test, removed with everything in it
// when the test ends.
#pragma once

#include <string>

#include "internal/platform/fs.h"

namespace zelvar::test {

class TempDir {
 public:
  TempDir() : path_(platform::makeTempDir("zelvar-test-").value()) {}
  ~TempDir() { (void)platform::removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return platform::joinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace zelvar::test
