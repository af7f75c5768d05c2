#include "cmd/zelvar-publish/game_tree.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "cmd/zelvar-publish/progress.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/dist.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

constexpr size_t kMaxListed = 20;

// Why the launcher could not take the file at `path`, or "".
std::string refusal(const std::string& path, const platform::FileInfo& info) {
  if (dist::isReserved(path)) {
    const std::string top = path.substr(0, path.find('/'));
    return format(
        "%q belongs to the launcher (its state file or download area): this looks like an "
        "installed game, so publish from a clean copy of the game's files",
        top);
  }
  if (!isValidUTF8(path)) return format("%q: the name is not valid UTF-8", path);
  if (Status s = dist::checkPath(path); !s) {
    return format("%q: the launcher refuses this path (%s)", path, s.error().message());
  }
  if (info.isSymlink) {
    return format("%q is a symbolic link; only regular files can be published", path);
  }
  if (!info.isRegular) return format("%q is not a regular file", path);
  return "";
}

// Reads the file and sets its size and hash text from what it read.
Status hashSource(SourceFile& file, Progress& progress) {
  Result<platform::File> in = platform::openRead(file.osPath);
  if (!in) return in.error();
  Result<platform::StreamDigest> read =
      platform::hashStream([&in](std::span<char> buf) { return in->read(buf); },
                           [&progress](size_t n) { progress.add(0, static_cast<int64_t>(n)); });
  if (!read) return read.error();
  progress.add(1, 0);
  file.size = read->size;
  file.sha256 = std::move(read->sha256);
  return {};
}

// Two paths that differ only in letter case are one file on Windows: the
// launcher would install one over the other and never find the game
// complete.
Status refuseCaseTwins(const std::vector<SourceFile>& files) {
  std::unordered_map<std::string, const SourceFile*> seen;
  for (const SourceFile& f : files) {
    auto [it, fresh] = seen.emplace(toLower(f.path), &f);
    if (!fresh) {
      return errorf("%q and %q differ only in letter case, which Windows does not tell apart",
                    it->second->path, f.path);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<SourceFile>> scanGameDir(const std::string& gameDir) {
  Result<platform::FileInfo> root = platform::lstatPath(gameDir);
  if (!root) return errorf("game directory: %w", root.error());
  if (!root->isDir) return errorf("%s is not a directory", gameDir);

  std::vector<SourceFile> files;
  std::vector<std::string> problems;
  platform::walk(gameDir, [&](const platform::WalkEntry& e) {
    if (e.rel == ".") return platform::WalkAction::kContinue;
    const std::string path = platform::toSlash(e.rel);
    if (e.info.isDir && !dist::isReserved(path)) return platform::WalkAction::kContinue;
    if (std::string why = refusal(path, e.info); !why.empty()) {
      problems.push_back(std::move(why));
      return platform::WalkAction::kSkipDir;
    }
    files.push_back({path, e.path, e.info.size, ""});
    return platform::WalkAction::kContinue;
  });
  if (!problems.empty()) {
    std::string text = "the game directory cannot be published as it is:";
    for (size_t i = 0; i < problems.size() && i < kMaxListed; ++i) text += "\n  " + problems[i];
    if (problems.size() > kMaxListed) {
      text += format("\n  ... and %d more", problems.size() - kMaxListed);
    }
    return Error(text);
  }
  if (files.empty()) return errorf("%s holds no files", gameDir);

  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  if (Status s = refuseCaseTwins(files); !s) return s.error();
  return files;
}

Result<SourceFile> scanFile(const std::string& osPath) {
  Result<platform::FileInfo> info = platform::statPath(osPath);
  if (!info) return info.error();
  if (!info->isRegular) return errorf("%s is not a regular file", osPath);
  const size_t slash = osPath.find_last_of(std::string("/") + platform::kPathSeparator);
  return SourceFile{slash == std::string::npos ? osPath : osPath.substr(slash + 1), osPath,
                    info->size, ""};
}

Status hashFiles(const std::vector<SourceFile*>& files, int jobs, Progress& progress) {
  // Largest first, so that no large file is left to one thread at the end.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a]->size > files[b]->size; });
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::pair<size_t, Error>> first;  // the failure earliest in `files`
  auto work = [&] {
    for (size_t k; !failed && (k = next++) < order.size();) {
      SourceFile& f = *files[order[k]];
      if (Status s = hashSource(f, progress); !s) {
        std::lock_guard lock(mu);
        if (!first || order[k] < first->first) {
          first.emplace(order[k], errorf("reading %s: %w", f.osPath, s.error()));
        }
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < jobs; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (first) return first->second;
  return {};
}

}  // namespace zelvar::publish
