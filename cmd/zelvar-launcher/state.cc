#include "cmd/zelvar-launcher/state.h"

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/dist.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"

namespace zelvar {
namespace {

enum class Field : uint8_t { kNone, kVersion, kExe, kRelease, kFiles, kSize, kModTime, kSHA256 };

struct FieldName {
  std::string_view name;
  Field f;
};
constexpr FieldName kStateFields[] = {{"version", Field::kVersion},
                                      {"exe", Field::kExe},
                                      {"release", Field::kRelease},
                                      {"files", Field::kFiles}};
constexpr FieldName kHashEntryFields[] = {
    {"size", Field::kSize}, {"mtime", Field::kModTime}, {"sha256", Field::kSHA256}};

// Record keys are matched exactly first, then without regard to case.
Field matchField(std::span<const FieldName> fields, std::string_view key) {
  for (const FieldName& f : fields) {
    if (key == f.name) return f.f;
  }
  std::string lower = toLower(key);
  for (const FieldName& f : fields) {
    if (lower == f.name) return f.f;
  }
  return Field::kNone;
}

// Fills a state from RapidJSON's events, by the rules of the state file: a
// value of another type than its field's, null included, leaves the field
// as it was; an entry of "files" that is not an object is stored empty;
// "files": null empties the map; later members win over earlier ones.
class StateBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StateBuilder> {
 public:
  State st;
  bool rootIsObject = false;

  bool Null() {
    if (slot() == Field::kFiles) st.files.clear();
    return scalar();
  }
  bool Bool(bool) { return scalar(); }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Int64(int64_t i) { return integer(i); }
  bool Uint64(uint64_t u) {
    if (u > static_cast<uint64_t>(INT64_MAX)) return scalar();
    return integer(static_cast<int64_t>(u));
  }
  bool Double(double) { return scalar(); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    switch (slot()) {
      case Field::kVersion:
        st.version.assign(s, length);
        break;
      case Field::kExe:
        st.exe.assign(s, length);
        break;
      case Field::kSHA256:
        entry_.sha256.assign(s, length);
        break;
      default:
        return scalar();
    }
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType length, bool) {
    switch (frames_.back()) {
      case Frame::kState:
        pending_ = matchField(kStateFields, {s, length});
        break;
      case Frame::kEntry:
        pending_ = matchField(kHashEntryFields, {s, length});
        break;
      case Frame::kFiles:
        path_.assign(s, length);
        break;
      case Frame::kSkip:
        break;
    }
    return true;
  }

