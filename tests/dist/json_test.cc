// The JSON reader behind verify, seen through verify with correctly signed
// bodies: what fits a Manifest, what does not, and the exact messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/dist/dist.h"
#include "tests/dist/test_signer.h"

namespace zelvar::dist {
namespace {

using namespace std::string_literals;

// Built on first use and then shared by the tests here, so that signing and verifying use the same
// key pair.
const test::TestSigner& signer() {
  static const test::TestSigner s;
  return s;
}

// Has the form of a SHA-256 digest in hex, 64 digits, for the places where a test needs a
// well-formed hash but not a particular one.
const std::string kHash(64, 'a');

// The signature matches the body by construction, so when this fails, it is the body's content
// that was refused.
Result<Manifest> verifyBody(std::string_view body) {
  return verify(signer().sign(body), signer().publicKey());
}

// Returns an empty string for success, which lets the tables below hold the wanted outcome as a
// single string.
std::string bodyError(std::string_view body) {
  Result<Manifest> m = verifyBody(body);
  return m ? "" : m.error().message();
}

// A manifest body whose one entry has `field` (a JSON member, or "") added.
std::string withFileField(std::string_view field) {
  // The added member comes after a valid path and sha256. A field that names one of them again,
  // such as "path":7, is therefore a second value for the same key, and its type is still checked.
  return R"({"exe":"a","files":[{"path":"a","sha256":")" + kHash + "\"" +
         (field.empty() ? "" : ",") + std::string(field) + "}]}";
}

// Unknown keys are skipped at the top level and inside an entry, nested values included, and the
// known ones are found in whatever case they are written.
TEST(ManifestJsonTest, KeysMatchExactlyThenWithoutCase) {
  const std::string body = R"({"Version":"v","EXE":"a","Created":"c","comment":"ignored",
      "files":[{"PATH":"a","SHA256":")" +
                           kHash + R"(","Size":12,"gZ":-3,"extra":[1,{"x":null}]}],
      "LAUNCHER":{"sha256":")" +
                           kHash + R"("},"unknown":{"deep":[[true,false,1.5e300]]}})";
  Result<Manifest> m = verifyBody(body);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "v");
  EXPECT_EQ(m->created, "c");
  EXPECT_EQ(m->exe, "a");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].path, "a");
  EXPECT_EQ(m->files[0].sha256, kHash);
  EXPECT_EQ(m->files[0].size, 12);
  // A negative size passes through as it stands: verify does not refuse it for its sign.
  EXPECT_EQ(m->files[0].gzSize, -3);
  ASSERT_TRUE(m->launcher);
  EXPECT_EQ(m->launcher->sha256, kHash);
}

