// A stand-in for a game, started by the launcher in end-to-end tests. Each
// run appends one JSON line to the file that ZELVAR_FAKE_GAME_LOG names
// (outside the game directory, which the launcher prunes): its
// arguments, working directory, a few environment variables and whether its
// standard output is the null device. ZELVAR_FAKE_GAME_HOLD_MS keeps it
// running for that long afterwards, as a game in use would be, and
// ZELVAR_FAKE_GAME_LOCK names a file (relative to the working directory) that
// it holds open without sharing meanwhile, where the OS has such locks.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/support/system.h"

using namespace zelvar;

namespace {

void writeText(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void writeEnv(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* name) {
  w.Key(name);
  std::optional<std::string> v = platform::getEnv(name);
  if (v) {
    writeText(w, *v);
  } else {
    w.Null();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::commandLine(argc, argv);
  Result<std::string> self = platform::executablePath();
  if (!self) return 3;
  // Held before the run is recorded, so a test that sees the record finds
  // the file locked.
  if (std::optional<std::string> lock = platform::getEnv("ZELVAR_FAKE_GAME_LOCK")) {
    if (!test::holdExclusively(*lock)) return 6;
  }
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("exe");
  writeText(w, *self);
  w.Key("args");
  w.StartArray();
  for (size_t i = 1; i < args.size(); ++i) writeText(w, args[i]);
  w.EndArray();
  w.Key("cwd");
  writeText(w, test::currentDir());
  w.Key("stdoutIsNull");
  w.Bool(test::stdoutIsNullDevice());
  w.Key("env");
  w.StartObject();
  writeEnv(w, "ZELVAR_LAUNCHER_UPDATED");
  writeEnv(w, "ZELVAR_E2E_MARK");
  w.EndObject();
  w.EndObject();

  std::optional<std::string> log = platform::getEnv("ZELVAR_FAKE_GAME_LOG");
  if (!log) return 7;
  std::string lines;
  if (Result<std::string> old = platform::readFile(*log)) lines = *old;
  lines += std::string(buf.GetString(), buf.GetSize()) + "\n";
  // Written whole and renamed, so a test never reads half a line.
  Result<platform::Dir> dir = platform::Dir::open(platform::dirName(*log));
  if (!dir) return 4;
  const std::string name = platform::baseName(*log);
  if (!platform::replaceFile(*dir, name, name + ".tmp", lines, 0644,
                             platform::Durability::kWritten)) {
    return 5;
  }

  if (std::optional<std::string> hold = platform::getEnv("ZELVAR_FAKE_GAME_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*hold)));
  }
  return 0;
}
