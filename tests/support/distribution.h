// A distribution for end-to-end tests: a release tree staged file by file,
// published with the real zelvar-publish under the tests' key, and served
// by the loopback test server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace zelvar::test {

// The path under which the test server offers the distribution.
inline constexpr char kDistributionPath[] = "/zelvar/windows/";

// The tests' publisher key, whose public key the e2e launchers carry.
std::string e2eKeyFile();

class Distribution {
 public:
  Distribution();

  void put(std::string_view rel, std::string_view content);
  // A copy of a program built for the tests (see builtProgram).
  void putProgram(std::string_view rel, const std::string& program);
  void remove(std::string_view rel);
  // The --keep patterns of the publish calls that follow; none at first.
  void keep(std::vector<std::string> patterns) { keep_ = std::move(patterns); }
  // Files of at least `bytes` get an index in the publish calls that
  // follow (--index-from); the publisher's own threshold at first.
  void indexFrom(int64_t bytes) { indexFrom_ = bytes; }

  // Publishes the staged tree as `version`; `launcherProgram` names a built
  // program to carry as the launcher. Fails the test on any error. Any key
  // and any version go, whatever was published before (--new-key, --force).
  void publish(const std::string& version, const std::string& exe,
               const std::string& launcherProgram = "", const std::string& keyFile = e2eKeyFile());

  std::string outDir() const { return out_.path(); }
  // Sends one file of the distribution: `rel` is its path below the base
  // URL ("manifest.signed", "blobs/<hash>.gz"), `body` its bytes.
  using Sender = std::function<void(Exchange& ex, const std::string& rel, const std::string& body)>;
  // Serves outDir() under kDistributionPath: whole, with a Content-Length,
  // unless `send` answers in its own way.
  void serveOn(HttpServer& server, Sender send = {}) const;

 private:
  TempDir staging_;
  TempDir out_;
  std::vector<std::string> keep_;
  std::optional<int64_t> indexFrom_;
};

// Answers with `body` as a static file server does: with an ETag, and a
// "Range: bytes=N-" or "bytes=N-M" request with 206 and those bytes, unless an If-Range
// names another ETag (then 200 and the whole). A range past the end gets 416.
void respondAsFile(Exchange& ex, std::string_view body);
// The ETag that respondAsFile gives `body`.
std::string etagOf(std::string_view body);

// The request targets a server saw that name blobs.
std::vector<std::string> blobRequests(const HttpServer& server);

}  // namespace zelvar::test
