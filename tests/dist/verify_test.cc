// verify: the signed file's shape, the signature, and the checks of paths and
// hashes after decoding, each in its order and with its exact message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "tests/dist/test_signer.h"

namespace zelvar::dist {
namespace {

// Pins down verify's exact message for malformed signed files, bad signatures and bad manifest
// contents. Tables of cases run through verifyError, which checks under this shared key and turns
// success into an empty string. The expected messages fix an order: the signature line is split
// off and decoded, the signature is checked, the JSON is read, and then paths and hashes are
// examined. A case aimed at a later stage must therefore be correctly signed, which is what the
// entry and manifestBody helpers are used for.
const test::TestSigner& signer() {
  static const test::TestSigner s;
  return s;
}

// A well-formed hash; the bad ones below are made by cutting it, extending it or changing its
// characters.
const std::string kHash(64, 'a');
const std::string kBody = R"({"version":"1","exe":"game.exe","files":[]})";

// The error message of verify under the test key, or "" on success.
std::string verifyError(std::string_view signedBytes) {
  Result<Manifest> m = verify(signedBytes, signer().publicKey());
  return m ? "" : m.error().message();
}

// Well-formed base64 whose decoded length is wrong for a signature. 65 bytes encode to 88
// characters, just as a real signature's 64 do, so the text length alone does not give it away.
std::string base64Of(size_t bytes) { return encodeBase64(std::string(bytes, '\x01')); }

// `input` is a complete signed file in the first table, but a bare body in the path and hash
// table, where the loop signs it.
struct Case {
  std::string name;
  std::string input;
  std::string want;  // the whole message; "" for success
};

TEST(VerifyTest, SignedFileShapeAndSignature) {
  const std::string sig = signer().signatureLine(kBody);
  // The offsets in the table rest on this length. 64 bytes are 21 full groups and one byte over,
  // so the text ends in "==", and the last group starts at 84.
  ASSERT_EQ(sig.size(), 88u);
  std::string crlfBody = R"({"version":"1",)"
                         "\r\n"
                         R"("exe":"game.exe"})";
  std::string changed = signer().sign(kBody);
  // Three bytes from the end is the "[" of the empty file list. The result is broken JSON too, yet
  // the expected message is about the signature, so the signature is checked before the body is
  // read.
  changed[changed.size() - 3] = 'X';
  const std::string sigWithCr = sig.substr(0, 10) + "\r" + sig.substr(10);
  const std::string bom = "\xEF\xBB\xBF";

  // White space around the signature is trimmed, Unicode kinds included, but a byte-order mark is
  // not. A line feed after 10 characters ends the line there, leaving groups at 0, 4 and a partial
  // one at 8, hence position 8; a carriage return at the same place is an illegal character at 10.
  // An empty first line decodes to zero bytes without error and then fails as a signature. A
  // signed "null" is read as a manifest with an empty exe, so the path check refuses it.
  const std::vector<Case> cases = {
      {"empty input", "", "манифест без подписи"},
      {"no line feed", "{}", "манифест без подписи"},
      {"a correct signature alone", sig, "манифест без подписи"},
      {"CR LF after the signature", sig + "\r\n" + kBody, ""},
      {"spaces and tabs around", " \t" + sig + "\t \n" + kBody, ""},
      {"Unicode white space around", "\u00A0\u3000\v\f" + sig + "\u2028\u205F\u0085\n" + kBody, ""},
      {"byte-order mark first", bom + sig + "\n" + kBody,
       "подпись манифеста: illegal base64 data at input byte 0"},
      {"line feed inside a quantum is the separator", sig.substr(0, 10) + "\n" + sig.substr(10),
       "подпись манифеста: illegal base64 data at input byte 8"},
      {"carriage return inside", sigWithCr + "\n" + kBody,
       "подпись манифеста: illegal base64 data at input byte 10"},
      {"incomplete last quantum", sig.substr(0, 86) + "\n" + kBody,
       "подпись манифеста: illegal base64 data at input byte 84"},
      {"second '=' missing", sig.substr(0, 87) + "\n" + kBody,
       "подпись манифеста: illegal base64 data at input byte 87"},
      {"garbage after padding", sig + "AAAA\n" + kBody,
       "подпись манифеста: illegal base64 data at input byte 88"},
      {"empty first line", "\n" + kBody, "подпись манифеста не сходится"},
      {"only white space on the first line", " \t\r\n" + kBody, "подпись манифеста не сходится"},
      {"63-byte signature", base64Of(63) + "\n" + kBody, "подпись манифеста не сходится"},
      {"65-byte signature", base64Of(65) + "\n" + kBody, "подпись манифеста не сходится"},
      {"another key's signature", test::TestSigner(8).sign(kBody), "подпись манифеста не сходится"},
      {"body changed after signing", changed, "подпись манифеста не сходится"},
      {"signature over the first line too", signer().signatureLine("\n" + kBody) + "\n" + kBody,
       "подпись манифеста не сходится"},
      {"line ends converted after signing",
       signer().signatureLine(R"({"version":"1",)"
                              "\n"
                              R"("exe":"game.exe"})") +
           "\n" + crlfBody,
       "подпись манифеста не сходится"},
      {"signature of the body with its CR LF", signer().sign(crlfBody), ""},
      {"signed empty body", signer().sign(""), "манифест: unexpected end of JSON input"},
      {"signed null body", signer().sign("null"), "недопустимый путь в манифесте: \"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyError(c.input), c.want) << c.name;
  }
}

TEST(VerifyTest, KeyThatIsNoPointFailsAsSignature) {
  PublicKey notAPoint;
  notAPoint.fill(0xFF);
  // The file is correctly signed, so the key alone is at fault, and it is reported with the
  // ordinary signature message.
  Result<Manifest> m = verify(signer().sign(kBody), notAPoint);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "подпись манифеста не сходится");
}

TEST(VerifyTest, WrappedErrorsStayReachable) {
  Result<Manifest> m = verify("#\n{}", signer().publicKey());
  ASSERT_FALSE(m);
  // The outer message carries a prefix, while the cause holds the decoder's bare text. ASSERT
  // protects the dereference that follows.
  ASSERT_NE(m.error().cause(), nullptr);
  EXPECT_EQ(m.error().cause()->message(), "illegal base64 data at input byte 0");

  // Truncated JSON under a good signature, so the failure comes from the reader and its error is
  // the one wrapped.
  m = verify(signer().sign("{\"exe\":"), signer().publicKey());
  ASSERT_FALSE(m);
  ASSERT_NE(m.error().cause(), nullptr);
  EXPECT_EQ(m.error().cause()->message(), "unexpected end of JSON input");
}

std::string entry(std::string_view path, std::string_view hash) {
  // The path and hash are pasted in without JSON escaping, so a caller has to pass text already
  // escaped: the C++ literal "a\\\\b" is a\\b in the JSON and a\b once decoded.
  return R"({"path":")" + std::string(path) + R"(","size":1,"sha256":")" + std::string(hash) +
         R"(","gz":1})";
}

