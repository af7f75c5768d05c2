// verify against outside signatures: the RFC 8032 and Wycheproof Ed25519
// vectors, a manifest signed by an independent signer, and bodies from empty
// to the 8 MiB bound.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "tests/dist/test_signer.h"
#include "tests/support/test_paths.h"

namespace zelvar::dist {
namespace {

// Feeds verify with signatures made elsewhere, then with large bodies signed here. The vector
// tests read a JSON file, turn its hex fields into bytes and keys, and wrap each signature and
// message as a signed file, judging from verify's error whether the signature itself passed. They
// end by comparing totals, so a data file that shrank or lost its vectors fails instead of passing
// on nothing. The remaining tests call verify directly and look at the decoded manifest or the
// exact message.
std::string readData(const std::string& relative) {
  std::string path = std::string(test::kTestDataDir) + "/" + relative;
  // Binary mode, because signatures cover exact bytes and a line-end conversion would break them.
  std::ifstream in(path, std::ios::binary);
  // ASSERT cannot be used in a function that returns a value. After a failed open the result is an
  // empty string, and the caller's own checks stop the test.
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // The i + 1 bound keeps the loop to whole pairs: "0aff" gives two bytes, empty text gives none,
  // and an odd last digit is dropped. std::stoi throws on a pair that does not start with hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

PublicKey keyFromHex(std::string_view hex) {
  std::string raw = fromHex(hex);
  EXPECT_EQ(raw.size(), 32u);
  PublicKey key{};
  // Copies no more than either side holds, so a key of the wrong length fails the check above
  // without overrunning the buffer; the bytes not filled stay zero.
  std::memcpy(key.data(), raw.data(), std::min(raw.size(), key.size()));
  return key;
}

// True when verify gets past the signature: the message is no manifest, so
// a good signature shows as the JSON reader's error (or none).
bool signatureAccepted(std::string_view signature, std::string_view message, const PublicKey& key) {
  // Base64 text holds no line feed, so the first one is the separator added here, and a message
  // may contain line feeds of its own.
  Result<Manifest> m = verify(encodeBase64(signature) + "\n" + std::string(message), key);
  if (m) return true;
  // A signature of the wrong length gives this same message, so vectors with short, long or empty
  // signatures count as rejected too.
  if (m.error().message() == "подпись манифеста не сходится") return false;
  // Guards the reading above: an error about the signature line's base64 would otherwise be taken
  // for an accepted signature.
  EXPECT_TRUE(m.error().message().starts_with("манифест: ")) << m.error().message();
  return true;
}

const rapidjson::Value& member(const rapidjson::Value& v, const char* name) {
  // Static, so that the returned reference stays valid after the call when the name is missing.
  static const rapidjson::Value kNull;
  return v.HasMember(name) ? v[name] : kNull;
}

TEST(VectorsTest, Rfc8032) {
  rapidjson::Document doc;
  // Parse copies the strings into the document, so the temporary text may go away at the end of
  // this statement.
  doc.Parse(readData("rfc8032-ed25519.json").c_str());
  ASSERT_FALSE(doc.HasParseError());
  int count = 0;
  for (const auto& v : member(doc, "vectors").GetArray()) {
    const std::string name = member(v, "name").GetString();
    const PublicKey key = keyFromHex(member(v, "public_key_hex").GetString());
    const std::string message = fromHex(member(v, "message_hex").GetString());
    std::string signature = fromHex(member(v, "signature_hex").GetString());
    EXPECT_TRUE(signatureAccepted(signature, message, key)) << name;
    // Flips the lowest bit of one byte, to show that the acceptance just checked depends on the
    // signature's content.
    signature[5] ^= 0x01;
    EXPECT_FALSE(signatureAccepted(signature, message, key)) << name;
    ++count;
  }
  EXPECT_EQ(count, 5);
}

TEST(VectorsTest, Wycheproof) {
  rapidjson::Document doc;
  doc.Parse(readData("wycheproof/ed25519_test.json").c_str());
  ASSERT_FALSE(doc.HasParseError());
  int valid = 0;
  int invalid = 0;
  for (const auto& group : member(doc, "testGroups").GetArray()) {
    const PublicKey key = keyFromHex(member(member(group, "publicKey"), "pk").GetString());
    for (const auto& t : member(group, "tests").GetArray()) {
      const std::string result = member(t, "result").GetString();
      // Any other verdict is skipped and left out of both totals.
      if (result != "valid" && result != "invalid") continue;
      const bool accepted = signatureAccepted(fromHex(member(t, "sig").GetString()),
                                              fromHex(member(t, "msg").GetString()), key);
      EXPECT_EQ(accepted, result == "valid") << "tcId " << member(t, "tcId").GetInt();
      // The conditional yields the variable itself, so the increment lands on the chosen counter.
      ++(result == "valid" ? valid : invalid);
    }
  }
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(invalid, 63);
}

TEST(VectorsTest, IndependentlySignedManifest) {
  Result<PublicKey> key = parsePublicKey(readData("independent/public-key.txt"));
  ASSERT_TRUE(key) << key.error().message();
  const std::string signedBytes = readData("independent/manifest.signed");
  // The body begins just after the first line feed; the tampering below needs this offset to leave
  // the signature line untouched.
  const size_t bodyStart = signedBytes.find('\n') + 1;
  EXPECT_GT(signedBytes.size() - bodyStart, 64u * 1024);

  Result<Manifest> m = verify(signedBytes, *key);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.2.3 «осень»");
  EXPECT_EQ(m->created, "2024-09-01T12:00:00Z");
  EXPECT_EQ(m->exe, "bin/игра.exe");
  ASSERT_EQ(m->files.size(), 701u);
  EXPECT_EQ(m->files[0].path, "bin/игра.exe");
  EXPECT_EQ(m->files[0].size, 123456789);
  EXPECT_EQ(m->files[0].gzSize, 98765432);
  EXPECT_EQ(m->files[0].sha256, "6ca5cab77e702c787b4c14b3d3bf26bad43da606be6eed04ab0b9720120ae081");
  // The executable holds index 0, so chunk 0699 sits at index 700: the order of the files is
  // retained.
  EXPECT_EQ(m->files[700].path, "data/chunk-0699.bin");
  EXPECT_EQ(m->files[700].size, 699000);
  ASSERT_TRUE(m->launcher);
  EXPECT_EQ(m->launcher->sha256,
            "ec9a6e9fe278eb1a471fbab6f40367d8548078b651d9c71581c57c2a6ca379e0");
  EXPECT_EQ(m->launcher->size, 4242);

  std::string tampered = signedBytes;
  // Changes one bit of the body, well inside it given the size check above.
  tampered[bodyStart + 1000] ^= 0x20;
  m = verify(tampered, *key);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "подпись манифеста не сходится");
}

TEST(VectorsTest, BodiesFromEmptyToTheBound) {
  const test::TestSigner signer;
  Result<Manifest> m = verify(signer.sign(""), signer.publicKey());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "манифест: unexpected end of JSON input");

