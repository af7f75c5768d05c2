/*
 * Turns the state of a blob fetch that was cut off into a small text record and back, and decides
 * whether what lies on disk can be gone on from. savePartial writes what encodePartial makes;
 * loadPartial reads it through decodePartial, then holds its counts against the blob's size and
 * the part file. A record that fails a check gives nullopt, so that a caller sees no partial fetch
 * instead of an error.
 */
#include "cmd/zelvar-launcher/partial_blob.h"

#include <vector>

#include "internal/base/text.h"

namespace zelvar {
namespace {

constexpr std::string_view kTag = "zelvar-resume 1";
// A record is a few short lines; anything longer is no record.
constexpr size_t kMaxRecord = 4096;
constexpr size_t kMaxValidator = 1024;

bool printable(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up fail on either kind of char: as negative values below 0x20 where it is
    // signed, above 0x7e where it is not.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string encodePartial(const PartialBlob& p) {
  std::string out(kTag);
  out += "\nin " + std::to_string(p.at.in);
  out += "\nbits " + std::to_string(p.at.bits);
  out += "\nout " + std::to_string(p.at.out);
  out += "\nmember " + std::to_string(p.at.memberOut);
  out += "\nlength " + std::to_string(p.length);
  if (!p.etag.empty()) out += "\netag " + p.etag;
  if (!p.lastModified.empty()) out += "\nmodified " + p.lastModified;
  out += "\nend\n";
  return out;
}

std::optional<PartialBlob> decodePartial(std::string_view text) {
  if (text.size() > kMaxRecord) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  // Seven lines are the least: the tag, five numbers and "end". The two validators are optional.
  if (lines.size() < 7 || lines.front() != kTag || lines.back() != "end") return std::nullopt;
  PartialBlob p;
  std::optional<int64_t> in, bits, out, member, length;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    std::optional<int64_t>* slot = key == "in"       ? &in
                                   : key == "bits"   ? &bits
                                   : key == "out"    ? &out
                                   : key == "member" ? &member
                                   : key == "length" ? &length
                                                     : nullptr;
    if (slot != nullptr) {
      // A number given twice is refused; the assignment leaves the slot empty when the value does
      // not parse.
      if (slot->has_value() || !(*slot = parseDecimal(value))) return std::nullopt;
    } else if (key == "etag" || key == "modified") {
      std::string& v = key == "etag" ? p.etag : p.lastModified;
      // Empty values are refused, so a non-empty `v` means that the key came before.
      if (!v.empty() || value.empty() || value.size() > kMaxValidator || !printable(value)) {
        return std::nullopt;
      }
      v = value;
    } else {
      return std::nullopt;
    }
  }
  if (!in || !bits || !out || !member || !length) return std::nullopt;
  // With bits left over, `in` must be at least 1, since kept() steps back one byte: in 100 with
  // bits 3 keeps 99, but in 0 would give -1.
  if (*bits < 0 || *bits > 7 || *in < (*bits > 0 ? 1 : 0) || *member < 0 || *out < *member ||
      *length < -1 || (*length >= 0 && *in > *length)) {
    return std::nullopt;
  }
  p.at = gzip::RestartPoint{*in, static_cast<int>(*bits), *out, *member};
  p.length = *length;
  return p;
}

std::optional<PartialBlob> loadPartial(const platform::Dir& dir, std::string_view name,
                                       int64_t size) {
  std::string record = std::string(name) + kResumeSuffix;
  Result<platform::File> file = dir.openRegular(record);
  if (!file) return std::nullopt;
  Result<std::string> text = platform::readAll(*file, kMaxRecord);
  if (!text) return std::nullopt;
  std::optional<PartialBlob> p = decodePartial(*text);
  // Going on hashes again every decoded byte counted: never more than the
  // blob can hold.
  if (!p || p->at.out > size) return std::nullopt;
  Result<platform::FileInfo> part = dir.stat(std::string(name) + kPartSuffix);
  // The part file may be longer than the record counts, but not shorter.
  if (!part || !part->isRegular || part->size < p->at.out) return std::nullopt;
  return p;
}

Status savePartial(const platform::Dir& dir, std::string_view name, const PartialBlob& p) {
  Result<platform::File> file = dir.createReplacing(std::string(name) + kResumeSuffix, 0644);
  if (!file) return file.error();
  if (Status s = file->write(encodePartial(p)); !s) return s;
  // An error that shows only on closing fails the save too.
  return file->close();
}

// The record goes first: a part file left alone is no partial fetch to loadPartial.
void discardPartial(const platform::Dir& dir, std::string_view name) {
  (void)dir.remove(std::string(name) + kResumeSuffix);
  (void)dir.remove(std::string(name) + kPartSuffix);
}

int64_t bytesOnDisk(const platform::Dir& dir, std::string_view name, const dist::FileEntry& file) {
  // Presence alone decides here: neither size nor hash is looked at.
  if (Result<platform::FileInfo> whole = dir.stat(name); whole && whole->isRegular) {
    return file.gzSize;
  }
  // Below the threshold a record is not even looked for, so a begun small blob counts as 0.
  if (file.gzSize < kResumableFrom) return 0;
  std::optional<PartialBlob> p = loadPartial(dir, name, file.size);
  return p ? p->kept() : 0;
}

}  // namespace zelvar
