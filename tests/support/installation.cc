/*
 * Compares a game directory with the release a test expects and returns the first difference as
 * text, empty when there is none. filesDiff walks the tree for extra or changed entries, then goes
 * through the release for missing ones, and hands back the state file's bytes it met on the way;
 * installationDiff goes on to check those against the release. falseVouch works from the state
 * file instead, holding its entries against the files on disk. The remaining two take a snapshot
 * of a directory's files and write one back.
 */
#include "tests/support/installation.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <set>

#include "internal/dist/disk_names.h"
#include "internal/platform/fs.h"
#include "tests/support/blobs.h"

namespace zelvar::test {
namespace {

// What every run of the launcher leaves at the top of the game directory,
// whatever the release: its lock and its log.
bool isRunFile(std::string_view rel) {
  // `rel` is the whole relative path, so a file of the same name in a subdirectory does not match.
  return rel == kLockFile || rel == kLogFile || rel == kOldLogFile;
}

std::string stateDiff(const std::string& bytes, const Release& release) {
  rapidjson::Document d;
  d.Parse(bytes.data(), bytes.size());
  // Empty bytes, as when the walk found no state file, fail to parse and are reported here.
  if (d.HasParseError() || !d.IsObject()) return "state file is not a JSON object: " + bytes;
  auto text = [&](const char* key) {
    // A missing or non-string member becomes a visible difference instead of tripping a rapidjson
    // assertion.
    return d.HasMember(key) && d[key].IsString() ? std::string(d[key].GetString()) : "<none>";
  };
  if (text("version") != release.version) return "state version " + text("version");
  if (text("exe") != release.exe) return "state exe " + text("exe");
  if (!d.HasMember("files") || !d["files"].IsObject()) return "state without files";
  const auto& files = d["files"];
  // With equal counts, finding each release file below also proves that the state has no entry
  // besides them.
  if (files.MemberCount() != release.files.size()) {
    return "state caches " + std::to_string(files.MemberCount()) + " files";
  }
  for (const auto& [rel, content] : release.files) {
    auto entry = files.FindMember(rel.c_str());
    if (entry == files.MemberEnd() || !entry->value.IsObject() ||
        !entry->value.HasMember("sha256") || !entry->value["sha256"].IsString() ||
        entry->value["sha256"].GetString() != hashOf(content)) {
      return "state entry of " + rel;
    }
  }
  return "";
}

}  // namespace

std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  platform::walk(dir, [&](const platform::WalkEntry& e) {
    if (e.info.isRegular && !isRunFile(platform::toSlash(e.rel))) {
      Result<std::string> bytes = platform::readFile(e.path);
      // An unreadable file keeps its place in the map, so a comparison shows it instead of losing
      // it.
      out[platform::toSlash(e.rel)] = bytes ? *bytes : "<unreadable>";
    }
    return platform::WalkAction::kContinue;
  });
  return out;
}

void restoreInstallation(Sandbox& box, const std::map<std::string, std::string>& files,
                         const std::string& exe) {
  for (const auto& [rel, content] : files) box.writeGameFile(rel, content);
  // The snapshot holds contents but no permissions, so the executable's must be set again.
  EXPECT_TRUE(platform::makeExecutable(box.gameFile(exe)));
}

namespace {

// installationDiff, and the state file's bytes in `state`; with `ownNames`,
// the launcher's own names at the top are passed over.
std::string filesDiff(const std::string& gameDir, const Release& release, bool ownNames,
                      std::string& state) {
  std::set<std::string> dirs;
  for (const auto& [rel, content] : release.files) {
    // Collects all parents of a file: "a/b/c.txt" gives "a" and "a/b". A directory outside this
    // set, even an empty one, counts as extra.
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      dirs.insert(rel.substr(0, slash));
    }
  }
  std::string diff;
  platform::walk(gameDir, [&](const platform::WalkEntry& e) {
    std::string rel = platform::toSlash(e.rel);
    // Once a difference is found the walk runs on without looking, so the first one is kept.
    if (rel == "." || !diff.empty()) return platform::WalkAction::kContinue;
    if (ownNames && rel.starts_with(kReservedPrefix)) return platform::WalkAction::kSkipDir;
    if (e.info.isDir) {
      if (!dirs.contains(rel)) diff = "extra directory " + rel;
    } else if (!e.info.isRegular) {
      diff = "extra link or device " + rel;
    } else if (isRunFile(rel)) {
      // The launcher's own, of every run.
    } else if (rel == kStateFileName) {
      Result<std::string> bytes = platform::readFile(e.path);
      state = bytes ? *bytes : "";
    } else {
      auto it = release.files.find(rel);
      Result<std::string> bytes = platform::readFile(e.path);
      if (it == release.files.end()) {
        diff = "extra file " + rel;
      } else if (!bytes || *bytes != it->second) {
        diff = "wrong content in " + rel;
      }
    }
    return platform::WalkAction::kContinue;
  });
  if (!diff.empty()) return diff;
  // The walk sees just what exists, so missing files need this second pass. Presence is enough
  // here, as the walk has compared the contents.
  for (const auto& [rel, content] : release.files) {
    if (!platform::lstatPath(platform::joinPath(gameDir, platform::fromSlash(rel)))) {
      return "missing " + rel;
    }
  }
  return "";
}

}  // namespace

std::string installationDiff(const std::string& gameDir, const Release& release) {
  std::string state;
  std::string diff = filesDiff(gameDir, release, false, state);
  // The state is judged after the files match; a difference in the files is reported first.
  return diff.empty() ? stateDiff(state, release) : diff;
}

std::string releaseDiff(const std::string& gameDir, const Release& release) {
  std::string state;
  return filesDiff(gameDir, release, true, state);
}

std::string falseVouch(const std::string& gameDir) {
  Result<std::string> bytes = platform::readFile(platform::joinPath(gameDir, kStateFileName));
  if (!bytes) return "";
  rapidjson::Document d;
  d.Parse(bytes->data(), bytes->size());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("files") || !d["files"].IsObject()) {
    // A state that cannot be read this way vouches for nothing; installationDiff is what reports
    // it as broken.
    return "";
  }
  for (const auto& entry : d["files"].GetObject()) {
    const auto& v = entry.value;
    // An entry without all three fields, in the right types, cannot be held against a file and is
    // passed over.
    if (!v.IsObject() || !v.HasMember("size") || !v.HasMember("mtime") || !v.HasMember("sha256") ||
        !v["size"].IsInt64() || !v["mtime"].IsInt64() || !v["sha256"].IsString()) {
      continue;
    }
    std::string rel = entry.name.GetString();
    std::string path = platform::joinPath(gameDir, platform::fromSlash(rel));
    Result<platform::FileInfo> info = platform::lstatPath(path);
    // Both must match for the entry to count: if it notes size 5 and time 100, a 5-byte file with
    // time 200 is skipped whatever it holds, while one with time 100 is read and hashed.
    if (!info || !info->isRegular || info->size != v["size"].GetInt64() ||
        info->modTimeNs != v["mtime"].GetInt64()) {
      continue;
    }
    Result<std::string> content = platform::readFile(path);
    if (content && hashOf(*content) != v["sha256"].GetString()) {
      return "the state vouches for " + rel + ", which holds other bytes";
    }
  }
  return "";
}

}  // namespace zelvar::test
