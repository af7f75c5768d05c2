/*
 * Stages a release tree in one temporary directory, has the built zelvar-publish program turn it
 * into a distribution in a second one, and answers HTTP requests from there. The staged files, the
 * published output, the keep patterns and the index threshold carry over from one publish() to the
 * next, so a test makes a series of releases by changing the tree and publishing again. Requests
 * read the output directory as it stands at that moment, so publish() may come before or after
 * serveOn(). respondAsFile() answers them unless the test brings its own sender.
 */
#include "tests/support/distribution.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/platform/sha256.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"

namespace zelvar::test {

std::string e2eKeyFile() { return platform::joinPath(kTestDataDir, "e2e-publisher.key"); }

Distribution::Distribution() {}

void Distribution::put(std::string_view rel, std::string_view content) {
  std::string path = platform::joinPath(staging_.path(), platform::fromSlash(rel));
  // ASSERT_ macros need a function that returns void, and a failure leaves put() alone, not the
  // test that called it.
  ASSERT_TRUE(platform::makeDirs(platform::dirName(path), 0755));
  ASSERT_TRUE(platform::writeFile(path, content, 0644));
}

void Distribution::putProgram(std::string_view rel, const std::string& program) {
  copyProgram(builtProgram(program), platform::joinPath(staging_.path(), platform::fromSlash(rel)));
}

void Distribution::remove(std::string_view rel) {
  ASSERT_TRUE(platform::removeFile(platform::joinPath(staging_.path(), platform::fromSlash(rel))));
}

void Distribution::publish(const std::string& version, const std::string& exe,
                           const std::string& launcherProgram, const std::string& keyFile) {
  RunOptions run;
  run.args = {platform::joinPath(kBuildDir, std::string("zelvar-publish") + kExecutableSuffix),
              "build", "--key", keyFile, "--version", version, "--exe", exe,
              // The launcher's tests publish what they need: a release under
              // another key, a version again with other content.
              "--new-key", "--force"};
  if (!launcherProgram.empty()) {
    run.args.insert(run.args.end(), {"--launcher", builtProgram(launcherProgram)});
  }
  // The option is repeated for each pattern: two patterns give "--keep a --keep b".
  for (const std::string& p : keep_) run.args.insert(run.args.end(), {"--keep", p});
  if (indexFrom_) run.args.insert(run.args.end(), {"--index-from", std::to_string(*indexFrom_)});
  run.args.insert(run.args.end(), {staging_.path(), out_.path()});
  Result<RunResult> r = runCaptured(run);
  // A program that could not be run and one that ran and failed are told apart; the second shows
  // its captured output.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->exitCode, 0) << r->out;
}

void Distribution::serveOn(HttpServer& server, Sender send) const {
  std::string root = out_.path();
  // The handler holds a copy of the path, not the Distribution, whose output directory must still
  // be there while the server answers.
  server.fallback([root, send = std::move(send)](Exchange& ex) {
    std::string_view target = ex.request.target;
    if (!target.starts_with(kDistributionPath)) {
      ex.respond(404, "Not Found", {}, "");
      return;
    }
    // "/zelvar/windows/manifest.signed" becomes "manifest.signed". The string_view's size leaves
    // out the array's closing NUL, which sizeof would count.
    std::string rel(target.substr(std::string_view(kDistributionPath).size()));
    Result<std::string> body =
        platform::readFile(platform::joinPath(root, platform::fromSlash(rel)));
    if (!body) {
      ex.respond(404, "Not Found", {}, "");
      return;
    }
    if (send) {
      send(ex, rel, *body);
    } else {
      respondAsFile(ex, *body);
    }
  });
}

std::string etagOf(std::string_view body) {
  platform::Sha256 h;
  h.update(body.data(), body.size());
  // Sixteen hex digits of the content's hash, put in the double quotes that HTTP requires around
  // an ETag; equal bytes get equal tags.
  std::string etag = platform::hexDigest(h.finish()).substr(0, 16);
  etag.insert(etag.begin(), '"');
  etag.push_back('"');
  return etag;
}

void respondAsFile(Exchange& ex, std::string_view body) {
  const std::string etag = etagOf(body);
  platform::HttpHeaders headers = {{"Content-Type", "application/octet-stream"}, {"ETag", etag}};
  const std::string* range = platform::findHeader(ex.request.headers, "Range");
  const std::string* ifRange = platform::findHeader(ex.request.headers, "If-Range");
  // A list of ranges, or an If-Range with another tag, falls through to the whole body with 200.
  if (range != nullptr && range->starts_with("bytes=") && range->find(',') == std::string::npos &&
      (ifRange == nullptr || *ifRange == etag)) {
    const std::string spec = range->substr(6);
    const size_t dash = spec.find('-');
    size_t from = std::stoull(spec.substr(0, dash));
    // For a body of 10 bytes, "bytes=2-5" sends 4 bytes as "bytes 2-5/10", and "bytes=7-", with
    // nothing after the dash, runs to byte 9. An end past the body is cut back to its last byte.
    size_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : body.size() - 1;
    last = std::min(last, body.size() - 1);
    if (from >= body.size() || last < from) {
      ex.respond(416, "Range Not Satisfiable",
                 {{"Content-Range", format("bytes */%d", body.size())}}, "");
      return;
    }
    headers.push_back({"Content-Range", format("bytes %d-%d/%d", from, last, body.size())});
    ex.respond(206, "Partial Content", headers, body.substr(from, last + 1 - from));
    return;
  }
  ex.respond(200, "OK", headers, body);
}

std::vector<std::string> blobRequests(const HttpServer& server) {
  std::vector<std::string> blobs;
  for (const ServerRequest& r : server.requests()) {
    // Repeated targets stay in the list, so a test can tell a blob fetched twice from one fetched
    // once.
    if (r.target.find("/blobs/") != std::string::npos) blobs.push_back(r.target);
  }
  return blobs;
}

}  // namespace zelvar::test