TEST(ManifestJsonTest, NullAndMissingLeaveFieldsEmpty) {
  Result<Manifest> m = verifyBody(R"({"version":null,"exe":"a","files":null,"launcher":null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "");
  EXPECT_TRUE(m->files.empty());
  EXPECT_FALSE(m->launcher);

  // Here the nulls stand inside an entry: the numbers stay 0, and the members beside them are
  // kept.
  m = verifyBody(withFileField(R"("size":null,"gz":null)"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->files[0].size, 0);
  EXPECT_EQ(m->files[0].gzSize, 0);
  EXPECT_EQ(m->files[0].path, "a");

  // A null entry is an empty record, which the path rule then refuses.
  EXPECT_EQ(bodyError(R"({"exe":"a","files":[null]})"), "недопустимый путь в манифесте: \"\"");
}

// Both ends of the signed 64-bit range are read, and one step beyond either is refused. So is
// 18446744073709551616, which is 2^64 and would wrap round to 0 in unsigned 64-bit arithmetic.
// 12.0 and 1e3 are whole numbers but are refused for how they are written.
TEST(ManifestJsonTest, SizesAreInt64Integers) {
  struct Case {
    std::string field;
    std::string want;  // "" for success
  };
  const std::string notInt = "манифест: \"size\": not an integer within the signed 64-bit range";
  const std::vector<Case> cases = {
      {R"("size":9223372036854775807)", ""},
      {R"("size":-9223372036854775808)", ""},
      {R"("size":0,"gz":-0)", ""},
      {R"("size":12.0)", notInt},
      {R"("size":1e3)", notInt},
      {R"("size":1E+3)", notInt},
      {R"("size":9223372036854775808)", notInt},
      {R"("size":-9223372036854775809)", notInt},
      {R"("size":18446744073709551616)", notInt},
      {R"("gz":0.5)", "манифест: \"gz\": not an integer within the signed 64-bit range"},
      {R"("size":"12")", "манифест: \"size\": want an integer, got a string"},
      {R"("size":true)", "манифест: \"size\": want an integer, got a boolean"},
      {R"("gz":[1])", "манифест: \"gz\": want an integer, got an array"},
      {R"("path":7)", "манифест: \"path\": want a string, got a number"},
      {R"("sha256":{})", "манифест: \"sha256\": want a string, got an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodyError(withFileField(c.field)), c.want) << c.field;
  }
}

// The message names the key, or the top-level value, then the wanted type and the type found. An
// element of the files array has no key of its own and is named as an entry.
TEST(ManifestJsonTest, ValuesOfTheWrongType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "манифест: top-level value: want an object, got an array"},
      {"\"x\"", "манифест: top-level value: want an object, got a string"},
      {"0", "манифест: top-level value: want an object, got a number"},
      {R"({"exe":5})", "манифест: \"exe\": want a string, got a number"},
      {R"({"exe":"a","version":false})", "манифест: \"version\": want a string, got a boolean"},
      {R"({"exe":"a","created":[]})", "манифест: \"created\": want a string, got an array"},
      {R"({"exe":"a","files":{}})", "манифест: \"files\": want an array, got an object"},
      {R"({"exe":"a","files":["a"]})", "манифест: \"files\" entry: want an object, got a string"},
      {R"({"exe":"a","launcher":[]})", "манифест: \"launcher\": want an object, got an array"},
      // The first misfit is reported.
      {R"({"exe":1,"version":2})", "манифест: \"exe\": want a string, got a number"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(bodyError(body), want) << body;
  }
}

// Offsets count bytes from 0: in {} x the stray x is at 3. A bad escape is reported at its
// backslash, a bad literal at the byte where it goes wrong, so the space after tru gives 8. In 01
// the number ends after the 0, and the 1 at offset 6 is found where a comma or brace should be.
TEST(ManifestJsonTest, SyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{} x", "манифест: invalid character after top-level value at offset 3"},
      {"{}{}", "манифест: invalid character after top-level value at offset 2"},
      {"{},", "манифест: invalid character after top-level value at offset 2"},
      {"{\"exe\":'a'}", "манифест: invalid character at offset 7"},
      {"{\"exe\":\"a\",}", "манифест: object key is not a string at offset 11"},
      {"{\"exe\" \"a\"}", "манифест: missing ':' after object key at offset 7"},
      {"{\"files\":[{} {}]}", "манифест: missing ',' or ']' in array at offset 13"},
      {"{\"exe\":\"\\x\"}", "манифест: invalid escape in string at offset 8"},
      {"{\"exe\":\"a\tb\"}", "манифест: control character in string at offset 9"},
      {"{\"exe\":\"\\u12G4\"}", "манифест: invalid \\u escape in string at offset 8"},
      {"{\"x\":1.}", "манифест: missing digits after decimal point at offset 7"},
      {"{\"x\":1e}", "манифест: missing digits in exponent at offset 7"},
      {"{\"x\":01}", "манифест: missing ',' or '}' in object at offset 6"},
      {"{\"x\":NaN}", "манифест: invalid character at offset 5"},
      {"{\"x\":tru }", "манифест: invalid character at offset 8"},
      // A syntax error takes precedence over an earlier misfit.
      {"{\"exe\":5,}", "манифест: object key is not a string at offset 9"},
      {"{\"exe\":5,\"files\":[", "манифест: unexpected end of JSON input"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(bodyError(body), want) << body;
  }
}

// The byte cases are one that never occurs in UTF-8, an overlong slash, an encoded surrogate and a
// code point above U+10FFFF. The offset is that of the first byte of the bad sequence. Strings
// under ignored keys are checked as well. The bodies with a NUL need the s suffix, since a plain
// literal would be cut off there.
TEST(ManifestJsonTest, OnlyValidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"exe\":\"\xFF\"}", "манифест: invalid UTF-8 in string at offset 8"},
      {"{\"exe\":\"\xC0\xAF\"}", "манифест: invalid UTF-8 in string at offset 8"},
      {"{\"exe\":\"\xED\xA0\x80\"}", "манифест: invalid UTF-8 in string at offset 8"},
      {"{\"exe\":\"\xF4\x90\x80\x80\"}", "манифест: invalid UTF-8 in string at offset 8"},
      {"{\"exe\":\"a\",\"ignored\":\"\x80\"}", "манифест: invalid UTF-8 in string at offset 22"},
      {"{\"exe\":\"\\ud800\"}", "манифест: invalid UTF-16 surrogate pair in string at offset 8"},
      {"{\"exe\":\"\\udc00\"}", "манифест: lone UTF-16 surrogate in string"},
      {"{\"\xFE\":1}", "манифест: invalid UTF-8 in string at offset 2"},
      {"{\"exe\":\"a\"}\xC2\xA0", "манифест: invalid character after top-level value at offset 11"},
      {"{\"exe\":\"a\0b\"}"s, "манифест: invalid NUL byte at offset 9"},
      {"{\"exe\":\"a\"}\0"s, "манифест: invalid NUL byte at offset 11"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(bodyError(body), want) << body;
  }
  Result<Manifest> m = verifyBody(R"({"exe":"\u0416\ud83d\ude00/Ж😀"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->exe, "Ж😀/Ж😀");
}

// The body mixes escapes, multi-byte characters, numbers with exponents, literals and nested
// values, so the cuts fall in the middle of each of these. A cut inside a character or an escape
// must count as missing input, not as an invalid one.
TEST(ManifestJsonTest, EveryCutOffBodyEndsUnexpectedly) {
  const std::string body =
      " {\"exe\" : \"bin/\\u0416\\ud83d\\ude00Ж😀\\\"\\n\", \"n\":[-1.5e-3, 0, "
      "12E+2, true, false, null, {}, []],\n\"files\":[{\"path\":\"a\","
      "\"size\":-42,\"sha256\":\"" +
      kHash + "\"}] } ";
  // The whole body has to pass first; otherwise the errors below could come from something other
  // than the cut.
  ASSERT_EQ(bodyError(body), "");
  // Stops at size() - 2, the longest prefix without the closing brace. One byte more would lack
  // only the trailing space and be a complete body.
  for (size_t n = 0; n < body.size() - 1; ++n) {
    EXPECT_EQ(bodyError(body.substr(0, n)), "манифест: unexpected end of JSON input")
        << body.substr(0, n);
  }
}

TEST(ManifestJsonTest, NestingIsBounded) {
  // The outer object is itself one level, so only depth - 1 arrays are opened: nested(512) holds
  // 511 of them and is the deepest body accepted.
  auto nested = [](int depth) {
    return "{\"exe\":\"a\",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  EXPECT_EQ(bodyError(nested(512)), "");
  EXPECT_EQ(bodyError(nested(513)), "манифест: objects and arrays nested deeper than 512");
  // Far deeper input, even cut off, ends in the same error without exhausting the stack.
  EXPECT_EQ(bodyError("{\"x\":" + std::string(4 << 20, '[')),
            "манифест: objects and arrays nested deeper than 512");
}

// Keys that differ only in case fill the same field, so EXE overrides exe. The later empty array
// replaces the earlier entries instead of adding to them, and the later null clears the launcher
// already read.
TEST(ManifestJsonTest, KeyGivenTwiceTakesItsLastValue) {
  Result<Manifest> m =
      verifyBody(R"({"exe":"a","EXE":"b","files":[{"path":"x","sha256":")" + kHash +
                 R"("}],"files":[],"launcher":{"sha256":"no"},"launcher":null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->exe, "b");
  EXPECT_TRUE(m->files.empty());
  EXPECT_FALSE(m->launcher);
}

