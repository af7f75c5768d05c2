// `verify` against what a server really sends, and the publisher's words:
// English, with counts in their plurals, whatever launcher code it
// borrows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/publish.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/gzip/gzip.h"
#include "tests/publish/fixture.h"
#include "tests/support/blobs.h"
#include "tests/support/http_server.h"

namespace zelvar::publish {
namespace {

// Whether `text` holds a Cyrillic letter.
bool holdsCyrillic(std::string_view text) {
  // Goes forward one decoded rune at a time. Each step drops r.size bytes, so the loop ends only
  // if decodeRune gives a size above zero for bytes that are not valid UTF-8 too.
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    // U+0400 to U+04FF is the Unicode block Cyrillic. The valid check keeps a malformed byte in
    // the output from counting as a letter.
    if (r.valid && r.value >= 0x400 && r.value <= 0x4FF) return true;
    text.remove_prefix(r.size);
  }
  return false;
}

// Adds a server on which one blob can be sent wrongly while the manifest and the other blobs go
// out as built, so a fault that verify reports can come from that blob alone.
class VerifyServerTest : public PublishTest {
 protected:
  // Sends the blob of bin/game.exe, `body` its bytes as built.
  using Send = std::function<void(test::Exchange& ex, const std::string& body)>;

  // Serves outDir() under /d/, the blob of bin/game.exe through `send`.
  void serve(test::HttpServer& server, Send send) {
    const std::string root = outDir();
    // Blobs are named by the hash of their unpacked content, so the seven bytes "MZ game" that
    // bin/game.exe holds are enough to find its blob.
    const std::string exeBlob = "blobs/" + test::hashOf("MZ game") + ".gz";
    // The handler runs after serve() has returned, so it takes copies of the two paths and of the
    // sender instead of references to locals.
    server.fallback([root, exeBlob, send](test::Exchange& ex) {
      const std::string rel = ex.request.target.substr(3);
      Result<std::string> body =
          platform::readFile(platform::joinPath(root, platform::fromSlash(rel)));
      // rel is the target less its first three characters, whatever they were:
      // "/elsewhere/manifest.signed" gives "sewhere/manifest.signed". The prefix check makes sure
      // that such a target gets 404 even if a file of that name could be read.
      if (!ex.request.target.starts_with("/d/") || !body) {
        ex.respond(404, "Not Found", {}, "");
      } else if (rel == exeBlob && send) {
        send(ex, *body);
      } else {
        ex.respond(200, "OK", {}, *body);
      }
    });
  }
};

TEST_F(VerifyServerTest, ChecksWhatTheServerReallySends) {
  ASSERT_TRUE(buildDistribution(options()));
  const std::string exeHash = test::hashOf("MZ game");
  // "shared content" unpacks to 14 bytes, twice the 7 that the manifest lists for bin/game.exe.
  const std::string longerBlob = read(blob(test::hashOf("shared content")));
  // The blob of other content as long, made as build makes blobs: the same
  // length, another hash.
  test::TempDir side;
  // Differs from "MZ game" in its last letter, so the unpacked length stays at 7 bytes.
  put(side, "bin/game.exe", "MZ gamf");
  BuildOptions sideBuild = options();
  sideBuild.gameDir = side.path();
  sideBuild.outDir = work_ / "side";
  ASSERT_TRUE(buildDistribution(sideBuild));
  const std::string otherBlob = read(platform::joinPath(
      platform::joinPath(sideBuild.outDir, "blobs"), test::hashOf("MZ gamf") + ".gz"));
  // A precondition of the case below: with equal compressed sizes as well, neither length gives
  // the swap away and the hash alone can.
  ASSERT_EQ(otherBlob.size(), read(blob(exeHash)).size());
  struct Case {
    std::string name;
    Send send;
    std::string want;  // of standard output; "" for a good distribution
  };
  // The senders that capture by reference use otherBlob and longerBlob, which outlive the servers
  // made in the loop below.
  const std::vector<Case> cases = {
      {"as built", nullptr, ""},
      {"labelled as gzip, as gzip_static servers do",
       [](test::Exchange& ex, const std::string& body) {
         // The body is the blob as built, with its single gzip layer. The label alone is the
         // fault, since a client that honours it would unpack the blob before the launcher sees
         // it.
         ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, body);
       },
       "comes with Content-Encoding: gzip; HTTP clients take that layer off"},
      {"compressed once more on the way",
       [](test::Exchange& ex, const std::string& body) {
         // Here the label is true: taking the outer layer off would give back the blob. It is
         // still reported, because the header itself is what verify objects to.
         ex.respond(200, "OK", {{"Content-Encoding", "gzip"}}, gzip::compress(body));
       },
       "comes with Content-Encoding: gzip"},
      {"cut short",
       [](test::Exchange& ex, const std::string& body) {
         // The header promises the whole length, half of it follows and the connection closes, so
         // the reader runs out in the middle of the gzip stream.
         ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
         ex.write(body.substr(0, body.size() / 2));
         ex.closeConnection();
       },
       "does not unpack: unexpected EOF"},
      {"with bytes after it",
       [](test::Exchange& ex, const std::string& body) {
         // A gzip file may hold several members in a row, so after the first one the decoder looks
         // for another header and meets zeros. The expected text counts all bytes received, the
         // blob's size plus 100, beside the size in the manifest.
         ex.respond(200, "OK", {}, body + std::string(100, '\0'));
       },
       "does not unpack: gzip: invalid header (" +
           std::to_string(read(blob(exeHash)).size() + 100) +
           " bytes read; the manifest gives it " + std::to_string(read(blob(exeHash)).size()) +
           " bytes)"},
      {"the blob of other content as long",
       [&](test::Exchange& ex, const std::string&) { ex.respond(200, "OK", {}, otherBlob); },
       "decompresses to content with SHA-256 " + test::hashOf("MZ gamf")},
      {"the blob of longer content",
       [&](test::Exchange& ex, const std::string&) { ex.respond(200, "OK", {}, longerBlob); },
       "decompresses to more than 7 bytes, but \"bin/game.exe\" is listed with 7"},
      {"a page instead of the blob",
       [](test::Exchange& ex, const std::string&) {
         // Sent with status 200, so the status does not show the mistake; the text fails as gzip
         // at its first bytes.
         ex.respond(200, "OK", {{"Content-Type", "text/html"}}, "<html>sorry</html>");
       },
       "does not unpack: gzip: invalid header"},
      {"missing",
       [](test::Exchange& ex, const std::string&) { ex.respond(404, "Not Found", {}, ""); },
       ": the server answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so requests() below holds what this one run of verify asked for.
    test::HttpServer server;
    serve(server, c.send);
    // The URL has no slash at its end while the handler answers under "/d/" alone, so this also
    // checks that the tool adds the slash. The next test passes "/d/" with it.
    ToolRun r = run({"verify", "--public-key", publicKey_, server.url("/d")});
    // Faults in the distribution are findings and go to standard output, so standard error stays
    // empty even where the exit code is 1.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(holdsCyrillic(r.out)) << r.out;
    if (c.want.empty()) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out,
                "the manifest: release 1, never expires\n"
                "players' files kept: none (every file the release does not list is removed)\n"
                "the signature, the manifest and every blob it names are good\n");
      // Every blob was asked for as a launcher asks for a whole one.
      int blobs = 0;
      for (const test::ServerRequest& q : server.requests()) {
        if (!q.target.starts_with("/d/blobs/")) continue;
        // Requests are counted, not distinct names, so a blob fetched twice breaks the expected 4
        // just as a skipped one does.
        ++blobs;
        const std::string* encoding = platform::findHeader(q.headers, "Accept-Encoding");
        EXPECT_TRUE(encoding != nullptr && *encoding == "gzip") << q.target;
        EXPECT_EQ(platform::findHeader(q.headers, "Range"), nullptr);
      }
      EXPECT_EQ(blobs, 4);
      continue;
    }
    // The manifest is accepted in these cases too, so its two lines come first and the fault names
    // the altered blob by its hash.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(
        r.out.starts_with("the manifest: release 1, never expires\nplayers' files kept: "
                          "none (every file the release does not list is removed)\nblob " +
                          exeHash + " "))
        << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.want << "\n" << r.out;
    // Exactly one fault: the other blobs are still checked and found good, and one bad blob is not
    // reported twice.
    EXPECT_TRUE(r.out.ends_with("\n1 fault found\n")) << r.out;
  }
}