  // A whole file of exactly kManifestLimit bytes: the signature line, a line
  // feed and a body padded with an unknown key.
  const std::string head = R"({"exe":"game.exe","files":[],"padding":")";
  const std::string tail = "\"}";
  // 88 is the base64 length of a 64-byte signature (22 groups of 4) and 1 is the line feed. With
  // the 8 MiB limit that leaves 8388608 - 89 = 8388519 bytes for the body.
  const size_t bodySize = kManifestLimit - 88 - 1;
  const std::string body = head + std::string(bodySize - head.size() - tail.size(), 'x') + tail;
  const std::string signedBytes = signer.sign(body);
  // Confirms the arithmetic; otherwise the test could pass without touching the bound.
  ASSERT_EQ(signedBytes.size(), kManifestLimit);
  m = verify(signedBytes, signer.publicKey());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->exe, "game.exe");

  // Paddings around 64 KiB, where verifiers with 16-bit length fields break.
  for (size_t size : {1u, 65535u, 65536u, 65537u, 1u << 20}) {
    // The sizes count the padding, not the body: head and tail add 40 and 2 bytes, so a padding of
    // 65535 makes a body of 65577.
    const std::string b = head + std::string(size, 'y') + tail;
    EXPECT_TRUE(verify(signer.sign(b), signer.publicKey())) << size;
  }
}

}  // namespace
}  // namespace zelvar::dist
