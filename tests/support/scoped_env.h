// An environment variable of this process changed for the life of a scope.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/platform/process.h"
#include "tests/support/system.h"

namespace zelvar::test {

// Sets `name` to `value`, or removes it for nullopt, and puts back what was
// there when the scope ends. A change that fails fails the test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::getEnv(name_)) {
    EXPECT_TRUE(setEnv(name_, value)) << name_;
  }
  ~ScopedEnv() { EXPECT_TRUE(setEnv(name_, old_)) << name_; }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zelvar::test
