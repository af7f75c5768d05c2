/*
 * Provides the POSIX side of the host helpers: paths pass through unchanged, links go to
 * makeSymlink, and a ScopedSystemProxy only carries an error status.
 */
#include "tests/support/host.h"

#include "tests/support/system.h"

namespace zelvar::test {

std::string hostPath(const std::string& path) { return path; }

std::string fromHostPath(const std::string& path) { return path; }

Status makeHostSymlink(const std::string& target, const std::string& link, bool directory) {
  return makeSymlink(target, link, directory);
}

// Changes nothing in the system: the CA file is just named in env_.
TrustedAuthority::TrustedAuthority(const std::string& caFile) : env_{{"SSL_CERT_FILE", caFile}} {}

TrustedAuthority::~TrustedAuthority() = default;

ScopedSystemProxy::ScopedSystemProxy(const std::string&, const std::string&, const std::string&)
    : status_(Error("POSIX has no proxy settings of the system")) {}

ScopedSystemProxy::~ScopedSystemProxy() = default;

}  // namespace zelvar::test
