#include "tests/support/tls_server.h"

#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/support/host.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"

namespace zelvar::test {
namespace {

using namespace std::chrono_literals;

// Making keys and starting nginx take a moment; a loaded machine more.
constexpr auto kStartLimit = 60s;
// Another program may take a port between its choice and nginx's start.
constexpr int kStartAttempts = 3;

// One line from `conn`, without its end, waiting up to `limit` for it.
std::string readLine(TcpConn& conn, std::chrono::milliseconds limit) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!conn.readable(100ms)) continue;
    char c;
    if (conn.read({&c, 1}) == 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line.empty() ? "no answer" : line;
}

}  // namespace

TlsServer::TlsServer(const std::string& root) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    status_ = start(root);
    if (status_) return;
  }
}

Status TlsServer::start(const std::string& root) {
  TcpListener lifeline;
  {
    // Ports free now; closed again so that nginx can take them.
    TcpListener a, b, c, d, e;
    ports_ = {a.port(), b.port(), c.port(), d.port(), e.port()};
  }
  std::vector<std::string> args = {platform::joinPath(kTestSupportDir, "tls-server"),
                                   std::to_string(lifeline.port()), hostPath(root)};
  for (int port : ports_) args.push_back(std::to_string(port));
  if (Status st = platform::startDetached(args, root); !st) return st;
  TcpConn conn = lifeline.accept(kStartLimit);
  if (!conn.valid()) return Error("tls-server: did not call back");
  std::string line = readLine(conn, kStartLimit);
  if (!line.starts_with("ready ")) return Error("tls-server: " + line);
  dir_ = fromHostPath(line.substr(6));
  lifeline_ = std::move(conn);
  return {};
}

std::string TlsServer::url(TlsSite site, std::string_view path) const {
  return std::string(site == TlsSite::kPlain ? "http" : "https") +
         "://localhost:" + std::to_string(ports_[static_cast<size_t>(site)]) + std::string(path);
}

std::string TlsServer::caFile() const { return platform::joinPath(dir_, "ca.pem"); }

std::string TlsServer::caDir() const { return platform::joinPath(dir_, "roots"); }

}  // namespace zelvar::test
