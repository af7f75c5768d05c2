#include "cmd/zelvar-launcher/journal.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "f";

std::string header() { return "zelvar-journal 1\n"; }

Journal sample() {
  Journal j;
  // Any byte a manifest allows in a path reads back: spaces, line feeds,
  // Cyrillic, digits where a number might be expected.
  j.installs = {{"bin/game.exe", kHashA, 0},
                {"данные/карта 1.bin", kHashB, std::nullopt},
                {"a\nb/12 - x", kHashA, 4294967295u}};
  j.stale = {"old/gone.txt", "end"};
  j.inTheWay = {{"данные/w", 7}, {"x y", 4294967294u}};
  return j;
}

void expectSame(const Journal& got, const Journal& want) {
  ASSERT_EQ(got.installs.size(), want.installs.size());
  for (size_t i = 0; i < want.installs.size(); ++i) {
    EXPECT_EQ(got.installs[i].path, want.installs[i].path);
    EXPECT_EQ(got.installs[i].sha256, want.installs[i].sha256);
    EXPECT_EQ(got.installs[i].kept, want.installs[i].kept);
  }
  EXPECT_EQ(got.stale, want.stale);
  ASSERT_EQ(got.inTheWay.size(), want.inTheWay.size());
  for (size_t i = 0; i < want.inTheWay.size(); ++i) {
    EXPECT_EQ(got.inTheWay[i].path, want.inTheWay[i].path);
    EXPECT_EQ(got.inTheWay[i].kept, want.inTheWay[i].kept);
  }
}

TEST(Journal, ReadsBackWhatItWroteCommittedOnlyByTheWholeCommitLine) {
  const std::string text = encodeJournal(sample());
  EXPECT_TRUE(text.starts_with(header()));
  EXPECT_TRUE(text.ends_with("end\n"));
  const struct {
    std::string tail;
    bool committed;
  } tails[] = {
      {"", false},
      {std::string(kCommitLine), true},
      // What a power cut leaves of a commit line that never reached the disk.
      {std::string(kCommitLine.size(), '\0'), false},
      {"comm", false},
      {std::string(kCommitLine) + "x", false},
      {std::string(kCommitLine) + std::string(kCommitLine), false},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(testing::PrintToString(t.tail));
    const std::string whole = text + t.tail;
    std::optional<Journal> j = decodeJournal(whole);
    ASSERT_TRUE(j.has_value());
    expectSame(*j, sample());
    EXPECT_EQ(j->committed, t.committed);
  }
  const std::string none = encodeJournal(Journal{});
  std::optional<Journal> empty = decodeJournal(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->installs.empty());
}

// Every way a journal can be cut short or planted: no journal at all, so
// that nothing is moved by it.
TEST(Journal, AnythingButAWholeJournalIsNone) {
  const std::string i = "i 0 " + kHashA + " 3 a.b\n";
  const std::string cases[] = {
      "",
      "zelvar-journal 2\n" + i + "end\n",
      header() + i,                // cut before its end
      header() + i.substr(0, 20),  // cut within an entry
      std::string(header().size() + i.size() + 4, '\0'),
      header() + "i 0 " + kHashA + " 4 a.b\nend\n",  // the path's length lies
      header() + "i 0 " + kHashA + " 2 a.b\nend\n",  // so does this one
      header() + "i 0 " + kHashA + " 99999999 a\nend\n",
      header() + "i 0 " + std::string(64, 'A') + " 3 a.b\nend\n",  // hash text is lower case
      header() + "i 0 " + kHashA.substr(1) + " 3 a.b\nend\n",
      header() + "i 00 " + kHashA + " 3 a.b\nend\n",  // leading zero
      header() + "i -1 " + kHashA + " 3 a.b\nend\n",
      header() + "i 4294967296 " + kHashA + " 3 a.b\nend\n",
      header() + "i 7 " + kHashA + " 1 a\ni 7 " + kHashA + " 1 b\nend\n",  // one name kept twice
      header() + "i 7 " + kHashA + " 1 a\nw 7 1 b\nend\n",
      header() + "w - 1 b\nend\n",  // nothing to keep is no file in the way
      header() + "w 1 4 a/..\nend\n",
      header() + "i 0 " + kHashA + " 03 a.b\nend\n",
      header() + "x\nend\n",
      header() + "s 0 \nend\n",
      // Paths the manifest's rules refuse.
      header() + "s 12 ../etc/x.txt\nend\n",
      header() + "s 10 /etc/x.txt\nend\n",
      header() + "s 1 .\nend\n",
      header() + "s 4 a//b\nend\n",
      header() + "s 4 a\\\\b\nend\n",
      header() + "s 3 c:x\nend\n",
      header() + "s 18 .zelvar-state.json\nend\n",
      header() + "i - " + kHashA + " 16 .Zelvar-tmp/undo\nend\n",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(decodeJournal(text).has_value()) << testing::PrintToString(text);
  }
  // Larger than a journal can be: refused without a look inside.
  std::string huge = encodeJournal(sample());
  huge.resize(kMaxJournal + 1, 'x');
  EXPECT_FALSE(decodeJournal(huge).has_value());
}

// Stale files are as many as a player made; the journal keeps within its
// limit and still reads back, every install in it.
TEST(Journal, StaleFilesPastTheLimitAreLeftOut) {
  Journal j;
  j.installs = {{"game.exe", kHashA, std::nullopt}};
  const std::string longName(4000, 'n');
  std::vector<std::string> stale;
  for (int i = 0; i < 5000; ++i) stale.push_back("junk/" + std::to_string(i) + longName);
  stale.push_back("a/../b");  // refused by the path rules: left out
  j.stale.assign(stale.begin(), stale.end());
  const std::string text = encodeJournal(j) + std::string(kCommitLine);
  EXPECT_LE(text.size(), kMaxJournal);
  std::optional<Journal> back = decodeJournal(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->committed);
  EXPECT_EQ(back->installs.size(), 1u);
  EXPECT_GT(back->stale.size(), 3000u);
  EXPECT_LT(back->stale.size(), 5000u);
  EXPECT_EQ(back->stale.front(), j.stale.front());
}

}  // namespace
}  // namespace zelvar