// A file's index: read when whole, dropped when it could not be fetched,
// and a value of the wrong type is an error like any other.
TEST(ManifestJsonTest, IndexOfAFile) {
  // Uses b where kHash uses a, so that the index's digest cannot be mistaken for that of the file
  // around it.
  const std::string ref = R"("sha256":")" + std::string(64, 'b') + "\"";
  struct Case {
    std::string field;
    std::optional<BlobRef> want;
    std::string error;
  };
  // An index with a malformed hash, a size of 0 or no gz is dropped, and the manifest still
  // verifies without it. Only a wrong type makes the whole body fail, and the message then names
  // both the index and the member inside it. A later null also removes an index that was read
  // whole.
  const Case cases[] = {
      {R"("index":{"size":40,)" + ref + R"(,"gz":30,"later":[1]})",
       BlobRef{40, std::string(64, 'b'), 30}, ""},
      {R"("INDEX":{"Size":40,)" + ref + R"(,"GZ":30})", BlobRef{40, std::string(64, 'b'), 30}, ""},
      {R"("index":{"size":40,"sha256":"xyz","gz":30})", std::nullopt, ""},
      {R"("index":{"size":0,)" + ref + R"(,"gz":30})", std::nullopt, ""},
      {R"("index":{"size":40,)" + ref + "}", std::nullopt, ""},
      {R"("index":{"size":40,)" + ref + R"(,"gz":30},"index":null)", std::nullopt, ""},
      {R"("index":"b")", std::nullopt, "\"index\": want an object, got a string"},
      {R"("index":{"size":"40"})", std::nullopt,
       "\"index\" \"size\": want an integer, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Result<Manifest> m = verifyBody(withFileField(c.field));
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      // The table leaves out the prefix common to these messages, so it is put back here.
      EXPECT_EQ(m.error().message(), "манифест: " + c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->files.at(0).index, c.want);
  }
}

}  // namespace
}  // namespace zelvar::dist
