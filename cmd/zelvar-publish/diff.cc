/*
 * Compares two release manifests and renders the outcome as lines of text or as JSON. diffReleases
 * pairs files by path, sorts them into added, changed and removed, counts the blobs to download,
 * and prices each file at first as a whole blob. addUpDownloads then derives the patched totals
 * from those per-file downloads; they are stored, so code that alters a download has to run it
 * again before rendering. diffText and diffJson only read the finished ReleaseDiff, together with
 * the two manifests in DiffSides.
 */
#include "cmd/zelvar-publish/diff.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/utc_time.h"

namespace zelvar::publish {
namespace {

constexpr double kMiB = 1048576.0;
constexpr char kHexDigits[] = "0123456789abcdef";

// Path -> entry, the first entry of a path counting.
std::map<std::string_view, const dist::FileEntry*> byPath(const dist::Manifest& m) {
  std::map<std::string_view, const dist::FileEntry*> out;
  for (const dist::FileEntry& f : m.files) out.emplace(f.path, &f);
  return out;
}

// a + b, held within the range of int64_t: a manifest may state any size.
int64_t addCapped(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end was passed: the maximum plus 1 stays at the maximum.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Walks the list as stated, so a path listed twice counts twice here, whereas byPath keeps one
// entry for it.
int64_t totalSize(const dist::Manifest& m) {
  int64_t sum = 0;
  for (const dist::FileEntry& f : m.files) sum = addCapped(sum, f.size);
  return sum;
}

// 3905152 bytes divided by 1048576 gives "3.7 MiB (3905152 bytes)"; the exact count stands beside
// the rounded one because small differences vanish in one decimal.
std::string mib(int64_t bytes) {
  return format("%.1f MiB (%s)", static_cast<double>(bytes) / kMiB, plural(bytes, "byte"));
}

// Both the text and the JSON output use these words, so changing one changes the JSON values too.
// The return after the switch covers a value that matches no enumerator.
const char* launcherWord(LauncherChange c) {
  switch (c) {
    case LauncherChange::kNone:
      return "none";
    case LauncherChange::kSame:
      return "same";
    case LauncherChange::kAdded:
      return "added";
    case LauncherChange::kChanged:
      return "changed";
    case LauncherChange::kRemoved:
      return "removed";
  }
  return "none";
}

std::string side(const std::string& source, const dist::Manifest& m) {
  return format("%s: version %q, created %q, %s, %s, %s", source, m.version, m.created,
                releaseWords(m), plural(static_cast<int64_t>(m.files.size()), "file"),
                mib(totalSize(m)));
}

// Whether NEW is numbered above OLD (an OLD without a number counts as 0).
bool releaseGrows(const dist::Manifest& from, const dist::Manifest& to) {
  return to.release && *to.release > from.release.value_or(0);
}

// `json` with DEL and the C1 controls escaped, which JSON allows raw but a
// terminal may act on, and bytes that are not UTF-8 (a source named on the
// command line) replaced by U+FFFD, which JSON requires. Both only ever
// stand inside strings, where "\\u" escapes mean the same.
std::string escapeJsonText(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  while (!json.empty()) {
    // Progress depends on decodeRune giving a size of at least 1, for invalid bytes as well.
    const Rune r = decodeRune(json);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value >= 0x7F && r.value <= 0x9F) {
      out += "\\u00";
      out += kHexDigits[r.value >> 4];
      out += kHexDigits[r.value & 0xF];
    } else {
      out.append(json.substr(0, r.size));
    }
    json.remove_prefix(r.size);
  }
  return out;
}

// "patched: 66468 bytes (index 4337 + 62131 in 2 ranges) instead of
// 3905152", "whole blob, 36 bytes (no index)"
std::string downloadWords(const FileChange& c) {
  const Download& w = c.download;
  if (w.patched) {
    return format("patched: %s (index %d + %d in %s) instead of %d", plural(w.bytes, "byte"),
                  w.indexBytes, w.rangeBytes, plural(w.ranges, "range"), c.gzSize);
  }
  return format("whole blob, %s (%s)", plural(w.bytes, "byte"), w.whole);
}

}  // namespace

// Both maps iterate in path order, so the three lists come out sorted by path, whatever order the
// manifests use.
ReleaseDiff diffReleases(const dist::Manifest& from, const dist::Manifest& to) {
  ReleaseDiff d;
  const auto oldFiles = byPath(from);
  const auto newFiles = byPath(to);
  std::set<std::string_view> fetched;
  std::set<std::string_view> fresh;
  for (const auto& [path, f] : newFiles) {
    // A fresh install needs each distinct content once, so two paths with the same hash add one
    // blob. This stands before the unchanged-file check below because unchanged files count here
    // too.
    if (fresh.insert(f->sha256).second) {
      ++d.freshContents;
      d.freshBytes = addCapped(d.freshBytes, f->gzSize);
    }
    auto old = oldFiles.find(path);
    // Only the entry at the same path is compared. A file that merely moved is therefore listed as
    // added and removed, and its content counts as a download.
    if (old != oldFiles.end() && old->second->sha256 == f->sha256) continue;
    // Kept apart from the fresh set: a content first met at an unchanged path must still count
    // here if a later path needs it.
    if (fetched.insert(f->sha256).second) {
      ++d.updateContents;
      d.updateBytes = addCapped(d.updateBytes, f->gzSize);
    }
    // The initialisers are positional: path, old size and hash, then new size, hash, compressed
    // size and index, then the download. The old pair stays 0 and empty for an added file.
    FileChange c{std::string(path), 0, "", f->size, f->sha256, f->gzSize, f->index, {}};
    // Every file starts as a whole-blob download at its compressed size; the reason recorded below
    // holds until a patch is worked out.
    c.download.bytes = f->gzSize;
    if (old == oldFiles.end()) {
      c.download.whole = "no old file";
      d.added.push_back(std::move(c));
    } else {
      c.oldSize = old->second->size;
      c.oldSha256 = old->second->sha256;
      c.download.whole = "no index";
      d.changed.push_back(std::move(c));
    }
  }
  for (const auto& [path, f] : oldFiles) {
    if (!newFiles.contains(path)) {
      // A removed file fills only the old half; the zero and empty values for the new half are
      // placeholders, which diffJson leaves out.
      d.removed.push_back({std::string(path), f->size, f->sha256, 0, "", 0, std::nullopt, {}});
    }
  }
  if (!to.launcher) {
    d.launcher = from.launcher ? LauncherChange::kRemoved : LauncherChange::kNone;
  } else if (!from.launcher) {
    d.launcher = LauncherChange::kAdded;
  } else {
    d.launcher = from.launcher->sha256 == to.launcher->sha256 ? LauncherChange::kSame
                                                              : LauncherChange::kChanged;
  }
  // In both cases the new manifest has a launcher, which makes the dereference valid.
  if (d.launcher == LauncherChange::kAdded || d.launcher == LauncherChange::kChanged) {
    d.launcherGzSize = to.launcher->gzSize;
  }
  // Has to follow the filling of the added and changed lists, since it reads both.
  addUpDownloads(d);
  return d;
}

// Sets both totals from zero, so it may be called repeatedly on the same diff.
void addUpDownloads(ReleaseDiff& d) {
  std::map<std::string_view, int64_t> cheapest;
  d.patchedFiles = 0;
  for (const std::vector<FileChange>* list : {&d.added, &d.changed}) {
    for (const FileChange& c : *list) {
      auto [it, fresh] = cheapest.emplace(c.sha256, c.download.bytes);
      // A content needed at several paths is fetched once, by its cheapest route: if one file can
      // be patched for 66468 bytes and its twin costs 3905152 whole, 66468 is counted.
      // patchedFiles, in contrast, counts files, so two patched twins add 2.
      if (!fresh) it->second = std::min(it->second, c.download.bytes);
      if (c.download.patched) ++d.patchedFiles;
    }
  }
  d.patchedUpdateBytes = 0;
  for (const auto& [hash, bytes] : cheapest) {
    d.patchedUpdateBytes = addCapped(d.patchedUpdateBytes, bytes);
  }
}

std::string releaseWords(const dist::Manifest& m) {
  return (m.release ? format("release %d", *m.release) : std::string("no release number")) +
         (m.expires ? ", expires " + dist::formatUTCTime(*m.expires) : ", never expires");
}

std::string keepWords(const dist::Manifest& m) {
  if (m.keep.empty()) {
    return "players' files kept: none (every file the release does not list is removed)";
  }
  std::string text = "players' files kept:";
  for (const std::string& p : m.keep) text += format(" %q,", p);
  // Each entry adds a trailing comma, and the last one is dropped here. The early return for an
  // empty list keeps this from cutting off the colon.
  text.pop_back();
  return text;
}

// Dereferences both manifest pointers unchecked, so neither may be null; diffJson requires the
// same.
std::vector<std::string> diffText(const DiffSides& s, const ReleaseDiff& d) {
  std::vector<std::string> out;
  out.push_back("old " + side(s.fromSource, *s.from));
  out.push_back("new " + side(s.toSource, *s.to));
  out.push_back(s.signaturesChecked ? "signatures checked with --public-key"
                                    : "signatures not checked (no --public-key)");
  // The line appears for an equal number as well as a lower one, and an old manifest without a
  // number is shown as 0, matching the comparison in releaseGrows.
  if (!releaseGrows(*s.from, *s.to)) {
    out.push_back(s.to->release ? format("new's release number %d is not above old's %d: "
                                         "launchers that have seen old refuse a lower one",
                                         *s.to->release, s.from->release.value_or(0))
                                : std::string("new carries no release number: launchers that "
                                              "have seen a numbered one refuse it"));
  }
  auto files = [](const std::vector<FileChange>& changes) {
    return plural(static_cast<int64_t>(changes.size()), "file");
  };
  out.push_back("added: " + files(d.added));
  for (const FileChange& c : d.added) {
    out.push_back(format("  + %q  %s", c.path, plural(c.size, "byte")));
  }
  out.push_back("changed: " + files(d.changed));
  for (const FileChange& c : d.changed) {
    out.push_back(
        format("  ~ %q  %d -> %d bytes; %s", c.path, c.oldSize, c.size, downloadWords(c)));
  }
  out.push_back("removed: " + files(d.removed));
  for (const FileChange& c : d.removed) out.push_back(format("  - %q", c.path));
  if (s.from->exe != s.to->exe) out.push_back(format("exe: %q -> %q", s.from->exe, s.to->exe));
  // Equal keep lists are printed once, without the "old" or "new" prefix.
  if (s.from->keep != s.to->keep) {
    out.push_back("old " + keepWords(*s.from));
    out.push_back("new " + keepWords(*s.to));
  } else {
    out.push_back(keepWords(*s.to));
  }
  std::string launcher = std::string("launcher: ") + launcherWord(d.launcher);
  if (d.launcher == LauncherChange::kAdded || d.launcher == LauncherChange::kChanged) {
    launcher += ", " + mib(d.launcherGzSize) + " for each launcher that differs from it";
  }
  out.push_back(launcher);
  out.push_back(format("a player on %q downloads %s, %s", s.from->version,
                       plural(d.updateContents, "blob"), mib(d.updateBytes)));
  out.push_back(format("with patching it downloads %s, %s patched", mib(d.patchedUpdateBytes),
                       plural(d.patchedFiles, "file")));
  out.push_back(format("a fresh install downloads %s, %s", plural(d.freshContents, "blob"),
                       mib(d.freshBytes)));
  return out;
}

std::string diffJson(const DiffSides& s, const ReleaseDiff& d) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto str = [&](std::string_view v) {
    // Passing the length explicitly matters because a string_view need not end in a NUL and may
    // contain one.
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  auto release = [&](const char* key, const std::string& source, const dist::Manifest& m) {
    w.Key(key);
    w.StartObject();
    w.Key("source");
    str(source);
    w.Key("version");
    str(m.version);
    w.Key("created");
    str(m.created);
    w.Key("exe");
    str(m.exe);
    w.Key("files");
    w.Int64(static_cast<int64_t>(m.files.size()));
    w.Key("size");
    w.Int64(totalSize(m));
    w.Key("release");
    if (m.release) {
      w.Int64(*m.release);
    } else {
      // An absent number or expiry is written as null, so the key is present in either case and
      // absence stays distinct from 0.
      w.Null();
    }
    w.Key("expires");
    if (m.expires) {
      str(dist::formatUTCTime(*m.expires));
    } else {
      w.Null();
    }
    w.Key("keep");
    w.StartArray();
    for (const std::string& p : m.keep) str(p);
    w.EndArray();
    w.EndObject();
  };
  auto download = [&](const Download& d) {
    w.StartObject();
    w.Key("bytes");
    w.Int64(d.bytes);
    w.Key("patched");
    w.Bool(d.patched);
    // The "patched" flag tells a reader which keys follow: the index and range figures, or the
    // reason for taking the whole blob.
    if (d.patched) {
      w.Key("index");
      w.Int64(d.indexBytes);
      w.Key("rangeBytes");
      w.Int64(d.rangeBytes);
      w.Key("ranges");
      w.Int64(d.ranges);
    } else {
      w.Key("whole");
      str(d.whole);
    }
    w.EndObject();
  };
  // hasOld and hasNew select the halves of a FileChange that carry real values, so an added file
  // shows no old size of 0 and a removed one no empty new hash.
  auto list = [&](const char* key, const std::vector<FileChange>& changes, bool hasOld,
                  bool hasNew) {
    w.Key(key);
    w.StartArray();
    for (const FileChange& c : changes) {
      w.StartObject();
      w.Key("path");
      str(c.path);
      if (hasOld) {
        w.Key("oldSize");
        w.Int64(c.oldSize);
        w.Key("oldSha256");
        str(c.oldSha256);
      }
      if (hasNew) {
        w.Key("size");
        w.Int64(c.size);
        w.Key("sha256");
        str(c.sha256);
        w.Key("gz");
        w.Int64(c.gzSize);
        w.Key("download");
        download(c.download);
      }
      w.EndObject();
    }
    w.EndArray();
  };
  auto counted = [&](const char* key, int64_t contents, int64_t bytes) {
    w.Key(key);
    w.StartObject();
    w.Key("contents");
    w.Int64(contents);
    w.Key("bytes");
    w.Int64(bytes);
    w.EndObject();
  };
  w.StartObject();
  release("old", s.fromSource, *s.from);
  release("new", s.toSource, *s.to);
  w.Key("signaturesChecked");
  w.Bool(s.signaturesChecked);
  w.Key("releaseGrows");
  w.Bool(releaseGrows(*s.from, *s.to));
  list("added", d.added, false, true);
  list("changed", d.changed, true, true);
  list("removed", d.removed, true, false);
  w.Key("launcher");
  w.StartObject();
  w.Key("change");
  str(launcherWord(d.launcher));
  w.Key("gz");
  // Written whatever the change is, so "change" has to be read first to know whether a launcher
  // download applies.
  w.Int64(d.launcherGzSize);
  w.EndObject();
  counted("update", d.updateContents, d.updateBytes);
  w.Key("updatePatched");
  w.StartObject();
  w.Key("bytes");
  w.Int64(d.patchedUpdateBytes);
  w.Key("patchedFiles");
  w.Int64(d.patchedFiles);
  w.EndObject();
  counted("freshInstall", d.freshContents, d.freshBytes);
  w.EndObject();
  // The writer passes invalid UTF-8 and C1 controls through unchanged by default, so the escaping
  // runs once over the finished document. It returns a new string, which outlives the buffer
  // viewed here.
  return escapeJsonText(std::string_view(buf.GetString(), buf.GetSize()));
}

}  // namespace zelvar::publish
