// The command line of zelvar-publish.
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "cmd/zelvar-publish/diff.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {
namespace {

constexpr int kMaxJobs = 256;

struct Parsed {
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  std::vector<std::string> operands;
};

struct Syntax {
  std::set<std::string> options;  // take a value
  std::set<std::string> flags;    // take none
};

// Splits `args` into "--name VALUE" / "--name=VALUE" options and "--name"
// flags, each allowed at most once, and operands. "--" ends the options.
Result<Parsed> parse(const std::vector<std::string>& args, size_t from, const Syntax& syntax) {
  Parsed p;
  bool optionsDone = false;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || !a.starts_with("--")) {
      p.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (syntax.flags.contains(name)) {
      if (eq != std::string::npos) return errorf("%s takes no value", name);
      if (!p.flags.insert(name).second) return errorf("%s given twice", name);
      continue;
    }
    if (!syntax.options.contains(name)) return errorf("unknown option %s", name);
    if (p.options.contains(name)) return errorf("%s given twice", name);
    if (eq != std::string::npos) {
      p.options[name] = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      p.options[name] = args[++i];
    } else {
      return errorf("%s needs a value", name);
    }
  }
  return p;
}

std::optional<std::string> option(const Parsed& p, const std::string& name) {
  auto it = p.options.find(name);
  if (it == p.options.end()) return std::nullopt;
  return it->second;
}

// A whole number from `low` to `high` written in decimal digits only.
std::optional<int> number(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

int defaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxJobs));
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

int runKeygen(const Parsed& p, const Print& print) {
  if (p.operands.size() != 1) {
    print("usage: zelvar-publish keygen KEYFILE");
    return 2;
  }
  Result<std::string> publicKey = keygen(p.operands[0]);
  if (!publicKey) {
    print("zelvar-publish: " + publicKey.error().message());
    return 1;
  }
  print("private key written to " + p.operands[0] + " (keep it secret, keep a copy)");
  print("public key, for the launcher's build setting ZELVAR_PUBLIC_KEY:");
  print(*publicKey);
  return 0;
}

int runBuild(const Parsed& p, const Print& print, const ProgressOutput& progress) {
  const auto key = option(p, "--key");
  const auto version = option(p, "--version");
  const auto exe = option(p, "--exe");
  if (!key || !version || !exe || p.operands.size() != 2) {
    print(
        "usage: zelvar-publish build --key KEYFILE --version TEXT --exe RELPATH "
        "[--launcher FILE] [--jobs N] [--quiet] GAMEDIR OUTDIR");
    return 2;
  }
  BuildOptions o;
  o.keyFile = *key;
  o.version = *version;
  o.exe = *exe;
  o.launcherFile = option(p, "--launcher").value_or("");
  o.gameDir = p.operands[0];
  o.outDir = p.operands[1];
  o.jobs = defaultJobs();
  if (auto jobs = option(p, "--jobs")) {
    std::optional<int> n = number(*jobs, 1, kMaxJobs);
    if (!n) {
      print(format("zelvar-publish build: --jobs takes a whole number from 1 to %d", kMaxJobs));
      return 2;
    }
    o.jobs = *n;
  }
  if (!p.flags.contains("--quiet")) o.progress = progress;
  Result<BuildReport> r = buildDistribution(o);
  if (!r) {
    print("zelvar-publish: " + r.error().message());
    return 1;
  }
  print(format("%d files; %d new blobs (%d bytes), %d already there", r->files, r->blobsWritten,
               r->bytesWritten, r->blobsKept));
  print(format("read %.1f MiB and compressed %.1f MiB in %.1f s with %d jobs", mib(r->bytesRead),
               mib(r->bytesCompressed), r->seconds, o.jobs));
  print("manifest written to " + r->manifestPath);
  print("a copy kept as " + r->releasePath);
  return 0;
}

