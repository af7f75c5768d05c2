// What keeps an old manifest from passing for the current one: the release
// number and the expiry as the manifest carries them, the check against what
// a launcher has seen, and a list of keys any of which may sign.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/dist/dist.h"
#include "internal/dist/utc_time.h"
#include "tests/dist/test_signer.h"

namespace zelvar::dist {
namespace {

// The extra text is spliced in right after the files array, so it must be empty or bring its own
// leading comma, as in ,"release":7.
std::string body(std::string_view extra) {
  return R"({"version":"1","exe":"game.exe","files":[])" + std::string(extra) + "}";
}

// The accepted cases include the first and the last second of the range, 0 and 253402300799. The
// refused ones are near misses: impossible dates, hour 24, second 60, a numeric zone, a fraction,
// a missing digit, a sign in place of a digit.
TEST(UTCTimeTest, ReadsOnlyTheOneForm) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T23:59:59Z", 951868799},
      {"2027-01-31T12:00:00Z", 1801396800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2001-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2027-01-31T24:00:00Z", std::nullopt},
      {"2027-01-31T12:00:60Z", std::nullopt},
      {"2027-01-31T12:00:00+00:00", std::nullopt},
      {"2027-01-31T12:00:00.5Z", std::nullopt},
      {"2027-01-31 12:00:00Z", std::nullopt},
      {"2027-1-31T12:00:00Z", std::nullopt},
      {"+027-01-31T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUTCTime(c.text), c.want) << c.text;
    if (c.want) {
      EXPECT_EQ(formatUTCTime(*c.want), c.text);
    }
  }
  // The step is 397 days and 3727 seconds, so the date and the time of day both shift from one
  // round trip to the next, up to the end of the year 9999.
  for (int64_t t = 0; t < 253402300800; t += 86400 * 397 + 3727) {
    EXPECT_EQ(parseUTCTime(formatUTCTime(t)), t) << t;
  }
}

// Absent and null both leave the optional empty, while release 0 is a number like another. 7.0 is
// refused although its value is whole, and keys are found whatever their case.
TEST(ManifestCurrentTest, ReleaseAndExpiryAsTheBodyHoldsThem) {
  struct Case {
    std::string extra;
    std::optional<int64_t> release, expires;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, ""},
      {R"(,"release":7)", 7, std::nullopt, ""},
      {R"(,"release":0)", 0, std::nullopt, ""},
      {R"(,"Release":7,"EXPIRES":"2027-01-31T12:00:00Z")", 7, 1801396800, ""},
      {R"(,"release":null,"expires":null)", std::nullopt, std::nullopt, ""},
      {R"(,"release":-1)", {}, {}, R"(манифест: "release": want 0 or more, got -1)"},
      {R"(,"release":"7")", {}, {}, R"(манифест: "release": want an integer, got a string)"},
      {R"(,"release":7.0)",
       {},
       {},
       "манифест: \"release\": not an integer within the signed 64-bit range"},
      {R"(,"expires":"tomorrow")",
       {},
       {},
       R"(манифест: "expires": want a time as 2027-01-31T12:00:00Z, got "tomorrow")"},
      {R"(,"expires":1801396800)", {}, {}, R"(манифест: "expires": want a string, got a number)"},
  };
  const test::TestSigner signer;
  for (const Case& c : cases) {
    Result<Manifest> m = verify(signer.sign(body(c.extra)), signer.publicKey());
    // A refused body has no manifest to look at, so the case ends once its message is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.extra;
      EXPECT_EQ(m.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << c.extra << ": " << m.error().message();
    EXPECT_EQ(m->release, c.release) << c.extra;
    EXPECT_EQ(m->expires, c.expires) << c.extra;
  }
}

TEST(ManifestCurrentTest, OldOrExpiredManifestsRefused) {
  // The same moment as 2027-01-31T12:00:00Z, which is why the case that expires at kNow expects
  // that text in its message.
  constexpr int64_t kNow = 1801396800;
  struct Case {
    std::string name;
    std::optional<int64_t> release, expires, highest;
    std::string error;  // "" when the manifest is current
  };
  // The release may equal the highest one seen but not fall below it, and it may be missing only
  // while none was seen. The expiry is exclusive: kNow + 1 still passes, kNow does not. An expiry
  // of 0 is a real time, long past, and not the same as having none.
  const std::vector<Case> cases = {
      {"never numbered, never seen a number", {}, {}, {}, ""},
      {"numbered, nothing seen yet", 3, {}, {}, ""},
      {"higher than seen", 5, {}, 4, ""},
      {"the same number again", 4, {}, 4, ""},
      {"lower than seen", 3, {}, 4, "сервер отдал старый выпуск 3, а уже был выпуск 4"},
      {"no number after one was seen",
       {},
       {},
       4,
       "манифест без номера выпуска, а уже был выпуск 4"},
      {"expires later", 4, kNow + 1, 4, ""},
      {"expires this second", 4, kNow, 4, "срок манифеста истёк 2027-01-31T12:00:00Z"},
      {"expired long ago", 4, 0, {}, "срок манифеста истёк 1970-01-01T00:00:00Z"},
      {"old and expired: the number speaks first", 1, 0, 4,
       "сервер отдал старый выпуск 1, а уже был выпуск 4"},
  };
  for (const Case& c : cases) {
    // The manifest is filled in directly, without signing or parsing, so only the rule of
    // checkCurrent is at work here.
    Manifest m;
    m.release = c.release;
    m.expires = c.expires;
    Status s = checkCurrent(m, c.highest, kNow);
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.name;
  }
}

TEST(PublicKeysTest, AnyKeyOfTheListVerifies) {
  // Three signers with different numbers: the first two go into the list, the third stays out to
  // show that a signature by an unlisted key is refused.
  const test::TestSigner oldKey(7), newKey(8), otherKey(9);
  // The comma is followed by a newline and a space, which must not spoil the second key or count
  // as one of their own.
  const std::string list = oldKey.publicKeyBase64() + ",\n " + newKey.publicKeyBase64();
  Result<PublicKeys> keys = parsePublicKeys(list);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  const std::string b = body("");
  EXPECT_TRUE(verify(oldKey.sign(b), *keys));
  EXPECT_TRUE(verify(newKey.sign(b), *keys));
  Result<Manifest> other = verify(otherKey.sign(b), *keys);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "подпись манифеста не сходится");

  // No key at all, separators alone, a good key followed by a malformed one, and two keys run
  // together. The third shows that one bad entry fails the whole list instead of being skipped.
  for (const std::string& bad :
       {std::string(), std::string(" ,\n"), oldKey.publicKeyBase64() + ",AAAA",
        oldKey.publicKeyBase64() + oldKey.publicKeyBase64()}) {
    Result<PublicKeys> k = parsePublicKeys(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), "лаунчер собран без ключа проверки");
  }
  // Whitespace around a single key is dropped and adds no empty entry, hence the size of 1 below.
  const std::string padded = std::string(" ").append(oldKey.publicKeyBase64()).append("\n");
  Result<PublicKeys> one = parsePublicKeys(padded);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

}  // namespace
}  // namespace zelvar::dist