// These runs end before any blob is looked at, so standard output stays empty. The exit code tells
// the reasons apart: 1 when a server answered but no acceptable manifest came of it, 3 when there
// was no connection at all.
TEST_F(VerifyServerTest, AManifestTheLauncherRefusesOrNoServer) {
  ASSERT_TRUE(buildDistribution(options()));
  test::HttpServer server;
  serve(server, nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string want;  // of standard error
  };
  // The other key is 32 bytes of value 5, well-formed enough that the refusal is about the
  // signature and not the key's form. The last case relies on nothing listening on port 9 of the
  // loopback address.
  const std::vector<Case> cases = {
      {"another key",
       {"verify", "--public-key", dist::encodeBase64(std::string(32, '\x05')), server.url("/d/")},
       1,
       "zelvar-publish verify: the launcher refuses " + server.url("/d/manifest.signed") +
           ": the signature does not verify with this public key"},
      {"no manifest there",
       {"verify", "--public-key", publicKey_, server.url("/elsewhere/")},
       1,
       "/elsewhere/manifest.signed: the server answered 404 Not Found"},
      {"no server",
       {"verify", "--public-key", publicKey_, "http://127.0.0.1:9/d/"},
       3,
       "zelvar-publish verify: http://127.0.0.1:9/d/: Get "
       "\"http://127.0.0.1:9/d/manifest.signed\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\n" << r.err;
  }
}

// The launcher speaks Russian to players; none of it may reach a publisher
// through the code the tool borrows from it (the manifest's checks, the
// HTTP client and its transport).
TEST_F(PublishTest, SpeaksNoRussian) {
  ASSERT_TRUE(buildDistribution(options()));
  const std::string otherKey = dist::encodeBase64(std::string(32, '\x05'));
  test::TempDir colon;
  put(colon, "bin/game.exe", "MZ");
  std::vector<std::vector<std::string>> cases = {
      {"verify", "--public-key", otherKey, outDir()},
      {"diff", "--public-key", otherKey, outDir(), outDir()},
      {"diff", outDir(), "http://127.0.0.1:9/zelvar/"},
      {"verify", "--public-key", publicKey_, "http://127.0.0.1:9/zelvar/"},
  };
  // Windows cannot hold a file called "a:b", so the tree that build has to refuse for its name can
  // be made on POSIX alone.
  if (kPosix) {
    put(colon, "a:b", "x");
    cases.push_back({"build", "--key", keyFile(), "--version", "1", "--exe", "bin/game.exe",
                     colon.path(), work_ / "out2"});
  }
  for (const std::vector<std::string>& args : cases) {
    ToolRun r = run(args);
    // Each run has to fail and say something; the search for Cyrillic would pass on empty output
    // without proving anything.
    EXPECT_NE(r.code, 0) << args[0];
    EXPECT_NE(r.err, "") << args[0];
    EXPECT_FALSE(holdsCyrillic(r.out + r.err)) << r.out << r.err;
    // The transport's words for a failure, where the OS has none.
    if (kPosix && args.back().starts_with("http://127.0.0.1:9/")) {
      EXPECT_NE(r.err.find(": could not connect to the server (7)"), std::string::npos) << r.err;
    }
  }
}

// Counts read as English does.
TEST_F(PublishTest, CountsInTheirPlurals) {
  // A tree of one file, built with one job, brings the counts in the summary down to 1, where a
  // plural left in by mistake shows.
  test::TempDir one;
  put(one, "bin/game.exe", "MZ");
  ToolRun built = run({"build", "--key", keyFile(), "--version", "1", "--exe", "bin/game.exe",
                       "--jobs", "1", "--quiet", one.path(), outDir()});
  ASSERT_EQ(built.code, 0) << built.err;
  EXPECT_TRUE(built.out.starts_with("1 file; 1 new blob (")) << built.out;
  EXPECT_NE(built.out.find(" with 1 job\n"), std::string::npos) << built.out;
  EXPECT_EQ(built.err, "");

  // The second release adds one file of 4 bytes and removes none, so a single diff shows both the
  // singular and the plural that English uses for zero.
  put(one, "bin/more.dat", "more");
  ASSERT_EQ(run({"build", "--key", keyFile(), "--version", "2", "--exe", "bin/game.exe", "--quiet",
                 one.path(), outDir()})
                .code,
            0);
  ToolRun diff =
      run({"diff", platform::joinPath(platform::joinPath(outDir(), "releases"), "000001.signed"),
           outDir()});
  ASSERT_EQ(diff.code, 0) << diff.err;
  EXPECT_NE(diff.out.find("\nadded: 1 file\n  + \"bin/more.dat\"  4 bytes\n"), std::string::npos)
      << diff.out;
  EXPECT_NE(diff.out.find("\nremoved: 0 files\n"), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("downloads 1 blob, "), std::string::npos) << diff.out;

  // With --keep 1 the heading has to be singular. Release 2 still lists bin/game.exe unchanged, so
  // dropping release 1 frees no blob: 0 to remove, 2 kept.
  ToolRun gc = run({"gc", "--keep", "1", "--dry-run", outDir()});
  ASSERT_EQ(gc.code, 0) << gc.err;
  EXPECT_NE(gc.out.find("\nthe newest release:\n"), std::string::npos) << gc.out;
  EXPECT_NE(gc.out.find("would remove 0 blobs, 0.0 MiB (0 bytes); keeping 2 blobs\n"),
            std::string::npos)
      << gc.out;
}

}  // namespace
}  // namespace zelvar::publish
