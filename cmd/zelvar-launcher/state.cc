#include "cmd/zelvar-launcher/state.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar {
namespace {

// Record keys are matched without regard to case.
bool keyIs(const rapidjson::Value& key, std::string_view name) {
  std::string_view k(key.GetString(), key.GetStringLength());
  if (k == name) return true;
  return toLower(k) == name;
}

// A value of another type, null included, leaves the field as it was.
void takeText(const rapidjson::Value& v, std::string& out) {
  if (v.IsString()) out.assign(v.GetString(), v.GetStringLength());
}

void takeInt(const rapidjson::Value& v, int64_t& out) {
  if (v.IsInt64()) out = v.GetInt64();
}

cached decodeCached(const rapidjson::Value& v) {
  cached c;
  if (!v.IsObject()) return c;
  for (const auto& m : v.GetObject()) {
    if (keyIs(m.name, "size")) {
      takeInt(m.value, c.Size);
    } else if (keyIs(m.name, "mtime")) {
      takeInt(m.value, c.ModTime);
    } else if (keyIs(m.name, "sha256")) {
      takeText(m.value, c.SHA256);
    }
  }
  return c;
}

}  // namespace

std::string gamePath(const std::string& gameDir, std::string_view rel) {
  return platform::joinPath(gameDir, platform::fromSlash(rel));
}

state decodeState(std::string_view json) {
  state st;
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return st;
  for (const auto& m : doc.GetObject()) {
    if (keyIs(m.name, "version")) {
      takeText(m.value, st.Version);
    } else if (keyIs(m.name, "exe")) {
      takeText(m.value, st.Exe);
    } else if (keyIs(m.name, "files")) {
      if (m.value.IsNull()) st.Files.clear();
      if (!m.value.IsObject()) continue;
      for (const auto& f : m.value.GetObject()) {
        st.Files[std::string(f.name.GetString(), f.name.GetStringLength())] =
            decodeCached(f.value);
      }
    }
  }
  return st;
}

state loadState(const std::string& gameDir) {
  Result<std::string> bytes = platform::readFile(platform::joinPath(gameDir, kStateFileName));
  if (!bytes) return state{};
  return decodeState(*bytes);
}

Result<std::string> encodeState(const state& st) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
      w(buf);
  auto text = [&w](const std::string& s) {
    // Checked here first: the writer's own check reads past the end of a
    // text that ends inside a sequence.
    return isValidUTF8(s) && w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  bool ok = w.StartObject() && w.Key("version") && text(st.Version) &&
            w.Key("exe") && text(st.Exe) && w.Key("files") && w.StartObject();
  for (auto it = st.Files.begin(); ok && it != st.Files.end(); ++it) {
    const cached& c = it->second;
    ok = text(it->first) && w.StartObject() && w.Key("size") && w.Int64(c.Size) &&
         w.Key("mtime") && w.Int64(c.ModTime) && w.Key("sha256") && text(c.SHA256) &&
         w.EndObject();
  }
  ok = ok && w.EndObject() && w.EndObject();
  if (!ok) return Error("state: text that is not valid UTF-8");
  return std::string(buf.GetString(), buf.GetSize());
}

Status state::save(const std::string& gameDir) const {
  Result<std::string> bytes = encodeState(*this);
  if (!bytes) return bytes.error();
  std::string path = platform::joinPath(gameDir, kStateFileName);
  std::string tmp = path + ".tmp";
  if (Status s = platform::writeFile(tmp, *bytes, 0644); !s) return s;
  return platform::renameReplace(tmp, path);
}

Result<std::string> state::localHash(const std::string& gameDir, const std::string& rel) {
  Result<platform::FileInfo> info = platform::statPath(gamePath(gameDir, rel));
  if (!info) return info.error();
  auto it = Files.find(rel);
  if (it != Files.end() && it->second.Size == info->size &&
      it->second.ModTime == info->modTimeNs && !it->second.SHA256.empty()) {
    return it->second.SHA256;
  }
  Result<std::string> hash = hashFile(gamePath(gameDir, rel));
  if (!hash) return hash.error();
  Files[rel] = cached{info->size, info->modTimeNs, *hash};
  return hash;
}

void state::remember(const std::string& gameDir, const std::string& rel,
                     const std::string& hash) {
  Result<platform::FileInfo> info = platform::statPath(gamePath(gameDir, rel));
  if (!info) return;
  Files[rel] = cached{info->size, info->modTimeNs, hash};
}

Result<std::string> hashFile(const std::string& path) {
  Result<platform::File> file = platform::openRead(path);
  if (!file) return file.error();
  constexpr size_t kBufferSize = 256 * 1024;
  // One buffer per thread: big enough for few reads per file, and not
  // allocated again for each of many small files.
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  platform::Sha256 sha;
  for (;;) {
    Result<size_t> n = file->read({buffer.get(), kBufferSize});
    if (!n) return n.error();
    if (*n == 0) break;
    sha.update(buffer.get(), *n);
  }
  return platform::hexDigest(sha.finish());
}

}  // namespace zelvar
