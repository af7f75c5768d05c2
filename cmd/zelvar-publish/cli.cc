// The command line of zelvar-publish. One table, kCommands, says what each
// command takes; parsing, the usage lines and --help all read it.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "cmd/zelvar-publish/diff.h"
#include "cmd/zelvar-publish/fetch.h"
#include "cmd/zelvar-publish/patch_cost.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/disk_names.h"
#include "internal/platform/file_words.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {
namespace {

// Turns an argument list into the run of one command and gives back the process's exit code.
// publishMain wraps the output streams, answers the help and version requests itself, looks the
// command up and has parse() check the rest of the arguments against that command's options and
// operands. What passes is a Parsed, from which the command's run function fills the options of
// the work it calls, then prints the report through Io. A command line that parse() refuses ends
// with kExitUsage before a run function starts, so run functions may take required options and
// operands as present without testing them.
constexpr int kMaxJobs = 256;
// Applies to the synopsis lines that synopsis() wraps. The help texts in kCommands carry their own
// line breaks, and a single word longer than the width still goes on a line whole.
constexpr size_t kUsageWidth = 80;
// Servers are asked for this many blobs at a time.
constexpr int kFetchJobs = 4;

// The numbers an option takes: whole ones from `low` to `high` in decimal
// digits, called `words` when another is refused.
struct Range {
  // Both ends are allowed values. `high` has to stay within nine digits, since number() refuses
  // longer text whatever the range says.
  int low = 0;
  int high = 0;
  // Fits into the sentence "--jobs takes a whole number from 1 to 256", so it has to read well
  // after "takes" and before "from".
  std::string_view words = "a whole number";
};

// Shared by build and resign. The lower end of 1 leaves 0 free for runBuild, which passes 0 when
// the option was not given. The help texts write the upper limit out in digits and do not follow a
// change of kMaxExpiryDays.
constexpr Range kExpiryDays{1, kMaxExpiryDays, "whole days"};

// One option of a command. The entries in kCommands fill these fields by position, so a new field
// belongs at the end, with a default, or the table's values shift.
struct Option {
  std::string_view name;   // "--key"
  // Decides how parse() treats the option: with an empty text it takes no value and lands in
  // Parsed::flags, otherwise it consumes one. The usage line shows the same text, and
  // readsKeyFile() looks for "KEYFILE" in it.
  std::string_view value;  // what it takes, "KEYFILE"; "" for a flag
  // Makes sense for options with a value: parse() looks for required names in Parsed::options,
  // where flags are never put.
  bool required = false;
  bool repeatable = false;                    // may be given again, each value kept
  // parse() tests the value kept in Parsed::options, which for a repeatable option is the last one
  // given. Without a range the text goes to the run function unchecked.
  std::optional<Range> range = std::nullopt;  // the value is a number within it
};

// Declared ahead because Parsed checks names against its command's options, while Command in turn
// needs Parsed for the signature of `run`.
struct Command;
const Option* findOption(const Command& c, std::string_view name);

// A command line as parse() found it. Every name asked for must be one of
// the command's options: a name that is not is a fault of this file, which
// any run of the command shows at once.
struct Parsed {
  // Points into kCommands, which lasts as long as the program. parse() sets it first; the lookups
  // below dereference it and need it set.
  const Command* command = nullptr;
  std::string name;  // of the command
  // Keyed by the name with its dashes, "--key". A repeatable option has its last value here and
  // all of its values in `repeated`.
  std::map<std::string, std::string> options;
  std::map<std::string, std::vector<std::string>> repeated;  // of repeatable options
  // Filled at the end of parse(), after the range check, so a number found here is within its
  // option's range.
  std::map<std::string, int> numbers;                        // of options with a range
  std::set<std::string> flags;
  // In the order given, and as many as the command declares: parse() refuses any other count,
  // which is why run functions index this without a check.
  std::vector<std::string> operands;

