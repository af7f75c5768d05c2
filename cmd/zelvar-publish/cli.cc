// The command line of zelvar-publish.
#include <map>
#include <optional>
#include <set>

#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/base/format.h"

namespace zelvar::publish {
namespace {

struct Parsed {
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;
};

// Splits `args` into "--name VALUE" / "--name=VALUE" options, each allowed
// at most once, and operands. "--" ends the options.
Result<Parsed> parse(const std::vector<std::string>& args, size_t from,
                     const std::set<std::string>& known) {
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
    if (!known.contains(name)) return errorf("unknown option %s", name);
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

int runKeygen(const Parsed& p, const Print& print) {
  if (p.operands.size() != 1 || !p.options.empty()) {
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

int runBuild(const Parsed& p, const Print& print) {
  const auto key = option(p, "--key");
  const auto version = option(p, "--version");
  const auto exe = option(p, "--exe");
  if (!key || !version || !exe || p.operands.size() != 2) {
    print(
        "usage: zelvar-publish build --key KEYFILE --version TEXT --exe RELPATH "
        "[--launcher FILE] GAMEDIR OUTDIR");
    return 2;
  }
  BuildOptions o{*key,          *version,      *exe, option(p, "--launcher").value_or(""),
                 p.operands[0], p.operands[1], ""};
  Result<BuildReport> r = buildDistribution(o);
  if (!r) {
    print("zelvar-publish: " + r.error().message());
    return 1;
  }
  print(format("%d files; %d new blobs (%d bytes), %d already there", r->files, r->blobsWritten,
               r->bytesWritten, r->blobsKept));
  print("manifest written to " + r->manifestPath);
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
             "                       [--launcher FILE] GAMEDIR OUTDIR\n"
             "      Publishes every file of GAMEDIR: OUTDIR/blobs/<sha256>.gz for each\n"
             "      content not there yet, then OUTDIR/manifest.signed, signed with the\n"
             "      private key in KEYFILE. RELPATH is the game executable inside GAMEDIR,\n"
             "      with \"/\" between names. --launcher adds the launcher executable FILE,\n"
             "      which launchers then replace themselves with. Upload OUTDIR as it is;\n"
             "      blobs of earlier versions may stay.\n"
             "  zelvar-publish verify --public-key BASE64 OUTDIR\n"
             "      Checks OUTDIR as a launcher would: the signature and the manifest, then\n"
             "      that every blob it names is there and unpacks to its size and hash.\n"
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

int publishMain(const std::vector<std::string>& args, const Print& print) {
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
  static const std::map<std::string, std::set<std::string>> kOptions = {
      {"keygen", {}},
      {"build", {"--key", "--version", "--exe", "--launcher"}},
      {"verify", {"--public-key"}},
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
  if (args[0] == "build") return runBuild(*parsed, print);
  return runVerify(*parsed, print);
}

}  // namespace zelvar::publish