  bool StartObject() {
    if (frames_.size() >= static_cast<size_t>(dist::kMaxJsonNesting)) return false;
    if (frames_.empty()) {
      rootIsObject = true;
      frames_.push_back(Frame::kState);
    } else if (inFiles()) {
      entry_ = HashEntry{};
      frames_.push_back(Frame::kEntry);
    } else if (slot() == Field::kFiles) {
      frames_.push_back(Frame::kFiles);
    } else {
      frames_.push_back(Frame::kSkip);
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    frames_.pop_back();
    if (!frames_.empty() && inFiles()) storeEntry(std::move(entry_));
    return true;
  }
  bool StartArray() {
    if (frames_.size() >= static_cast<size_t>(dist::kMaxJsonNesting)) return false;
    if (!frames_.empty() && inFiles()) storeEntry(HashEntry{});
    frames_.push_back(Frame::kSkip);
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    frames_.pop_back();
    return true;
  }

 private:
  enum class Frame : uint8_t { kState, kFiles, kEntry, kSkip };

  bool inFiles() const { return frames_.back() == Frame::kFiles; }

  // The field that the value now arriving fills; kNone for any other.
  Field slot() const {
    if (frames_.empty()) return Field::kNone;
    Frame f = frames_.back();
    return f == Frame::kState || f == Frame::kEntry ? pending_ : Field::kNone;
  }

  bool integer(int64_t v) {
    if (slot() == Field::kSize) {
      entry_.size = v;
    } else if (slot() == Field::kModTime) {
      entry_.modTime = v;
    } else if (slot() == Field::kRelease && v >= 0) {
      st.release = v;
    } else {
      return scalar();
    }
    return true;
  }

  // A value that fills no field; as an entry of "files" it is an empty entry.
  bool scalar() {
    if (!frames_.empty() && inFiles()) storeEntry(HashEntry{});
    return true;
  }

  void storeEntry(HashEntry c) {
    // Past the most a manifest can name, a path only replaces an entry: the
    // memory a state takes stays bounded however many keys a file holds.
    if (st.files.size() >= kMaxStateEntries && !st.files.contains(path_)) return;
    // State files list their entries in order, so the end is the place.
    st.files.insert_or_assign(st.files.end(), path_, std::move(c));
  }

  std::vector<Frame> frames_;
  Field pending_ = Field::kNone;
  std::string path_;
  HashEntry entry_;
};

}  // namespace

std::string gamePath(const std::string& gameDir, std::string_view rel) {
  return platform::joinPath(gameDir, platform::fromSlash(rel));
}

namespace {

// Decodes the text in place, overwriting it. The reader sees the text up to
// its first NUL byte, which ends the input for it as the end of the text
// does. Bytes of a UTF-8 byte order mark at the start are passed over, each
// one on its own, as RapidJSON's reader of UTF-8 in memory does.
State decodeStateInPlace(std::string& json) {
  size_t start = 0;
  for (unsigned char mark : {0xEFu, 0xBBu, 0xBFu}) {
    if (start < json.size() && static_cast<unsigned char>(json[start]) == mark) ++start;
  }
  rapidjson::InsituStringStream in(json.data() + start);
  rapidjson::Reader reader;
  StateBuilder builder;
  // Iterative: the reader's stack is then memory of its own, not the
  // thread's, and the builder refuses nesting past the manifest's limit.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag;
  if (reader.Parse<kFlags>(in, builder).IsError() || !builder.rootIsObject) return State{};
  // The launcher starts what "exe" names: never anything the manifest could
  // not have named.
  if (!dist::checkPath(builder.st.exe)) builder.st.exe.clear();
  return std::move(builder.st);
}

}  // namespace

State decodeState(std::string_view json) {
  std::string text(json);
  return decodeStateInPlace(text);
}

State loadState(const std::string& gameDir) {
  Result<platform::Dir> game = platform::Dir::open(gameDir);
  if (!game) return State{};
  Result<platform::File> file = game->openRegular(kStateFileName);
  if (!file) return State{};
  // Believed before anything is read: a larger file is no state the
  // launcher wrote. Reading stops at the limit whatever the size said.
  Result<platform::FileInfo> info = game->stat(kStateFileName);
  if (info && (info->size < 0 || static_cast<uint64_t>(info->size) > kMaxStateFile)) {
    return State{};
  }
  Result<std::string> bytes =
      platform::readAll(*file, kMaxStateFile, info ? static_cast<size_t>(info->size) : 0);
  if (!bytes) return State{};
  return decodeStateInPlace(*bytes);
}

namespace {

// Appends `s` as a JSON string, as RapidJSON's writer writes it: printable
// ASCII other than '"' and '\\', nearly every text here, as it is; anything
// else through the writer itself, which escapes and checks the UTF-8. False
// for text that is not UTF-8.
bool appendText(std::string& out, const std::string& s) {
  bool plain = std::all_of(s.begin(), s.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return true;
  }
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
      w(buf);
  // Checked here first: the writer's own check reads past the end of a text
  // that ends inside a sequence.
  if (!isValidUTF8(s) || !w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()))) {
    return false;
  }
  out.append(buf.GetString(), buf.GetSize());
  return true;
}

void appendInt(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

Result<std::string> encodeState(const State& st) {
  std::string out;
  // Each entry takes its path, a hash and two numbers besides its keys.
  out.reserve(64 + st.version.size() + st.exe.size() + st.files.size() * 160);
  out += R"({"version":)";
  bool ok = appendText(out, st.version);
  out += R"(,"exe":)";
  ok = ok && appendText(out, st.exe);
  if (st.release) {
    out += R"(,"release":)";
    appendInt(out, *st.release);
  }
  out += R"(,"files":{)";
  for (auto it = st.files.begin(); ok && it != st.files.end(); ++it) {
    if (it != st.files.begin()) out += ',';
    ok = appendText(out, it->first);
    out += R"(:{"size":)";
    appendInt(out, it->second.size);
    out += R"(,"mtime":)";
    appendInt(out, it->second.modTime);
    out += R"(,"sha256":)";
    ok = ok && appendText(out, it->second.sha256);
    out += '}';
  }
  out += "}}";
  if (!ok) return Error("состояние: текст не в UTF-8");
  return out;
}

Status writeStateFile(const platform::Dir& game, const std::string& bytes) {
  // On the disk before anything that trusts it follows.
  return platform::replaceFile(game, kStateFileName, kStateFileTemp, bytes, 0644,
                               platform::Durability::kOnDisk);
}

bool stateFileHolds(const platform::Dir& game, std::string_view bytes) {
  Result<platform::File> file = game.openRegular(kStateFileName);
  if (!file) return false;
  Result<platform::FileInfo> info = file->stat();
  if (!info || info->size != static_cast<int64_t>(bytes.size())) return false;
  Result<std::string> there = platform::readAll(*file, bytes.size(), bytes.size());
  return there && *there == bytes;
}

}  // namespace zelvar