  // The value of an option, or nothing when it was not given. "--launcher=" is a given option with
  // an empty value, which differs from nothing. Flags are kept elsewhere and would give nothing
  // here, so ask for them with flag().
  std::optional<std::string> option(const std::string& name) const {
    declared(name);
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  bool flag(const std::string& name) const {
    declared(name);
    return flags.contains(name);
  }
  // All values of a repeatable option in the order given, empty when there are none. An option not
  // marked repeatable gives an empty list even when it was given.
  std::vector<std::string> values(const std::string& name) const {
    declared(name);
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
  }
  // The checked number of an option that has a range. One without a range gives nothing even when
  // given: --index-from is therefore read with option() and converted by byteCount().
  std::optional<int> number(const std::string& name) const {
    declared(name);
    auto it = numbers.find(name);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Runs before each lookup. Without it a misspelt name in a run function would read as "not
  // given" and quietly take the default; with it the run stops at that call, whether or not the
  // user gave the option.
  void declared(std::string_view option) const {
    if (findOption(*command, option) == nullptr) std::abort();
  }
};

// The tool's streams, every line escaped.
struct Io {
  // Results go to `out`, so that `verify`, `diff --json` or `public-key` can be piped; failures,
  // warnings and usage errors go to `err`.
  Print out;
  Print err;
  ProgressOutput progress;
  // "zelvar-publish build: " and the error's text.
  void fail(const Parsed& p, std::string_view text) const {
    err("zelvar-publish " + p.name + ": " + std::string(text));
  }
};

// One command: what parse() accepts, what the usage shows and what runs. To add a command, declare
// its run function above the table and give it an entry; lookup, usage and parsing then need no
// change.
struct Command {
  std::string_view name;
  std::vector<Option> options;
  // Placeholders for the usage line, and by their number the exact count of operands wanted: there
  // are no optional operands.
  std::vector<std::string_view> operands;
  std::string_view help;  // lines, each without its indentation
  // Called by publishMain after parse() succeeded. What it returns is the exit code of the
  // process.
  int (*run)(const Parsed& p, const Io& io);
};

// Declared ahead because the table takes their addresses, while their bodies further down use
// helpers defined after the table.
int runKeygen(const Parsed& p, const Io& io);
int runPublicKey(const Parsed& p, const Io& io);
int runBuild(const Parsed& p, const Io& io);
int runVerify(const Parsed& p, const Io& io);
int runDiff(const Parsed& p, const Io& io);
int runGc(const Parsed& p, const Io& io);
int runResign(const Parsed& p, const Io& io);

// The order here is the order in which the usage lists the commands. Names must differ, since
// findCommand() takes the first match. Each command has at least one operand, which the operand
// message in parse() relies on.
const std::vector<Command> kCommands = {
    {"keygen",
     {},
     {"KEYFILE"},
     "Makes a new Ed25519 key pair. Writes the private key to KEYFILE, a new\n"
     "file readable by its owner only (never over an existing file), and\n"
     "prints the public key in base64 for the launcher's ZELVAR_PUBLIC_KEY\n"
     "on its last line.",
     runKeygen},
    {"public-key",
     {},
     {"KEYFILE"},
     "Prints the public key of the private key in KEYFILE, in base64, on one\n"
     "line: the value of the launcher's build setting ZELVAR_PUBLIC_KEY\n"
     "(-DZELVAR_PUBLIC_KEY=\"$(zelvar-publish public-key KEYFILE)\").",
     runPublicKey},
    {"build",
     {{"--key", "KEYFILE", true},
      {"--version", "TEXT", true},
      {"--exe", "RELPATH", true},
      {"--launcher", "FILE"},
      {"--jobs", "N", false, false, Range{1, kMaxJobs}},
      {"--expires-in", "DAYS", false, false, kExpiryDays},
      {"--keep", "PATTERN", false, true},
      {"--index-from", "BYTES"},
      {"--new-key", ""},
      {"--force", ""},
      {"--quiet", ""}},
     {"GAMEDIR", "OUTDIR"},
     "Publishes every file of GAMEDIR: OUTDIR/blobs/<sha256>.gz for each\n"
     "content not there yet, then OUTDIR/manifest.signed, signed with the\n"
     "private key in KEYFILE, and a copy of it as OUTDIR/releases/NNNNNN.signed\n"
     "(numbered from 000001). The manifest carries a release number, one above\n"
     "the highest of the manifests in OUTDIR (1 in a new folder), whoever\n"
     "signed them: launchers refuse a manifest numbered below one they have\n"
     "seen. With --expires-in it expires DAYS days from now (1 to 36500):\n"
     "launchers then refuse it, keeping the game they have, until resign\n"
     "signs it again; without, it never expires. RELPATH is the game executable inside GAMEDIR,\n"
     "with \"/\" between names. --launcher adds the launcher executable FILE,\n"
     "which launchers then replace themselves with. Upload OUTDIR's blobs/\n"
     "first and its manifest.signed last (releases/ may stay behind); blobs\n"
     "of earlier versions may stay; a blob found there that does not unpack\n"
     "to its content is written again.\n"
     "Before writing anything it refuses, listing every fault, what players\n"
     "could not install, and these mistakes: an OUTDIR that is GAMEDIR, lies\n"
     "in it or holds it, or holds KEYFILE, and a KEYFILE inside GAMEDIR; a\n"
     "key other than the one that signed OUTDIR/manifest.signed, which the\n"
     "players' launchers trust (--new-key signs all the same, once they trust\n"
     "the new one); a --version TEXT published before in OUTDIR with other\n"
     "content (--force publishes it all the same).\n"
     "Launchers remove every file of their game folder that the release does\n"
     "not list, players' saves and settings included, unless a --keep\n"
     "PATTERN (repeatable) matches it: \"/\" between names, \"*\" any run of\n"
     "characters within one name, \"**\" any number of names, letter case\n"
     "aside (--keep 'saves/**' --keep '*.cfg'). A file the release lists is\n"
     "the release's all the same: a pattern that matches one is warned of.\n"
     "Each build states its own: patterns are not taken over from OUTDIR's\n"
     "manifest.\n"
     "Each game file of BYTES or more (default 4194304, 4 MiB; 0: every file\n"
     "but empty ones) also gets an index blob, blobs/<sha256 of it>.gz, named\n"
     "in its manifest entry: with it a launcher that holds another copy of\n"
     "the file fetches only the parts that changed, as byte ranges of the\n"
     "file's blob, which stays as it is. An index takes at most 1 % of its\n"
     "blob; a file whose index would take more gets none.\n"
     "Files are hashed and compressed on N threads (default: one per core);\n"
     "the blobs are the same bytes whatever N, so content that did not\n"
     "change is never written again. Progress goes to standard error: one\n"
     "line redrawn on a terminal, otherwise a line every few seconds;\n"
     "--quiet shows none.",
     runBuild},
    {"verify",
     {{"--public-key", "BASE64", true}, {"--quiet", ""}},
     {"OUTDIR|URL"},
     "Checks a distribution as a launcher would: the signature and the\n"
     "manifest, then that every blob it names is there, is as long as the\n"
     "manifest says and unpacks to its size and hash. OUTDIR is a folder\n"
     "made by build; URL an http:// or https:// base URL, whose server is\n"
     "asked for every blob as a launcher asks (4 at a time) and must send\n"
     "each as it is, without Content-Encoding. Tells the manifest's release\n"
     "number, expiry and --keep patterns; an expired manifest is a fault.\n"
     "Index blobs are checked as every blob is, and each must also be an\n"
     "index of its file's size and blob size, no larger than 1 % of the blob.\n"
     "Lists each fault found.",
     runVerify},
    {"diff",
     {{"--public-key", "BASE64"}, {"--json", ""}},
     {"OLD", "NEW"},
     "Lists the files that NEW adds, changes and removes against OLD, and\n"
     "what players download: a launcher on OLD fetches every file whose path\n"
     "holds other content in OLD, each content once, at its compressed size;\n"
     "a new launcher comes on top; a fresh install fetches every content of\n"
     "NEW. A launcher that patches fetches, for a changed file whose entry in\n"
     "NEW names an index, the index blob and the ranges of the blob it lacks:\n"
     "what that comes to is found as the launcher finds it, from the index\n"
     "blob and the blob of OLD's content, when both are at hand in the blobs/\n"
     "folder of a local OLD or NEW; otherwise the whole blob counts. The\n"
     "report tells for each changed file whether it is patched, and why not.\n"
     "OLD and NEW are each a folder made by build, a manifest.signed\n"
     "file (one of OUTDIR/releases, say) or an http:// or https:// base URL.\n"
     "With --public-key both signatures must verify with that key; without\n"
     "it they are not looked at, which the report says. --json prints one\n"
     "JSON object, and nothing else on standard output: \"old\" and \"new\"\n"
     "(source, version, created, exe, files, size, release, expires: null\n"
     "when absent; keep: the --keep patterns), \"signaturesChecked\",\n"
     "\"releaseGrows\" (false when NEW's release number is not above OLD's,\n"
     "which the report also says in words; launchers that have seen OLD\n"
     "refuse a NEW numbered lower),\n"
     "\"added\", \"changed\" and \"removed\" (path, size, sha256, gz; oldSize\n"
     "and oldSha256 where there was a file; download: bytes, patched, and\n"
     "index, rangeBytes and ranges when patched, whole, why not, when not),\n"
     "\"launcher\" (change: none, same, added, changed or removed; gz),\n"
     "\"update\" and \"freshInstall\" (contents, bytes), \"updatePatched\"\n"
     "(bytes, patchedFiles: the update by a launcher that patches).",
     runDiff},
    {"resign",
     {{"--key", "KEYFILE", true}, {"--expires-in", "DAYS", true, false, kExpiryDays}},
     {"OUTDIR"},
     "Signs the current release again, so that it does not expire: the body\n"
     "of OUTDIR/manifest.signed as it is, but for a new release number (one\n"
     "above the highest of the manifests in OUTDIR) and an expiry DAYS days\n"
     "from now (1 to 36500). The manifest must verify with the key in\n"
     "KEYFILE; otherwise nothing is written. Keeps a copy in OUTDIR/releases\n"
     "and replaces manifest.signed as build does; touches no file or blob.\n"
     "Upload the new manifest.signed before the old one expires: a scheduled\n"
     "job keeps a quiet release alive.",
     runResign},
    {"gc",
     {{"--keep", "N", false, false, Range{1, 1000000}}, {"--dry-run", ""}},
     {"OUTDIR"},
     "Removes the blobs in OUTDIR/blobs that neither OUTDIR/manifest.signed\n"
     "nor the N newest releases in OUTDIR/releases name, as a file's blob or\n"
     "its index blob (N from 1, default 2), after listing them; --dry-run\n"
     "only lists them. Tells for the current manifest and each of those\n"
     "releases whether blobs/ still holds\n"
     "all its blobs (kept whole) or how many are missing. Removes nothing\n"
     "when the current manifest or one of those releases cannot be read.\n"
     "Leaves alone symbolic links and names that are not <sha256>.gz. Run it\n"
     "while no build writes into OUTDIR, then remove the same blobs from\n"
     "the server (or upload with deletion). The copies in releases/ stay.",
     runGc},
};

// Written by hand beside the kExit constants that the run functions return: a change to what a
// command returns has to be made here too. usage() appends it whether one command or all of them
// are told of.
constexpr std::string_view kExitCodes =
    "Exit codes:\n"
    "  0  done; verify found no fault\n"
    "  1  faults found (verify; diff, with --public-key, a signature that does\n"
    "     not verify), or what was given refused (build, gc, keygen,\n"
    "     public-key, resign), which then changed nothing\n"
    "  2  the command line is wrong\n"
    "  3  anything else failed: a file or folder that cannot be read or\n"
    "     written, a server that cannot be reached\n";

// The tool's own lines, beside the commands': how it is called and what
// that does.
struct ToolLine {
  std::string_view synopsis;
  std::string_view help;
};
// For display alone. publishMain recognises these forms with its own comparisons, so a line added
// here does nothing until it is handled there.
const ToolLine kToolLines[] = {
    {"COMMAND --help", "Tells of COMMAND alone."},
    {"--help | --version", "Tells of every command, or prints the tool's version."},
};

// Exact match, letter case included. The pointer is into kCommands and stays valid for the whole
// run; null means that there is no such command, which also holds for an empty name.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// `name` includes the dashes but no "=value", which parse() cuts off first. The pointer is into
// the command's own option list.
const Option* findOption(const Command& c, std::string_view name) {
  for (const Option& o : c.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Whether the command reads a key file, whose format the help then tells.
bool readsKeyFile(const Command& c) {
  for (const Option& o : c.options) {
    if (o.value == "KEYFILE") return true;
  }
  // keygen and public-key name the key file as an operand, build and resign as the value of --key,
  // so both places are searched. The match is on the placeholder's text: renaming "KEYFILE" in the
  // table would drop the passage on the key's format from the help.
  return std::find(c.operands.begin(), c.operands.end(), "KEYFILE") != c.operands.end();
}

// "zelvar-publish build --key KEYFILE ... GAMEDIR OUTDIR", wrapped at
// kUsageWidth with its continuation lines under the first option.
std::string synopsis(const Command& c, std::string_view indent) {
  // An option and its value form one word here, so that a line break never parts "--key" from
  // "KEYFILE".
  std::vector<std::string> words;
  for (const Option& o : c.options) {
    std::string w(o.name);
    if (!o.value.empty()) w += " " + std::string(o.value);
    // Brackets mark what may be left out, and dots after them what may be repeated: "--key
    // KEYFILE", "[--force]", "[--keep PATTERN]...".
    words.push_back(o.required ? w : "[" + w + "]" + (o.repeatable ? "..." : ""));
  }
  for (std::string_view operand : c.operands) words.emplace_back(operand);
  std::string head = std::string(indent) + "zelvar-publish " + std::string(c.name);
  const std::string hang(head.size() + 1, ' ');
  std::string text = head;
  // Where the current line begins in `text`; text.size() - lineStart is the width used so far.
  size_t lineStart = 0;
  for (const std::string& w : words) {
    // The 1 is the space before the word. For build with a two-space indent the head takes 22
    // columns; --key KEYFILE brings the line to 36, --version TEXT to 51 and --exe RELPATH to 65.
    // "[--launcher FILE]" would make it 83, over 80, so it starts a new line.
    if (text.size() - lineStart + 1 + w.size() > kUsageWidth) {
      text += "\n";
      lineStart = text.size();
      // One space short of the full hang, because the statement below puts a space before each
      // word. For build that is 22 spaces and then the word, right under the first option.
      text += hang.substr(0, hang.size() - 1);
    }
    text += " " + w;
  }
  return text;
}

// Each line comes out with the indent before it and a newline after it, the last one too, whether
// or not `text` ended in one. Empty text gives empty text.
std::string indented(std::string_view text, std::string_view indent) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The last line has no newline to find; its end is the end of the text, and `start` then
    // passes it and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    out += std::string(indent) + std::string(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// The usage lines of every command, without their help.
std::string synopses() {
  std::string text = "usage:\n";
  for (const Command& c : kCommands) text += synopsis(c, "  ") + "\n";
  for (const ToolLine& t : kToolLines) text += "  zelvar-publish " + std::string(t.synopsis) + "\n";
  return text;
}

// A whole number from `low` to `high` written in decimal digits only.
std::optional<int> number(const std::string& text, int low, int high) {
  // Nine digits make at most 999999999, which an int holds, so the loop below cannot overflow. The
  // limit counts characters: "007" is 7, but ten characters are refused even when most are zeros.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    // Signs, spaces, points and hex prefixes all fail here, so "-1", "+5" and " 5" are refused,
    // not read in part.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Splits the arguments after the command into "--name VALUE" and
// "--name=VALUE" options and "--name" flags, each allowed at most once,
// and operands; "--" ends the options. The values of options with a range
// must be numbers within it. --help is the caller's. The error is the one
// line that tells what is wrong.
Result<Parsed> parse(const Command& c, const std::vector<std::string>& args) {
  Parsed p;
  p.command = &c;
  p.name = std::string(c.name);
  bool optionsDone = false;
  // args[0] is the command's name, which publishMain has already matched.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A single dash does not make an option: "-x" is taken as an operand. After "--" even "--key"
    // is one, which lets a folder's name begin with dashes.
    if (optionsDone || !a.starts_with("--")) {
      p.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    const size_t eq = a.find('=');
    // Without "=" `eq` is npos and substr gives the whole argument. The first "=" splits, so
    // "--key=a=b" is the option --key with the value "a=b".
    const std::string name = a.substr(0, eq);
    const Option* o = findOption(c, name);
    if (o == nullptr) return errorf("unknown option %s", name);
    if (o->value.empty()) {
      // "--force=" is refused as well: an equals sign is enough, even with nothing after it.
      if (eq != std::string::npos) return errorf("%s takes no value", name);
      // insert() tells in `second` whether the name was new, so the test for a repeat and the
      // storing are one step.
      if (!p.flags.insert(name).second) return errorf("%s given twice", name);
      continue;
    }
    // Asked before the value is taken, so that the message for a second --key is about the repeat
    // even when its value is missing too.
    if (!o->repeatable && p.options.contains(name)) return errorf("%s given twice", name);
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Steps over the value so that the loop does not see it as an argument of its own. It is
      // taken as it stands, leading dashes included: in "--key --force" the key file is "--force".
      value = args[++i];
    } else {
      return errorf("%s needs a value", name);
    }
    // Copied before the move below empties `value`. The option is stored in `options` as well,
    // which the checks for missing options and for ranges read.
    if (o->repeatable) p.repeated[name].push_back(value);
    p.options[name] = std::move(value);
  }
  // Can be asked only after the whole line is read, since options may stand in any order and
  // between or after the operands.
  for (const Option& o : c.options) {
    if (o.required && !p.options.contains(std::string(o.name))) {
      return errorf("%s %s is missing", o.name, o.value);
    }
  }
  if (p.operands.size() != c.operands.size()) {
    std::string wanted;
    for (std::string_view operand : c.operands) wanted += " " + std::string(operand);
    // `wanted` starts with a space, which substr(1) drops: for build " GAMEDIR OUTDIR" becomes
    // "GAMEDIR OUTDIR". It needs a command with at least one operand, since substr(1) of an empty
    // string throws.
    return errorf("wants %s (%s), got %d",
                  plural(static_cast<int64_t>(c.operands.size()), "operand"), wanted.substr(1),
                  p.operands.size());
  }
  for (const Option& o : c.options) {
    auto given = p.options.find(std::string(o.name));
    // Options left out get no entry in `numbers`, so that number() gives nothing and the run
    // function picks its own default.
    if (!o.range || given == p.options.end()) continue;
    std::optional<int> n = number(given->second, o.range->low, o.range->high);
    if (!n) {
      return errorf("%s takes %s from %d to %d", o.name, o.range->words, o.range->low,
                    o.range->high);
    }
    p.numbers[given->first] = *n;
  }
  return p;
}

// Looks at the raw arguments, without knowing which are values, so "--help" after "--key" also
// counts. It stops at "--", behind which "--help" is an operand.
bool wantsHelp(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

// A count of bytes in decimal digits, up to 2^62.
std::optional<int64_t> byteCount(const std::string& text) {
  // Eighteen digits stay below 10^18, which an int64_t holds with room to spare, so the loop
  // cannot overflow. This is apart from number() because sizes outgrow an int: nine digits end
  // just short of 1 GB.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > (int64_t{1} << 62)) return std::nullopt;
  return n;
}

int defaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may give 0 when the number of cores cannot be told; one thread then
  // does the work. The cap is the one that --jobs has, so the default is a value the user could
  // give as well.
  return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxJobs));
}

// "release 3, expires 2027-01-31T12:00:00Z", "release 3, never expires"
std::string expiryWords(int64_t release, std::optional<int64_t> expires) {
  dist::Manifest m;
  m.release = release;
  m.expires = expires;
  return releaseWords(m);
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Prints the failure of a command and gives its exit code.
int failed(const Parsed& p, const Io& io, const Error& e) {
  io.fail(p, e.message());
  return exitCodeOf(e);
}

// A value given on the command line that the command cannot take.
int usageError(const Parsed& p, const Io& io, std::string_view text) {
  io.fail(p, text);
  return kExitUsage;
}

int runKeygen(const Parsed& p, const Io& io) {
  Result<std::string> publicKey = keygen(p.operands[0]);
  if (!publicKey) return failed(p, io, publicKey.error());
  // Names the file but never prints the private key. The public key comes last and alone on its
  // line, as the help promises, so that a script can take the last line.
  io.out("private key written to " + p.operands[0] + " (keep it secret, keep a copy)");
  io.out("public key, for the launcher's build setting ZELVAR_PUBLIC_KEY:");
  io.out(*publicKey);
  return kExitOk;
}

int runPublicKey(const Parsed& p, const Io& io) {
  Result<std::string> publicKey = publicKeyOf(p.operands[0]);
  if (!publicKey) return failed(p, io, publicKey.error());
  // The one line on standard output, which lets the command be used inside $(...) as its help
  // shows.
  io.out(*publicKey);
  return kExitOk;
}

int runBuild(const Parsed& p, const Io& io) {
  BuildOptions o;
  // Dereferenced without a test because the table marks these three as required and parse() has
  // refused a line that lacks one. Dropping `required` there would make this undefined behaviour.
  o.keyFile = *p.option("--key");
  o.version = *p.option("--version");
  o.exe = *p.option("--exe");
  // An empty path stands for no launcher, so "--launcher=" has the same effect as leaving the
  // option out.
  o.launcherFile = p.option("--launcher").value_or("");
  o.gameDir = p.operands[0];
  o.outDir = p.operands[1];
  o.newKey = p.flag("--new-key");
  o.force = p.flag("--force");
  o.keep = p.values("--keep");
  o.jobs = p.number("--jobs").value_or(defaultJobs());
  // 0 stands for no expiry. The option's range begins at 1, so a user cannot give 0.
  o.expiresInDays = p.number("--expires-in").value_or(0);
  // When the option is absent, o.indexFrom keeps the default of BuildOptions. 0 is a value of its
  // own, so it cannot serve as a sign for "not given".
  if (std::optional<std::string> from = p.option("--index-from")) {
    std::optional<int64_t> bytes = byteCount(*from);
    if (!bytes) return usageError(p, io, "--index-from takes a number of bytes, in digits");
    o.indexFrom = *bytes;
  }
  if (!p.flag("--quiet")) o.progress = io.progress;
  Result<BuildReport> r = buildDistribution(o);
  if (!r) return failed(p, io, r.error());
  // Sent to standard error with the command's name like a failure, but the build has succeeded and
  // still ends with kExitOk.
  for (const std::string& w : r->keepWarnings) io.fail(p, "warning: " + w);
  io.out(format("%s; %s (%s), %d already there", plural(r->files, "file"),
                plural(r->blobsWritten, "new blob"), plural(r->bytesWritten, "byte"),
                r->blobsKept));
  // Left out when no file was considered for an index. With files considered but none given one,
  // the line still appears and tells how many went without.
  if (r->filesIndexed + r->filesUnindexed > 0) {
    io.out(format(
        "%s given a patch index: %s (%s), %d already there%s", plural(r->filesIndexed, "file"),
        plural(r->indexesWritten, "new index blob"), plural(r->indexBytesWritten, "byte"),
        r->indexesKept,
        r->filesUnindexed == 0
            ? std::string()
            : format("; %d without, for no index fits in 1 %% of its blob", r->filesUnindexed)));
  }
  io.out(format("read %.1f MiB and compressed %.1f MiB in %.1f s with %s", mib(r->bytesRead),
                mib(r->bytesCompressed), r->seconds, plural(o.jobs, "job")));
  io.out(
      format("manifest written to %s: %s", r->manifestPath, expiryWords(r->release, r->expires)));
  io.out("a copy kept as " + r->releasePath);
  return kExitOk;
}

int runResign(const Parsed& p, const Io& io) {
  ResignOptions o;
  o.keyFile = *p.option("--key");
  o.outDir = p.operands[0];
  // May be dereferenced because the option is both required and ranged: parse() has then put a
  // number into `numbers`.
  o.expiresInDays = *p.number("--expires-in");
  Result<ResignReport> r = resignRelease(o);
  if (!r) return failed(p, io, r.error());
  io.out(
      format("manifest signed again: %s (it was %s)", expiryWords(r->release, r->expires),
             r->oldRelease ? format("release %d", *r->oldRelease) : std::string("not numbered")));
  io.out("written to " + r->manifestPath);
  io.out("a copy kept as " + r->releasePath);
  return kExitOk;
}

int runDiff(const Parsed& p, const Io& io) {
  // Stays empty without --public-key; the loop then passes a null key to decodeRelease, and
  // `sides` records that no key was given.
  std::optional<dist::PublicKey> key;
  if (auto text = p.option("--public-key")) {
    Result<dist::PublicKey> parsed = dist::parsePublicKey(*text);
    // Ends the command before either side is read, so a mistyped key causes no request to a
    // server.
    if (!parsed) return usageError(p, io, "--public-key is not 32 bytes of padded base64");
    key = *parsed;
  }
  std::vector<dist::Manifest> releases;
  // OLD is read first and NEW second, which the indexes 0 and 1 below depend on. The first one
  // that fails ends the command, with nothing printed on standard output.
  for (const std::string& where : p.operands) {
    Result<std::string> bytes = readSignedManifest(where);
    Result<dist::Manifest> m =
        bytes ? decodeRelease(where, *bytes, key ? &*key : nullptr) : bytes.error();
    if (!m) return failed(p, io, m.error());
    releases.push_back(std::move(*m));
  }
  ReleaseDiff d = diffReleases(releases[0], releases[1]);
  PatchReckoner reckoner(localBlobDirs(p.operands));
  // Done before the choice of output, so that the JSON and the text are made from the same
  // reckoned diff.
  reckonPatches(d, reckoner);
  // Holds pointers into `releases`, so it is made after both manifests are in: another push_back
  // could move the vector's elements and leave the pointers dangling.
  const DiffSides sides{p.operands[0], p.operands[1], &releases[0], &releases[1], key.has_value()};
  if (p.flag("--json")) {
    io.out(diffJson(sides, d));
  } else {
    for (const std::string& line : diffText(sides, d)) io.out(line);
  }
  return kExitOk;
}

// "all 5 blobs there", "3 of its 5 blobs there, 2 missing"
std::string holding(const GcPlan::Release& r) {
  // `missing` counts among `blobs`: with 5 blobs and 2 missing the second form tells of 5 - 2 = 3
  // there.
  if (r.missing == 0) return "all " + plural(r.blobs, "blob") + " there";
  return format("%d of its %s there, %d missing", r.blobs - r.missing, plural(r.blobs, "blob"),
                r.missing);
}

int runGc(const Parsed& p, const Io& io) {
  const int keep = p.number("--keep").value_or(2);
  const std::string& outDir = p.operands[0];
  // The plan is made in full before anything is removed; a failure here returns with the folder as
  // it was.
  Result<GcPlan> plan = planGc(outDir, keep);
  if (!plan) return failed(p, io, plan.error());
  io.out(format("current manifest, version %q: %s", plan->current.version, holding(plan->current)));
  // A warning on standard error that changes neither the plan nor the exit code: the removal below
  // goes ahead.
  if (plan->current.missing > 0) {
    io.err(
        format("zelvar-publish gc: %s names %s that blobs/ lacks: players cannot install it; "
               "run build again",
               platform::joinPath(outDir, kManifestFile), plural(plan->current.missing, "blob")));
  }
  if (plan->kept.empty()) {
    io.out("no releases in " + platform::joinPath(outDir, kReleasesDir));
  } else {
    // Counted from the plan and not from --keep, since there may be fewer releases than asked for.
    const int64_t n = static_cast<int64_t>(plan->kept.size());
    io.out(n == 1 ? std::string("the newest release:") : format("the %d newest releases:", n));
  }
  for (const GcPlan::Release& r : plan->kept) {
    io.out(format("  %s, version %q: %s%s", r.name, r.version, holding(r),
                  r.missing == 0 ? ", kept whole" : ", not whole: it cannot be published again"));
  }
  for (const std::string& e : plan->leftAlone) io.out("left alone: blobs/" + e);
  int64_t bytes = 0;
  for (const GcPlan::Blob& b : plan->remove) bytes += b.size;
  // Changes the wording of the summary and ends the run after the list; the plan and the blobs
  // listed are the same either way.
  const bool dryRun = p.flag("--dry-run");
  io.out(format("%s %s, %.1f MiB (%s); keeping %s", dryRun ? "would remove" : "removing",
                plural(static_cast<int64_t>(plan->remove.size()), "blob"), mib(bytes),
                plural(bytes, "byte"), plural(plan->keptBlobs, "blob")));
  for (const GcPlan::Blob& b : plan->remove) {
    io.out(format("  %s  %s", b.name, plural(b.size, "byte")));
  }
  // Has to stay above carryOut(), the one step of this command that removes blobs.
  if (dryRun) return kExitOk;
  std::vector<std::string> faults = carryOut(outDir, *plan);
  // carryOut() hands back a list, so all its faults are told. With any fault the closing "removed"
  // line is left out, since its count is the planned one and may not be what was removed.
  for (const std::string& f : faults) io.fail(p, f);
  if (!faults.empty()) return kExitFailed;
  io.out("removed " + plural(static_cast<int64_t>(plan->remove.size()), "blob"));
  return kExitOk;
}

int runVerify(const Parsed& p, const Io& io) {
  const std::string& where = p.operands[0];
  // verifyDistribution parses the key again and reports a bad one as an error of its own. Testing
  // it here first makes it a usage error with kExitUsage.
  if (!dist::parsePublicKey(*p.option("--public-key"))) {
    return usageError(p, io, "--public-key is not 32 bytes of padded base64");
  }
  // A server gets a fixed small number of requests at a time, however many cores this machine has;
  // a local folder gets one job per core.
  const int jobs = isURL(where) ? kFetchJobs : defaultJobs();
  // Filled by verifyDistribution through the pointer once the manifest is read and accepted,
  // before the blobs are checked. It is used below only after the call has succeeded.
  dist::Manifest m;
  Result<std::vector<std::string>> faults =
      verifyDistribution(*p.option("--public-key"), where, jobs,
                         p.flag("--quiet") ? ProgressOutput{} : io.progress, &m);
  // An error means that the check could not be finished, such as a request without an answer. What
  // is wrong with the distribution itself comes back as the list of faults and ends in kExitFaults
  // instead.
  if (!faults) return failed(p, io, faults.error());
  io.out("the manifest: " + releaseWords(m));
  io.out(keepWords(m));
  for (const std::string& f : *faults) io.out(f);
  if (!faults->empty()) {
    io.out(plural(static_cast<int64_t>(faults->size()), "fault") + " found");
    return kExitFaults;
  }
  io.out("the signature, the manifest and every blob it names are good");
  return kExitOk;
}

// Lines of `text` to `print`.
void printLines(const Print& print, std::string_view text) {
  // Hands on one line at a time without its newline, since each call of `print` stands for one
  // line. A newline at the end of `text` does not cause an empty line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    print(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// The help of one command, or of all of them when `command` names none; the empty string is how
// publishMain asks for all. The exit codes follow in both cases, and the key file's format once at
// the end if a command shown uses a key file.
std::string usage(std::string_view command) {
  std::string text;
  const std::string keyFile =
      "The private key is read from its file only. KEYFILE holds one line:\n  " +
      std::string(kKeyFileTag) +
      " <base64 of the 32-byte Ed25519 seed>\n"
      "Keep it secret; whoever has it can make every launcher install anything.\n";
  const Command* one = findCommand(command);
  bool keyFiles = false;
  if (one != nullptr) {
    text = "usage:\n" + synopsis(*one, "  ") + "\n" + indented(one->help, "    ");
    keyFiles = readsKeyFile(*one);
  } else {
    text = "usage:\n";
    for (const Command& c : kCommands) {
      text += synopsis(c, "  ") + "\n" + indented(c.help, "      ");
      keyFiles = keyFiles || readsKeyFile(c);
    }
    for (const ToolLine& t : kToolLines) {
      text += "  zelvar-publish " + std::string(t.synopsis) + "\n" + indented(t.help, "      ");
    }
  }
  text += "\n" + std::string(kExitCodes);
  if (keyFiles) text += "\n" + keyFile;
  return text;
}

Result<std::string> keygen(const std::string& keyFile) {
  Result<SigningKey> key = SigningKey::generate();
  if (!key) return key.error();
  // Saved before the public key is returned, so the caller never gets a public key whose private
  // half was not stored. If saving fails, the new key is dropped.
  if (Status s = key->save(keyFile); !s) return s.error();
  return key->publicKeyBase64();
}

// Works the public key out from the stored private key, so it can be told again at any time and
// needs no file of its own.
Result<std::string> publicKeyOf(const std::string& keyFile) {
  Result<SigningKey> key = SigningKey::load(keyFile);
  if (!key) return key.error();
  return key->publicKeyBase64();
}

int publishMain(const std::vector<std::string>& args, const Streams& streams) {
  // The file system's errors in English, as before the launcher had words
  // of its own for them.
  platform::words::useEnglish();
  // Versions, paths, names found on disk and servers' answers reach these
  // lines: none of their control characters may reach a terminal as it is.
  // The launcher's Russian phrases that borrowed code puts in them (the
  // decoder's, the transports') are put into English.
  auto escaped = [](const Print& print) -> Print {
    // Captures `print` by value, so the wrapper kept in `io` has its own copy and does not depend
    // on the reference passed in.
    return [print](std::string_view line) {
      std::string text = escapeControls(inEnglish(line));
      for (size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr)) {
        text.replace(cr, 1, "\\r");
      }
      print(text);
    };
  };
  const Io io{escaped(streams.out), escaped(streams.err), streams.progress};
  if (args.empty()) {
    printLines(io.err, synopses());
    return kExitUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    // Settled before usage() is called, which would answer an unknown name with the help of all
    // commands and so hide the mistake.
    if (args.size() > 1 && findCommand(args[1]) == nullptr) {
      io.err("zelvar-publish help: unknown command " + args[1]);
      return kExitUsage;
    }
    printLines(io.out, usage(args.size() > 1 ? args[1] : ""));
    return kExitOk;
  }
  if (first == "--version") {
    io.out("zelvar-publish " + streams.version);
    return kExitOk;
  }
  const Command* command = findCommand(first);
  if (command == nullptr) {
    io.err("zelvar-publish: unknown command " + first);
    printLines(io.err, synopses());
    return kExitUsage;
  }
  // Comes before parse(), so that "build --help" works without the required options and operands.
  // Help that was asked for goes to standard output with kExitOk, unlike the usage shown after a
  // mistake.
  if (wantsHelp(args)) {
    printLines(io.out, usage(command->name));
    return kExitOk;
  }
  Result<Parsed> parsed = parse(*command, args);
  if (!parsed) {
    io.err("zelvar-publish " + first + ": " + parsed.error().message());
    // The text "usage: " takes the place of the indent, and synopsis() counts it in the hang, so
    // wrapped lines still align under the first option.
    io.err(synopsis(*command, "usage: "));
    io.err("(zelvar-publish " + first + " --help tells more)");
    return kExitUsage;
  }
  return command->run(*parsed, io);
}

}  // namespace zelvar::publish
