#include "internal/dist/manifest_json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/json_syntax.h"
#include "internal/dist/keep.h"
#include "internal/dist/utc_time.h"

namespace zelvar::dist {
namespace {

// Where the next JSON value goes.
enum class Slot : uint8_t {
  kManifest,   // the root value
  kFileEntry,  // an element of "files"
  kFiles,
  kLauncher,
  kVersion,
  kCreated,
  kExe,
  kPath,
  kSize,
  kSHA256,
  kGzSize,
  kRelease,
  kExpires,
  kKeep,       // "keep"
  kKeepEntry,  // an element of "keep"
  kIndex,      // "index" of a file entry
  kIndexSize,
  kIndexSHA256,
  kIndexGzSize,
  kIgnore,  // an unknown key's value, or anything inside it
};

enum class Want : uint8_t { kObject, kArray, kString, kInteger, kAny };

struct SlotInfo {
  std::string_view label;
  Want want;
};

SlotInfo info(Slot slot) {
  switch (slot) {
    case Slot::kManifest:
      return {"top-level value", Want::kObject};
    case Slot::kFileEntry:
      return {"\"files\" entry", Want::kObject};
    case Slot::kFiles:
      return {"\"files\"", Want::kArray};
    case Slot::kLauncher:
      return {"\"launcher\"", Want::kObject};
    case Slot::kVersion:
      return {"\"version\"", Want::kString};
    case Slot::kCreated:
      return {"\"created\"", Want::kString};
    case Slot::kExe:
      return {"\"exe\"", Want::kString};
    case Slot::kPath:
      return {"\"path\"", Want::kString};
    case Slot::kSize:
      return {"\"size\"", Want::kInteger};
    case Slot::kSHA256:
      return {"\"sha256\"", Want::kString};
    case Slot::kGzSize:
      return {"\"gz\"", Want::kInteger};
    case Slot::kRelease:
      return {"\"release\"", Want::kInteger};
    case Slot::kExpires:
      return {"\"expires\"", Want::kString};
    case Slot::kKeep:
      return {"\"keep\"", Want::kArray};
    case Slot::kKeepEntry:
      return {"\"keep\" entry", Want::kString};
    case Slot::kIndex:
      return {"\"index\"", Want::kObject};
    case Slot::kIndexSize:
      return {"\"index\" \"size\"", Want::kInteger};
    case Slot::kIndexSHA256:
      return {"\"index\" \"sha256\"", Want::kString};
    case Slot::kIndexGzSize:
      return {"\"index\" \"gz\"", Want::kInteger};
    case Slot::kIgnore:
      break;
  }
  return {"", Want::kAny};
}

std::string_view wantText(Want want) {
  switch (want) {
    case Want::kObject:
      return "an object";
    case Want::kArray:
      return "an array";
    case Want::kString:
      return "a string";
    case Want::kInteger:
      return "an integer";
    case Want::kAny:
      break;
  }
  return "a value";
}

struct Key {
  std::string_view name;
  Slot slot;
};
constexpr Key kManifestKeys[] = {{"version", Slot::kVersion},   {"created", Slot::kCreated},
                                 {"exe", Slot::kExe},           {"files", Slot::kFiles},
                                 {"launcher", Slot::kLauncher}, {"release", Slot::kRelease},
                                 {"expires", Slot::kExpires},   {"keep", Slot::kKeep}};
constexpr Key kFileKeys[] = {{"path", Slot::kPath},
                             {"size", Slot::kSize},
                             {"sha256", Slot::kSHA256},
                             {"gz", Slot::kGzSize},
                             {"index", Slot::kIndex}};
constexpr Key kIndexKeys[] = {
    {"size", Slot::kIndexSize}, {"sha256", Slot::kIndexSHA256}, {"gz", Slot::kIndexGzSize}};

Slot matchKey(std::span<const Key> keys, std::string_view key) {
  for (const Key& k : keys) {
    if (k.name == key) return k.slot;
  }
  // Lower-casing shrinks a character to no less than a third of its bytes
  // (U+212A KELVIN SIGN is three bytes, "k" one), so longer keys cannot match
  // and are not worth the copy.
  if (key.size() > 3 * 8) return Slot::kIgnore;
  const std::string lower = toLower(key);
  for (const Key& k : keys) {
    if (k.name == lower) return k.slot;
  }
  return Slot::kIgnore;
}

// A decoded string holds a UTF-16 surrogate only when the body escaped one
// without its partner; RapidJSON checks everything else.
bool holdsSurrogate(std::string_view s) {
  for (size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
    if (i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// Builds the Manifest from RapidJSON's events. A value that does not fit its
// field is noted and skipped, so that parsing goes on and a syntax error later
// in the body still takes precedence; only excessive nesting stops the parse.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  enum class Frame : uint8_t { kManifest, kFiles, kFile, kIndex, kKeep, kSkip };

  // `textSize`: the length of the body, from which the number of entries is
  // guessed, so that the list of files is allocated once.
  explicit Builder(size_t textSize) : filesGuess_(textSize / kEntryTextGuess) {}

  Manifest manifest;
  std::optional<Error> misfit;  // the first value that did not fit
  std::optional<Error> nestingError;

  bool Null() {
    switch (next()) {
      case Slot::kFileEntry:
        manifest.files.emplace_back();
        break;
      case Slot::kFiles:
        manifest.files.clear();
        break;
      case Slot::kLauncher:
        manifest.launcher.reset();
        break;
      case Slot::kVersion:
        manifest.version.clear();
        break;
      case Slot::kCreated:
        manifest.created.clear();
        break;
      case Slot::kExe:
        manifest.exe.clear();
        break;
      case Slot::kPath:
        file_->path.clear();
        break;
      case Slot::kSize:
        file_->size = 0;
        break;
      case Slot::kSHA256:
        file_->sha256.clear();
        break;
      case Slot::kGzSize:
        file_->gzSize = 0;
        break;
      case Slot::kRelease:
        manifest.release.reset();
        break;
      case Slot::kExpires:
        manifest.expires.reset();
        break;
      case Slot::kKeep:
        manifest.keep.clear();
        break;
      case Slot::kKeepEntry:
        return mismatch(Slot::kKeepEntry, "null");
      case Slot::kIndex:
        file_->index.reset();
        break;
      case Slot::kIndexSize:
        file_->index->size = 0;
        break;
      case Slot::kIndexSHA256:
        file_->index->sha256.clear();
        break;
      case Slot::kIndexGzSize:
        file_->index->gzSize = 0;
        break;
      case Slot::kManifest:
      case Slot::kIgnore:
        break;
    }
    return true;
  }
  bool Bool(bool) { return mismatch("a boolean"); }
  bool Int(int i) { return integer(i); }
  bool Int64(int64_t i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Uint64(uint64_t u) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return notInt64();
    return integer(static_cast<int64_t>(u));
  }
  bool Double(double) { return notInt64(); }

  bool String(const char* s, rapidjson::SizeType length, bool) {
    std::string_view text(s, length);
    if (holdsSurrogate(text)) return noteMisfit(Error("lone UTF-16 surrogate in string"));
    std::string* target = nullptr;
    switch (next()) {
      case Slot::kVersion:
        target = &manifest.version;
        break;
      case Slot::kCreated:
        target = &manifest.created;
        break;
      case Slot::kExe:
        target = &manifest.exe;
        break;
      case Slot::kPath:
        target = &file_->path;
        break;
      case Slot::kSHA256:
        target = &file_->sha256;
        break;
      case Slot::kIndexSHA256:
        target = &file_->index->sha256;
        break;
      case Slot::kExpires:
        return expires(text);
      case Slot::kKeepEntry:
        // The count is bounded here, before the list grows any further.
        if (manifest.keep.size() >= kMaxKeepPatterns) {
          return noteMisfit(errorf("\"keep\": more than %d patterns", kMaxKeepPatterns));
        }
        manifest.keep.emplace_back(text);
        return true;
      case Slot::kIgnore:
        return true;
      default:
        return mismatch("a string");
    }
    target->assign(text);
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType length, bool) {
    std::string_view key(s, length);
    if (holdsSurrogate(key)) return noteMisfit(Error("lone UTF-16 surrogate in string"));
    switch (frames_.back()) {
      case Frame::kManifest:
        pending_ = matchKey(kManifestKeys, key);
        break;
      case Frame::kFile:
        pending_ = matchKey(kFileKeys, key);
        break;
      case Frame::kIndex:
        pending_ = matchKey(kIndexKeys, key);
        break;
      case Frame::kFiles:
      case Frame::kKeep:
      case Frame::kSkip:
        break;
    }
    return true;
  }

  bool StartObject() {
    if (!roomToNest()) return false;
    const Slot slot = next();
    switch (slot) {
      case Slot::kManifest:
        frames_.push_back(Frame::kManifest);
        return true;
      case Slot::kFileEntry:
        file_ = &manifest.files.emplace_back();
        break;
      case Slot::kLauncher:
        file_ = &manifest.launcher.emplace();
        break;
      case Slot::kIndex:
        file_->index.emplace();
        frames_.push_back(Frame::kIndex);
        return true;
      case Slot::kIgnore:
        frames_.push_back(Frame::kSkip);
        return true;
      default:
        frames_.push_back(Frame::kSkip);
        return mismatch(slot, "an object");
    }
    frames_.push_back(Frame::kFile);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return end(); }

  bool StartArray() {
    if (!roomToNest()) return false;
    const Slot slot = next();
    if (slot == Slot::kFiles) {
      manifest.files.clear();
      manifest.files.reserve(filesGuess_);
      frames_.push_back(Frame::kFiles);
      return true;
    }
    if (slot == Slot::kKeep) {
      manifest.keep.clear();
      frames_.push_back(Frame::kKeep);
      return true;
    }
    frames_.push_back(Frame::kSkip);
    return slot == Slot::kIgnore || mismatch(slot, "an array");
  }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  // The slot that the value now arriving fills.
  Slot next() const {
    if (frames_.empty()) return Slot::kManifest;
    switch (frames_.back()) {
      case Frame::kManifest:
      case Frame::kFile:
      case Frame::kIndex:
        return pending_;
      case Frame::kFiles:
        return Slot::kFileEntry;
      case Frame::kKeep:
        return Slot::kKeepEntry;
      case Frame::kSkip:
        break;
    }
    return Slot::kIgnore;
  }

  bool integer(int64_t value) {
    switch (next()) {
      case Slot::kSize:
        file_->size = value;
        return true;
      case Slot::kGzSize:
        file_->gzSize = value;
        return true;
      case Slot::kIndexSize:
        file_->index->size = value;
        return true;
      case Slot::kIndexGzSize:
        file_->index->gzSize = value;
        return true;
      case Slot::kRelease:
        if (value < 0) return noteMisfit(errorf("\"release\": want 0 or more, got %d", value));
        manifest.release = value;
        return true;
      case Slot::kIgnore:
        return true;
      default:
        return mismatch("a number");
    }
  }

  bool expires(std::string_view text) {
    std::optional<int64_t> t = parseUTCTime(text);
    if (!t)
      return noteMisfit(errorf("\"expires\": want a time as 2027-01-31T12:00:00Z, got %q", text));
    manifest.expires = t;
    return true;
  }

  // A fraction, an exponent, or an integer beyond the signed 64-bit range.
  bool notInt64() {
    const Slot slot = next();
    if (slot == Slot::kIgnore) return true;
    if (info(slot).want != Want::kInteger) return mismatch(slot, "a number");
    return noteMisfit(
        errorf("%s: not an integer within the signed 64-bit range", info(slot).label));
  }

  bool mismatch(std::string_view got) {
    const Slot slot = next();
    return slot == Slot::kIgnore || mismatch(slot, got);
  }
  bool mismatch(Slot slot, std::string_view got) {
    const SlotInfo i = info(slot);
    return noteMisfit(errorf("%s: want %s, got %s", i.label, wantText(i.want), got));
  }
  bool noteMisfit(Error e) {
    if (!misfit) misfit = std::move(e);
    return true;
  }

  bool roomToNest() {
    if (frames_.size() < static_cast<size_t>(kMaxJsonNesting)) return true;
    nestingError = errorf("objects and arrays nested deeper than %d", kMaxJsonNesting);
    return false;
  }

  bool end() {
    frames_.pop_back();
    return true;
  }

  // A valid entry takes a little more text than this: its four keys, its
  // hash text and its braces alone make 96 bytes.
  static constexpr size_t kEntryTextGuess = 100;

  std::vector<Frame> frames_;
  const size_t filesGuess_;
  Slot pending_ = Slot::kIgnore;
  FileEntry* file_ = nullptr;  // the record that a kFile frame fills
};

}  // namespace

Result<Manifest> decodeManifest(std::string_view body) {
  // RapidJSON takes a NUL byte for the end of its input. JSON allows none
  // anywhere, so the parser sees the text up to the first one, and a NUL byte
  // that it would have reached is reported as what it is.
  const std::string_view text = body.substr(0, body.find('\0'));
  rapidjson::MemoryStream stream(text.data(), text.size());
  Builder builder(text.size());
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
  if (parsed.IsError()) {
    if (builder.nestingError) return *std::move(builder.nestingError);
    const JsonSyntaxError e = describeSyntaxError(text, parsed.Code(), parsed.Offset());
    if (!e.atEnd) return errorf("%s at offset %d", e.what, parsed.Offset());
    if (text.size() == body.size()) return Error(kErrUnexpectedEnd);
  }
  if (text.size() < body.size()) return errorf("invalid NUL byte at offset %d", text.size());
  if (builder.misfit) return *std::move(builder.misfit);
  return std::move(builder.manifest);
}

}  // namespace zelvar::dist