int runDiff(const Parsed& p, const Print& print) {
  if (p.operands.size() != 2) {
    print("usage: zelvar-publish diff [--public-key BASE64] [--json] OLD NEW");
    return 2;
  }
  std::optional<dist::PublicKey> key;
  if (auto text = option(p, "--public-key")) {
    Result<dist::PublicKey> parsed = dist::parsePublicKey(*text);
    if (!parsed) {
      print("zelvar-publish diff: --public-key is not 32 bytes of padded base64");
      return 2;
    }
    key = *parsed;
  }
  std::vector<dist::Manifest> releases;
  for (const std::string& where : p.operands) {
    Result<std::string> bytes = readSignedManifest(where);
    Result<dist::Manifest> m =
        bytes ? decodeRelease(where, *bytes, key ? &*key : nullptr) : bytes.error();
    if (!m) {
      print("zelvar-publish: " + m.error().message());
      return 1;
    }
    releases.push_back(std::move(*m));
  }
  const ReleaseDiff d = diffReleases(releases[0], releases[1]);
  const DiffSides sides{p.operands[0], p.operands[1], &releases[0], &releases[1], key.has_value()};
  if (p.flags.contains("--json")) {
    print(diffJson(sides, d));
  } else {
    for (const std::string& line : diffText(sides, d)) print(line);
  }
  return 0;
}

int runGc(const Parsed& p, const Print& print) {
  std::optional<int> keep = 2;
  if (auto text = option(p, "--keep")) keep = number(*text, 1, 1000000);
  if (!keep || p.operands.size() != 1) {
    print("usage: zelvar-publish gc [--keep N] [--dry-run] OUTDIR   (N from 1, 2 if not given)");
    return 2;
  }
  const std::string& outDir = p.operands[0];
  Result<GcPlan> plan = planGc(outDir, *keep);
  if (!plan) {
    print("zelvar-publish: " + plan.error().message());
    return 1;
  }
  print(format("current manifest: version %q", plan->current));
  std::string kept = "newest releases kept:";
  for (const std::string& r : plan->kept) kept += " " + r;
  print(plan->kept.empty() ? "no releases in " + platform::joinPath(outDir, kReleasesDir) : kept);
  for (const std::string& e : plan->leftAlone) print("left alone: blobs/" + e);
  int64_t bytes = 0;
  for (const GcPlan::Blob& b : plan->remove) bytes += b.size;
  const bool dryRun = p.flags.contains("--dry-run");
  print(format("%s %d blobs, %.1f MiB (%d bytes); %d blobs stay",
               dryRun ? "would remove" : "removing", plan->remove.size(), mib(bytes), bytes,
               plan->keptBlobs));
  for (const GcPlan::Blob& b : plan->remove) print(format("  %s  %d bytes", b.name, b.size));
  if (dryRun) return 0;
  std::vector<std::string> faults = carryOut(outDir, *plan);
  for (const std::string& f : faults) print(f);
  if (!faults.empty()) return 1;
  print(format("removed %d blobs", plan->remove.size()));
  return 0;
}

int runVerify(const Parsed& p, const Print& print) {
  const auto key = option(p, "--public-key");
  if (!key || p.operands.size() != 1) {
    print("usage: zelvar-publish verify --public-key BASE64 OUTDIR");
    return 2;
  }
  Result<std::vector<std::string>> faults = verifyDistribution(*key, p.operands[0]);
  if (!faults) {
    print("zelvar-publish: " + faults.error().message());
    return 1;
  }
  for (const std::string& f : *faults) print(f);
  if (!faults->empty()) {
    print(format("%d faults found", faults->size()));
    return 1;
  }
  print("the signature, the manifest and every blob it names are good");
  return 0;
}

}  // namespace

