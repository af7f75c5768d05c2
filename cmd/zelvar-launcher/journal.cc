#include "cmd/zelvar-launcher/journal.h"

#include <charconv>
#include <unordered_set>

#include "internal/base/format.h"

namespace zelvar {
namespace {

// The text is a header line, one line per entry, "end" and, once
// committed, "commit":
//   zelvar-journal 1
//   i <kept name, or -> <sha256> <length of the path> <path>
//   w <kept name> <length of the path> <path>
//   s <length of the path> <path>
//   end
// A path is taken by its length, so that any byte a manifest allows in it,
// a line feed too, reads back as it was.
constexpr std::string_view kHeader = "zelvar-journal 1\n";
constexpr std::string_view kEnd = "end\n";

bool usablePath(std::string_view path) { return path != "." && dist::checkPath(path); }

void appendPath(std::string& out, std::string_view path) {
  out += format("%d ", path.size());
  out += path;
  out += '\n';
}

// Reads the text of a journal from its start, one token at a time.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool empty() const { return rest_.empty(); }
  // Takes `literal` when the text goes on with it.
  bool take(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }
  // A decimal number without sign or leading zeros, then a space.
  std::optional<uint64_t> number() {
    size_t digits = 0;
    while (digits < rest_.size() && digits < 20 && rest_[digits] >= '0' && rest_[digits] <= '9') {
      ++digits;
    }
    if (digits == 0 || (digits > 1 && rest_[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + digits, v);
    if (ec != std::errc() || end != rest_.data() + digits) return std::nullopt;
    rest_.remove_prefix(digits);
    if (!take(" ")) return std::nullopt;
    return v;
  }
  // `size` bytes, then a space or a line feed as `end`.
  std::optional<std::string_view> bytes(uint64_t size, std::string_view end) {
    if (size >= rest_.size() || rest_.substr(size, end.size()) != end) return std::nullopt;
    std::string_view v = rest_.substr(0, size);
    rest_.remove_prefix(size + end.size());
    return v;
  }
  std::optional<std::string_view> path() {
    std::optional<uint64_t> size = number();
    if (!size) return std::nullopt;
    std::optional<std::string_view> p = bytes(*size, "\n");
    if (!p || !usablePath(*p)) return std::nullopt;
    return p;
  }

 private:
  std::string_view rest_;
};

std::optional<uint32_t> keptName(Cursor& in) {
  std::optional<uint64_t> kept = in.number();
  if (!kept || *kept > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*kept);
}

std::optional<Journal::Install> decodeInstall(Cursor& in) {
  Journal::Install e;
  if (!in.take("- ")) {
    e.kept = keptName(in);
    if (!e.kept) return std::nullopt;
  }
  std::optional<std::string_view> hash = in.bytes(64, " ");
  if (!hash || !dist::isHash(*hash)) return std::nullopt;
  e.sha256 = *hash;
  std::optional<std::string_view> path = in.path();
  if (!path) return std::nullopt;
  e.path = *path;
  return e;
}

}  // namespace

std::string encodeJournal(const Journal& j) {
  std::string out(kHeader);
  // About what the manifest spends on each file.
  out.reserve(kHeader.size() + j.installs.size() * 100 + kEnd.size());
  for (const Journal::Install& e : j.installs) {
    out += "i ";
    out += e.kept ? format("%d ", *e.kept) : "- ";
    out += e.sha256;
    out += ' ';
    appendPath(out, e.path);
  }
  for (const Journal::InTheWay& w : j.inTheWay) {
    out += format("w %d ", w.kept);
    appendPath(out, w.path);
  }
  // Stale files are as many as a player made: those past the limit are not
  // noted, and only an uncut pass removes them.
  const size_t room = kMaxJournal - kEnd.size() - kCommitLine.size();
  for (std::string_view path : j.stale) {
    if (!usablePath(path)) continue;
    size_t before = out.size();
    out += "s ";
    appendPath(out, path);
    if (out.size() > room) {
      out.resize(before);
      break;
    }
  }
  out += kEnd;
  return out;
}

std::optional<Journal> decodeJournal(std::string_view text) {
  if (text.size() > kMaxJournal) return std::nullopt;
  Cursor in(text);
  if (!in.take(kHeader)) return std::nullopt;
  Journal j;
  std::unordered_set<uint32_t> keptNames;
  while (!in.take(kEnd)) {
    if (in.take("i ")) {
      std::optional<Journal::Install> e = decodeInstall(in);
      if (!e || (e->kept && !keptNames.insert(*e->kept).second)) return std::nullopt;
      j.installs.push_back(*e);
    } else if (in.take("w ")) {
      std::optional<uint32_t> kept = keptName(in);
      std::optional<std::string_view> path = kept ? in.path() : std::nullopt;
      if (!path || !keptNames.insert(*kept).second) return std::nullopt;
      j.inTheWay.push_back({*path, *kept});
    } else if (in.take("s ")) {
      std::optional<std::string_view> path = in.path();
      if (!path) return std::nullopt;
      j.stale.push_back(*path);
    } else {
      return std::nullopt;
    }
  }
  // Anything else after the end, such as a commit line that a power cut
  // left as zeros, is no commit.
  j.committed = in.take(kCommitLine) && in.empty();
  return j;
}

}  // namespace zelvar
