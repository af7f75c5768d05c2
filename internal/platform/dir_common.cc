// The parts of Dir that need nothing of the OS beyond dir.h.
#include <atomic>
#include <chrono>
#include <random>
#include <utility>

#include "internal/base/format.h"
#include "internal/platform/dir.h"
#include "internal/platform/file_words.h"

namespace zelvar::platform {
namespace {

// Deeper trees are not removed below this: every level holds a directory
// open, and the handles of a process are few.
constexpr int kMaxTreeDepth = 256;

std::string freshSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint64_t v = random() ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 12; ++i, v /= 36) out += kChars[v % 36];
  return out;
}

Status removeTreeAt(const Dir& dir, std::string_view name, int depth) {
  Result<FileInfo> info = dir.stat(name);
  if (!info) return info.error().is(ErrorKind::kNotFound) ? Status{} : info.error();
  if (!info->isDir) return dir.remove(name);
  Status first;
  {
    // Closed before the directory itself goes: Windows keeps an open
    // directory from being removed.
    Result<Dir> sub = dir.openDir(name);
    if (!sub) return sub.error();
    if (depth >= kMaxTreeDepth)
      return words::fileError("remove", sub->path(), "слишком глубокое дерево папок", "too deep");
    for (const DirEntry& e : sub->list(WalkInfo::kKindOnly)) {
      Status s = e.info.isDir ? removeTreeAt(*sub, e.name, depth + 1) : sub->remove(e.name);
      if (!s && first) first = s;
    }
  }
  Status gone = dir.removeDir(name);
  return first ? gone : first;
}

}  // namespace

Result<std::pair<File, std::string>> Dir::createUnique(std::string_view prefix, int mode) const {
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + freshSuffix();
    Result<File> f = createExclusive(name, mode);
    if (f) return std::pair<File, std::string>(std::move(*f), std::move(name));
    // Only a name that is taken is worth another try.
    Result<FileInfo> there = stat(name);
    if (!there || attempt == 20) return f.error();
  }
}

Result<File> Dir::createReplacing(std::string_view name, int mode) const {
  // Mostly nothing is there: then one call does it.
  Result<File> made = createExclusive(name, mode);
  if (made || !stat(name)) return made;
  if (Status gone = remove(name); !gone && !gone.error().is(ErrorKind::kNotFound)) {
    return gone.error();
  }
  return createExclusive(name, mode);
}

Status Dir::removeTree(std::string_view name) const { return removeTreeAt(*this, name, 0); }

FileReplacement::FileReplacement(const Dir& dir, std::string name, std::string temp, File file)
    : dir_(&dir), name_(std::move(name)), temp_(std::move(temp)), file_(std::move(file)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    if (file_.isOpen()) (void)file_.close();
    dir_ = other.dir_;
    name_ = std::move(other.name_);
    temp_ = std::move(other.temp_);
    file_ = std::move(other.file_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

FileReplacement::~FileReplacement() {
  if (file_.isOpen()) (void)file_.close();
}

Result<FileReplacement> FileReplacement::start(const Dir& dir, std::string name, std::string temp,
                                               int mode) {
  Result<File> file = dir.createReplacing(temp, mode);
  if (!file) return file.error();
  return FileReplacement(dir, std::move(name), std::move(temp), std::move(*file));
}

Status FileReplacement::commit(Durability durability) {
  // On the disk before it takes the old one's place.
  Status s = durability == Durability::kOnDisk ? file_.sync() : Status{};
  if (Status closed = file_.close(); s) s = closed;
  if (s) s = dir_->rename(temp_, *dir_, name_);
  if (!s) return s;
  pending_ = false;
  // And its place on the disk before anything that trusts it follows.
  return durability == Durability::kOnDisk ? dir_->sync() : Status{};
}

void FileReplacement::abandon() {
  if (file_.isOpen()) (void)file_.close();
  if (pending_) (void)dir_->remove(temp_);
  pending_ = false;
}

Status replaceFile(const Dir& dir, std::string_view name, std::string_view temp,
                   std::string_view bytes, int mode, Durability durability) {
  Result<FileReplacement> r =
      FileReplacement::start(dir, std::string(name), std::string(temp), mode);
  if (!r) return r.error();
  if (Status s = r->file().write(bytes); !s) return s;
  return r->commit(durability);
}

Result<DirChain::Place> DirChain::place(std::string_view rel, bool make, int mode) {
  size_t depth = 0;
  const Dir* dir = &root_;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    std::string_view name = rel.substr(start, slash - start);
    if (depth < names_.size() && names_[depth] == name) {
      dir = &dirs_[depth++];
      continue;
    }
    // Deeper ones hang below the one being replaced.
    names_.resize(depth);
    dirs_.resize(depth);
    Result<Dir> next = make ? dir->makeDir(name, mode) : dir->openDir(name);
    if (!next) return next.error();
    names_.emplace_back(name);
    dirs_.push_back(std::move(*next));
    dir = &dirs_[depth++];
  }
  std::string_view leaf = rel.substr(start);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return Error(
        format(words::english() ? "%q: not a path to a file" : "%q: не путь к файлу", rel));
  }
  return Place{dir, leaf};
}

void DirChain::clear() {
  // Deepest first: on Windows a directory holds the ones above it.
  while (!dirs_.empty()) dirs_.pop_back();
  names_.clear();
}

}  // namespace zelvar::platform
