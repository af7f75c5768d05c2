// What the tests need of the machine that hosts them beyond the platform
// layer: paths across Wine's boundary, an authority the started programs
// trust, the system's proxy settings. One implementation per OS (posix/,
// win/), for the test support library alone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::test {

// `path` as the host's own programs see it: the Unix path of a file of this
// program's under Wine, `path` itself elsewhere.
std::string hostPath(const std::string& path);
// A path of the host as this program opens it: the inverse of hostPath().
std::string fromHostPath(const std::string& path);

// A symbolic link at `link` to `target` that the host itself makes: under
// Wine, which makes none but shows those of its host, by the host's own
// `ln -s` (`target` and `link` are this program's paths); makeSymlink
// (system.h) elsewhere.
Status makeHostSymlink(const std::string& target, const std::string& link, bool directory);

// Makes the programs that a test starts trust the certificate authority in
// the PEM file `caFile` while the guard lives. POSIX programs are told
// through SSL_CERT_FILE in their environment (env()). On Windows the
// authority goes into the current user's root store and is taken out again
// at the end; only under Wine, whose prefix belongs to the tests, never into
// a real user's store.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::string& caFile);
  ~TrustedAuthority();
  TrustedAuthority(const TrustedAuthority&) = delete;
  TrustedAuthority& operator=(const TrustedAuthority&) = delete;

  const Status& status() const { return status_; }
  // What a child's environment needs for it.
  std::vector<std::pair<std::string, std::string>> env() const { return env_; }

 private:
  Status status_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string added_;  // on Windows, the certificate put into the store (DER)
};

// Sets the current user's Internet proxy settings on Windows as the settings
// dialog writes them (a proxy list, its bypass list and an auto-config
// script's URL; "" for what is not set) for the guard's lifetime, then puts
// back what was there. Only under Wine, for the reason TrustedAuthority
// gives; POSIX has no such settings. status() tells whether it was done.
class ScopedSystemProxy {
 public:
  ScopedSystemProxy(const std::string& proxy, const std::string& bypass, const std::string& script);
  ~ScopedSystemProxy();
  ScopedSystemProxy(const ScopedSystemProxy&) = delete;
  ScopedSystemProxy& operator=(const ScopedSystemProxy&) = delete;

  const Status& status() const { return status_; }

 private:
  Status status_;
  bool changed_ = false;
  std::optional<std::string> saved_;  // the value before, when there was one
};

}  // namespace zelvar::test
