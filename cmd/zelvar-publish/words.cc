/*
 * Turns errors, counts and refused paths into English text and process exit codes. The table
 * kEnglish pairs each borrowed phrase with its English. The text overload of inEnglish substitutes
 * those phrases wherever they occur, and the Error overload runs a message through it while
 * keeping the original error wrapped, so exitCodeOf gives the same answer before and after
 * translation. pathRefusal doesn't use the table: it takes the verdict from dist::checkPath and
 * works out the reason itself. Nothing here changes shared state, so the functions can be called
 * in any order.
 */
#include "cmd/zelvar-publish/words.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/http.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::publish {
namespace {

namespace words = platform::words;

// The launcher speaks Russian to players; the transports lend it their
// words for network failures, which reach the publisher through the same
// HTTP client.
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kEnglish = {{
    {words::kBadAddress, "bad server address"},
    {words::kNoSuchHost, "could not find the server by its name"},
    {words::kNoSuchProxy, "could not find the proxy server by its name"},
    {words::kCannotConnect, "could not connect to the server"},
    {words::kTimedOut, "the server did not answer in time"},
    {words::kConnectionLost, "the connection to the server was lost"},
    {words::kNotHttp, "the server did not answer in HTTP"},
    {words::kHeadTooLarge, "the server's response head is too large"},
    {words::kProxyRefused, "the proxy server refused the connection"},
    {words::kProxyScript, "the proxy configuration script could not be run"},
    {words::kSecureChannel, "secure connection failed"},
    {words::kUnknownAuthority, "the server's certificate comes from an unknown authority"},
    {words::kWrongName, "the server's certificate names another server"},
    {words::kCertDates, "the server's certificate has expired or is not valid yet"},
    {words::kCertRevoked, "the server's certificate is revoked"},
    {words::kRevocationUnknown, "could not check whether the server's certificate is revoked"},
    {words::kCertWrongUsage, "the server's certificate is not meant for a web server"},
    {words::kCertInvalid, "the server's certificate is not valid"},
    {words::kClientCertWanted, "the server asks for a client certificate"},
    {words::kTrustedRootsUnreadable, "could not read the trusted certificates"},
    {words::kOutOfMemory, "out of memory"},
    {words::kInternal, "internal error of the network library"},
    {words::kNetwork, "network error"},
    {words::kUnsupportedScheme, "unsupported protocol scheme"},
    {words::kNoHost, "no Host in request URL"},
    {words::kTooManyRedirects, "stopped after 10 redirects"},
    {words::kUnsupportedProxyScheme, "unsupported proxy scheme"},
    {words::kBadProxyAddress, "invalid proxy address"},
    {words::kBadStatusLine, "malformed HTTP status line"},
    {platform::kErrCanceled, "context canceled"},
    {platform::kErrDeadline, "context deadline exceeded"},
    {platform::kErrTlsTimeout, "TLS handshake timeout"},
    {platform::kErrHeaderTimeout, "timeout awaiting response headers"},
    {kErrUnexpectedEOF, "unexpected EOF"},
    {gzip::kErrHeader, "gzip: invalid header"},
    {gzip::kErrChecksum, "gzip: invalid checksum"},
    {gzip::kErrEOF, "EOF"},
    {gzip::kErrCorrupt, "flate: corrupt input"},
    {gzip::kErrMemory, "gzip: out of memory"},
    {gzip::kErrRestart, "gzip: bad restart"},
    // The HTTP client's own refusal of a redirect.
    {"перенаправление с https на http запрещено", "a redirect from https to http is refused"},
    // The Linux transport's refusal of the trusted certificates that the
    // environment names.
    {"в SSL_CERT_FILE указан файл, которого нет", "SSL_CERT_FILE names a file that does not exist"},
    {"в SSL_CERT_FILE указан файл, который не прочитать",
     "SSL_CERT_FILE names a file that cannot be read"},
    {"в SSL_CERT_FILE указан не файл", "SSL_CERT_FILE names no regular file"},
    {"в SSL_CERT_DIR указана папка, которой нет",
     "SSL_CERT_DIR names a folder that does not exist"},
    {"в SSL_CERT_DIR указана папка, которую не прочитать",
     "SSL_CERT_DIR names a folder that cannot be read"},
    {"в SSL_CERT_DIR указана не папка", "SSL_CERT_DIR names no folder"},
    {"в папке из SSL_CERT_DIR лежит не файл",
     "a folder that SSL_CERT_DIR names holds something that is no regular file"},
}};

}  // namespace

// Gives only 1 or 3, so it is meant for an error that did occur; success and a bad command line
// get their codes elsewhere.
int exitCodeOf(const Error& e) { return e.is(ErrorKind::kFault) ? kExitFaults : kExitFailed; }

std::string plural(int64_t n, std::string_view noun) {
  std::string out = format("%d %s", n, noun);
  // Only an "s" is ever added, so the noun must form its plural that way: 0 and 2 give "0 files"
  // and "2 files", but "entry" would become "entrys".
  if (n != 1) out += 's';
  return out;
}

// Every phrase in the table must be non-empty, because an empty one matches at every position and
// the loop would never end. The array's declared size must therefore equal its number of entries:
// a larger size compiles and fills the rest with empty pairs.
std::string inEnglish(std::string_view text) {
  std::string out(text);
  // Longer phrases first, so that none is replaced inside another.
  std::array<std::pair<std::string_view, std::string_view>, kEnglish.size()> byLength = kEnglish;
  // Sizes are in UTF-8 bytes, which is enough here: a phrase that contains another is longer in
  // bytes too. Phrases of equal length can come in any order, since neither can hold the other.
  std::sort(byLength.begin(), byLength.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [russian, english] : byLength) {
    // The search resumes behind the inserted English, whose length usually differs from that of
    // the phrase it replaced.
    for (size_t at = out.find(russian); at != std::string::npos;
         at = out.find(russian, at + english.size())) {
      out.replace(at, russian.size(), english);
    }
  }
  return out;
}

std::string pathRefusal(std::string_view path) {
  if (dist::checkPath(path)) return "";
  if (path.find_first_of("\\:") != std::string_view::npos) {
    return "the launcher takes no \"\\\" or \":\" in a path";
  }
  // An empty path, a leading or trailing "/" and a "//" all show up as an empty element. For
  // "a//b" the elements are "a", then "" between the slashes, which is refused. In the last
  // element `end` is npos, and substr cuts the huge count to what is left.
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") {
      return "the launcher takes only relative paths without empty, \".\" or \"..\" parts";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Reached by elimination: checkPath refused the path and neither reason above fits. A new ground
  // for refusal in checkPath needs its own test before this line, or it would be reported as a
  // reserved name.
  return format("names beginning with %q belong to the launcher", kReservedPrefix);
}

// Only the outer message is translated; the wrapped error keeps its own text.
Error inEnglish(const Error& e) { return Error::wrapping(inEnglish(e.message()), e); }

}  // namespace zelvar::publish