std::string manifestBody(std::string_view exe, const std::vector<std::string>& entries,
                         std::string_view launcher = "") {
  std::string body = R"({"version":"1","exe":")" + std::string(exe) + R"(","files":[)";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  body += "]";
  // An empty argument leaves the key out, whereas "null" writes a JSON null; the tests need both
  // forms. Other text is inserted as it is and must be valid JSON.
  if (!launcher.empty()) body += R"(,"launcher":)" + std::string(launcher);
  return body + "}";
}

TEST(VerifyTest, PathAndHashChecksInOrder) {
  const std::string upper(64, 'A');
  // The accented letter is two bytes, so this has the right length and must be refused for its
  // characters.
  const std::string nonAscii = std::string(62, 'a') + "é";  // 64 bytes
  ASSERT_EQ(nonAscii.size(), 64u);
  // The order is exe path, then each entry's path followed by its hash, then the launcher's hash.
  // Entries are handled one at a time: a bad hash in the first is reported before a bad path in
  // the second. The launcher's own path is not checked, so "../../up" passes. Nor is it an error
  // for a path to appear twice or for exe to be absent from the files.
  const std::vector<Case> cases = {
      {"all good", manifestBody("bin/game.exe", {entry("bin/game.exe", kHash)}), ""},
      {"no files, exe not among them", manifestBody("game.exe", {}), ""},
      {"a path twice", manifestBody("a", {entry("a", kHash), entry("a", kHash)}), ""},
      {"bad exe", manifestBody("../game.exe", {}),
       "недопустимый путь в манифесте: \"../game.exe\""},
      {"reserved exe", manifestBody(".zelvar-tmp/x", {}),
       "служебный путь в манифесте: \".zelvar-tmp/x\""},
      {"exe before entries", manifestBody("/abs", {entry("a//b", kHash)}),
       "недопустимый путь в манифесте: \"/abs\""},
      {"first bad entry",
       manifestBody(
           "a", {entry("ok", kHash), entry("b/./c", kHash), entry(".zelvar-state.json", kHash)}),
       "недопустимый путь в манифесте: \"b/./c\""},
      {"reserved entry", manifestBody("a", {entry(".zelvar-state.json", kHash)}),
       "служебный путь в манифесте: \".zelvar-state.json\""},
      {"upper-case hash", manifestBody("a", {entry("ok", kHash), entry("данные/файл", upper)}),
       "плохой хеш у данные/файл"},
      {"63 digits", manifestBody("a", {entry("x", kHash.substr(1))}), "плохой хеш у x"},
      {"65 digits", manifestBody("a", {entry("x", kHash + "a")}), "плохой хеш у x"},
      {"non-ASCII in hash", manifestBody("a", {entry("x", nonAscii)}), "плохой хеш у x"},
      {"empty hash", manifestBody("a", {entry("x", "")}), "плохой хеш у x"},
      {"bad hash before a later bad path",
       manifestBody("a", {entry("x", upper), entry("..", kHash)}), "плохой хеш у x"},
      {"bad path and bad hash in one entry", manifestBody("a", {entry("a\\\\b", upper)}),
       "недопустимый путь в манифесте: \"a\\\\b\""},
      {"launcher with any path", manifestBody("a", {}, entry("../../up", kHash)), ""},
      {"launcher with empty path", manifestBody("a", {}, entry("", kHash)), ""},
      {"launcher null", manifestBody("a", {}, "null"), ""},
      {"bad launcher hash", manifestBody("a", {}, entry("l.exe", upper)), "плохой хеш лаунчера"},
      {"entries before the launcher", manifestBody("a", {entry("x", upper)}, entry("l", upper)),
       "плохой хеш у x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyError(signer().sign(c.input)), c.want) << c.name;
  }
}

TEST(VerifyTest, DecodesEveryField) {
  // The body starts with a line feed of its own. The signature line ends at the first line feed,
  // the one sign adds, so this one belongs to the signed body and is plain JSON white space.
  const std::string body =
      "\n " +
      manifestBody("bin/игра.exe", {entry("bin/игра.exe", kHash), entry("b", kHash)},
                   entry("zelvar.exe", std::string(64, 'f'))) +
      "\r\n";
  Result<Manifest> m = verify(signer().sign(body), signer().publicKey());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1");
  EXPECT_EQ(m->exe, "bin/игра.exe");
  // ASSERT, since the lines below index into the list.
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].path, "bin/игра.exe");
  EXPECT_EQ(m->files[1].path, "b");
  EXPECT_EQ(m->files[1].size, 1);
  EXPECT_EQ(m->files[1].sha256, kHash);
  EXPECT_EQ(m->files[1].gzSize, 1);
  ASSERT_TRUE(m->launcher.has_value());
  EXPECT_EQ(m->launcher->sha256, std::string(64, 'f'));
  EXPECT_EQ(m->launcher->path, "zelvar.exe");

  // A missing launcher and a null one both have to leave the optional empty.
  m = verify(signer().sign(manifestBody("a", {})), signer().publicKey());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->launcher.has_value());
  m = verify(signer().sign(manifestBody("a", {}, "null")), signer().publicKey());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->launcher.has_value());
}

}  // namespace
}  // namespace zelvar::dist