std::string usage() {
  return std::string(
             "usage:\n"
             "  zelvar-publish keygen KEYFILE\n"
             "      Makes a new Ed25519 key pair. Writes the private key to KEYFILE, a new\n"
             "      file readable by its owner only (never over an existing file), and\n"
             "      prints the public key in base64 for the launcher's ZELVAR_PUBLIC_KEY.\n"
             "  zelvar-publish build --key KEYFILE --version TEXT --exe RELPATH\n"
             "                       [--launcher FILE] [--jobs N] [--quiet] GAMEDIR OUTDIR\n"
             "      Publishes every file of GAMEDIR: OUTDIR/blobs/<sha256>.gz for each\n"
             "      content not there yet, then OUTDIR/manifest.signed, signed with the\n"
             "      private key in KEYFILE, and a copy of it as OUTDIR/releases/NNNNNN.signed\n"
             "      (numbered from 000001). RELPATH is the game executable inside GAMEDIR,\n"
             "      with \"/\" between names. --launcher adds the launcher executable FILE,\n"
             "      which launchers then replace themselves with. OUTDIR lies outside\n"
             "      GAMEDIR. Upload OUTDIR as it is (releases/ may stay behind); blobs of\n"
             "      earlier versions may stay; a blob found there that does not unpack to\n"
             "      its content is written again.\n"
             "      Files are hashed and compressed on N threads (default: one per core);\n"
             "      the blobs are the same bytes whatever N, so content that did not\n"
             "      change is never written again. Progress goes to standard error: one\n"
             "      line redrawn on a terminal, otherwise a line every few seconds;\n"
             "      --quiet shows none.\n"
             "  zelvar-publish verify --public-key BASE64 OUTDIR\n"
             "      Checks OUTDIR as a launcher would: the signature and the manifest, then\n"
             "      that every blob it names is there and unpacks to its size and hash.\n"
             "  zelvar-publish diff [--public-key BASE64] [--json] OLD NEW\n"
             "      Lists the files that NEW adds, changes and removes against OLD, and\n"
             "      what players download: a launcher on OLD fetches every file whose path\n"
             "      holds other content in OLD, each content once, at its compressed size;\n"
             "      a new launcher comes on top; a fresh install fetches every content of\n"
             "      NEW. OLD and NEW are each a folder made by build, a manifest.signed\n"
             "      file (one of OUTDIR/releases, say) or an http:// or https:// base URL.\n"
             "      With --public-key both signatures must verify with that key; without\n"
             "      it they are not looked at, which the report says. --json prints one\n"
             "      JSON object: \"old\" and \"new\" (source, version, created, exe, files,\n"
             "      size), \"signaturesChecked\", \"added\", \"changed\" and \"removed\" (path,\n"
             "      size, sha256, gz; oldSize and oldSha256 where there was a file),\n"
             "      \"launcher\" (change: none, same, added, changed or removed; gz),\n"
             "      \"update\" and \"freshInstall\" (contents, bytes).\n"
             "  zelvar-publish gc [--keep N] [--dry-run] OUTDIR\n"
             "      Removes the blobs in OUTDIR/blobs that neither OUTDIR/manifest.signed\n"
             "      nor the N newest releases in OUTDIR/releases name (N from 1, default\n"
             "      2), after listing them; --dry-run only lists them. Removes nothing\n"
             "      when the current manifest or one of those releases cannot be read.\n"
             "      Leaves alone symbolic links and names that are not <sha256>.gz. Run it\n"
             "      while no build writes into OUTDIR, then remove the same blobs from\n"
             "      the server (or upload with deletion). The copies in releases/ stay.\n"
             "\n"
             "The private key is read from its file only. KEYFILE holds one line:\n"
             "  ") +
         std::string(kKeyFileTag) +
         " <base64 of the 32-byte Ed25519 seed>\n"
         "Keep it secret; whoever has it can make every launcher install anything.\n";
}

Result<std::string> keygen(const std::string& keyFile) {
  Result<SigningKey> key = SigningKey::generate();
  if (!key) return key.error();
  if (Status s = key->save(keyFile); !s) return s.error();
  return key->publicKeyBase64();
}

int publishMain(const std::vector<std::string>& args, const Print& rawPrint,
                const ProgressOutput& progress) {
  // Versions, paths, names found on disk and servers' answers reach these
  // lines: none of their control characters may reach a terminal as it is.
  const Print print = [&rawPrint](std::string_view line) {
    std::string text = escapeControls(line);
    for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr)) {
      text.replace(cr, 1, "\\r");
    }
    rawPrint(text);
  };
  auto printUsage = [&] {
    std::string text = usage();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      print(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
  };
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    printUsage();
    return args.empty() ? 2 : 0;
  }
  static const std::map<std::string, Syntax> kOptions = {
      {"keygen", {}},
      {"build", {{"--key", "--version", "--exe", "--launcher", "--jobs"}, {"--quiet"}}},
      {"verify", {{"--public-key"}, {}}},
      {"diff", {{"--public-key"}, {"--json"}}},
      {"gc", {{"--keep"}, {"--dry-run"}}},
  };
  auto command = kOptions.find(args[0]);
  if (command == kOptions.end()) {
    print("zelvar-publish: unknown command " + args[0]);
    printUsage();
    return 2;
  }
  Result<Parsed> parsed = parse(args, 1, command->second);
  if (!parsed) {
    print("zelvar-publish " + args[0] + ": " + parsed.error().message());
    return 2;
  }
  if (args[0] == "keygen") return runKeygen(*parsed, print);
  if (args[0] == "build") return runBuild(*parsed, print, progress);
  if (args[0] == "diff") return runDiff(*parsed, print);
  if (args[0] == "gc") return runGc(*parsed, print);
  return runVerify(*parsed, print);
}

}  // namespace zelvar::publish
